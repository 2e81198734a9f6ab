// A dry run's should_stop: asked as the run uses its gas, it ends the run (nested calls included)
// with "execution time limit exceeded"; a check that never says stop changes nothing.

#include <gtest/gtest.h>

#include "vm/sandbox.h"
#include "vm/vm_fixture.h"

namespace orvane::vm::testing {
namespace {

const core::Address kA = contract_at(0xAA);
const core::Address kB = contract_at(0xBB);

// Writes "k" = "v", then spins until its gas is gone.
const core::Bytes kSpinner = contract(R"((memory (export "memory") 1) (data (i32.const 0) "kv")
  (func (export "call")
    (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
    (loop $l (br $l))))");

// Calls B with everything it has, then writes "after" = "v" and returns 0 whatever B did.
core::Bytes calls_b() {
  return contract(R"((memory (export "memory") 1))" + data_at(0, kB.bytes) +
                  R"((data (i32.const 100) "afterv")
    (func (export "call") (result i32)
      (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const 0)))
      (drop (call $storage_write (i32.const 100) (i32.const 5) (i32.const 105) (i32.const 1)))
      (i32.const 0)))");
}

ExecutionOutcome run(MemoryState& state, const core::Address& top,
                     std::function<bool()> should_stop, std::uint64_t gas_limit = 5'000'000) {
  CallContext c;
  c.gas_limit = gas_limit;
  c.contract = top;
  c.caller = account(0x01);
  c.should_stop = std::move(should_stop);
  return call_contract_entry(new_vm(), state.code.at(top), c, state);
}

// The run ends at the question that says stop, at the top or inside a nested call, having used
// the slices before it; everything it wrote is undone.
TEST(ShouldStop, EndsTheRunAndItsNestedCallsWithTheTimeLimitText) {
  struct Case {
    const char* name;
    core::Address top;
  };
  const Case cases[] = {{"top_level", kA}, {"nested", kB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state;
    state.code[kA] = c.top == kA ? kSpinner : calls_b();
    state.code[kB] = kSpinner;
    int asked = 0;
    const ExecutionOutcome o = run(state, kA, [&asked] { return ++asked == 4; });
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.error.value_or("<none>"), "execution time limit exceeded");
    EXPECT_EQ(o.error_code, kCodeFault);
    EXPECT_EQ(asked, 4);
    EXPECT_GE(o.gas_used, 3 * wasm::kInterruptSliceFuel);
    EXPECT_LT(o.gas_used, 5 * wasm::kInterruptSliceFuel + 20'000);
    EXPECT_TRUE(state.storage.empty());
  }
}

// Without a stop, a checked run is charged exactly as an unchecked one, whatever way it ends.
TEST(ShouldStop, ACheckThatNeverStopsChangesNothing) {
  struct Case {
    const char* name;
    core::Bytes top;
    std::uint64_t gas_limit;
  };
  const Case cases[] = {
      {"out_of_gas", kSpinner, 1'234'567},
      {"nested_out_of_gas", calls_b(), 1'234'567},
      {"finishes", contract(R"((func (export "call") (local $i i32)
         (loop $l (br_if $l (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 300000))))))"),
       5'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState plain_state;
    MemoryState checked_state;
    for (MemoryState* state : {&plain_state, &checked_state}) {
      state->code[kA] = c.top;
      state->code[kB] = kSpinner;
    }
    const ExecutionOutcome plain = run(plain_state, kA, {}, c.gas_limit);
    int asked = 0;
    const ExecutionOutcome checked = run(
        checked_state, kA,
        [&asked] {
          ++asked;
          return false;
        },
        c.gas_limit);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(checked.success, plain.success);
    EXPECT_EQ(checked.error, plain.error);
    EXPECT_EQ(checked.error_code, plain.error_code);
    EXPECT_EQ(checked.gas_used, plain.gas_used);
    EXPECT_EQ(checked_state.storage, plain_state.storage);
  }
}

}  // namespace
}  // namespace orvane::vm::testing
