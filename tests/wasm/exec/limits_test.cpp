// The per-store resource limiter: growth past a limit is refused to the guest (-1), a module
// whose minimum is past it does not instantiate.

#include <gtest/gtest.h>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

constexpr uint64_t k16MiB = uint64_t{16} * 1024 * 1024;  // 256 pages

// Allows a single instance per store but many tables and memories, so the tests using it run into
// the byte or instance limit first. Fields not set here keep their defaults.
ResourceLimits contract_limits() {
  ResourceLimits l;
  l.memory_bytes = k16MiB;
  l.instances = 1;
  l.tables = 10'000;
  l.memories = 10'000;
  return l;
}

TEST(Limits, MemoryGrowthStopsAtTheByteLimit) {
  Sandbox s;
  s.store.set_limits(contract_limits());
  ASSERT_TRUE(s.load(R"((module (memory (export "memory") 1)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "size") (result i32) (memory.size))))",
                     // Growth is paid per page added.
                     256 * kMemoryGrowPageFuel + 1'000));
  // `result` is what `memory.grow` returns: the old size in pages, or -1 when refused.
  struct Step {
    int32_t delta, result, size_after;
  };
  // The steps share one memory, so their order matters. A refused step leaves the size alone,
  // which is why growing by 1 still works after growing by 2 failed. Growing by 0 succeeds even at
  // the limit.
  const Step steps[] = {
      {254, 1, 255},  // to 255 pages
      {2, -1, 255},   // 257 pages would pass 16 MiB
      {1, 255, 256},  // exactly 16 MiB
      {1, -1, 256},  {0, 256, 256},
  };
  for (const Step& st : steps) {
    auto r = s.call("grow", {Value::i32(st.delta)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].as_i32(), st.result) << "delta " << st.delta;
    EXPECT_EQ((*s.call("size"))[0].as_i32(), st.size_after);
  }
}

TEST(Limits, MemoryMinimumPastTheLimitFailsInstantiation) {
  Store store;
  store.set_limits(contract_limits());
  auto inst = instantiate_text(store, "(module (memory 257))");
  ASSERT_FALSE(inst.has_value());
  EXPECT_EQ(inst.error().to_string(), "memory minimum size of 257 pages exceeds memory limits");
  // 256 pages is exactly the limit and fits, once paid for.
  store.set_fuel(256 * kMemoryGrowPageFuel);
  // The limits allow one instance, so this success also shows that the failed attempt above did
  // not use up the place.
  EXPECT_TRUE(instantiate_text(store, "(module (memory 256))").has_value());
}

TEST(Limits, InstanceCountIsLimited) {
  Store store;
  store.set_limits(contract_limits());
  ASSERT_TRUE(instantiate_text(store, "(module)").has_value());
  // Even an empty module counts as an instance, so the second one in this store is refused, and
  // with an error that is not a trap.
  auto second = instantiate_text(store, "(module)");
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(second.error().is_trap());
}

TEST(Limits, TableAndMemoryCountsAreLimited) {
  ResourceLimits l;
  l.tables = 1;
  l.memories = 0;
  Store store;
  store.set_limits(l);
  EXPECT_FALSE(instantiate_text(store, "(module (table 1 funcref) (table 1 funcref))").has_value());
  // A memory of zero pages still counts as a memory, and the limit here is none.
  EXPECT_FALSE(instantiate_text(store, "(module (memory 0))").has_value());
  // Fits the limit of one table because the refused modules above left no tables counted.
  EXPECT_TRUE(instantiate_text(store, "(module (table 1 funcref))").has_value());
}

TEST(Limits, TableGrowthStopsAtTheElementLimit) {
  ResourceLimits l;
  l.table_elements = 10;
  Sandbox s;
  s.store.set_limits(l);
  ASSERT_TRUE(s.load(R"((module (table 4 funcref)
    (func (export "grow") (param i32) (result i32) (table.grow (ref.null func) (local.get 0)))))"));
  // 4 + 7 is 11, past the limit of 10. Then 4 + 6 reaches it exactly and returns the old size 4,
  // after which even one more element is refused.
  EXPECT_EQ((*s.call("grow", {Value::i32(7)}))[0].as_i32(), -1);
  EXPECT_EQ((*s.call("grow", {Value::i32(6)}))[0].as_i32(), 4);
  EXPECT_EQ((*s.call("grow", {Value::i32(1)}))[0].as_i32(), -1);

  // A fresh store shows that the limit also applies to a table's initial size, not just to growth.
  Store small;
  small.set_limits(l);
  EXPECT_FALSE(instantiate_text(small, "(module (table 11 funcref))").has_value());
}

// The declared maximum holds as well as the limiter.
TEST(Limits, DeclaredMaximumHolds) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module (memory 1 3)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))"));
  // 1 + 3 would be 4 pages, past the declared 3. The refusal changes nothing, so growing by 2 then
  // returns the old size 1.
  EXPECT_EQ((*s.call("grow", {Value::i32(3)}))[0].as_i32(), -1);
  EXPECT_EQ((*s.call("grow", {Value::i32(2)}))[0].as_i32(), 1);
}

}  // namespace
}  // namespace orvane::wasm::testing
