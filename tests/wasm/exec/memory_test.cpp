// Linear memory: fresh bytes are zero wherever they come from (a heap block, a new mapping, a
// mapping a previous store gave back), growth keeps the old bytes and its exact results, and the
// bounds move exactly with the size.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wasm/exec/exec_fixture.h"
#include "wasm/memory_buffer.h"

namespace orvane::wasm::testing {
namespace {

// A module with one memory of `limits` ("1", "1 3", ...) and accessors for it.
std::string memory_module(const std::string& limits, const std::string& extra = "") {
  return "(module (memory (export \"memory\") " + limits + ")" + extra + R"wat(
    (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))
    (func (export "load32") (param i32) (result i32) (i32.load (local.get 0)))
    (func (export "store8") (param i32 i32) (i32.store8 (local.get 0) (local.get 1)))
    (func (export "fill") (param i32 i32 i32) (memory.fill (local.get 0) (local.get 1) (local.get 2)))
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "size") (result i32) (memory.size))))wat";
}

int32_t call_i32(Sandbox& s, std::string_view name, std::vector<Value> args = {}) {
  auto r = s.call(name, std::move(args));
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().to_string());
  return r && !r->empty() ? (*r)[0].as_i32() : -999;
}

bool traps_out_of_bounds(Sandbox& s, std::string_view name, std::vector<Value> args) {
  auto r = s.call(name, std::move(args));
  return !r && r.error().is_trap() && *r.error().trap() == Trap::MemoryOutOfBounds;
}

// Whether every byte of the instance's memory is zero, read through the embedder's view.
bool all_zero(Sandbox& s) {
  MemoryInstance* m = s.instance->get_memory("memory");
  std::vector<uint8_t> bytes(m->bytes.size());
  if (!m->read(0, bytes)) return false;
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// Page counts from a single page to a large memory.
const uint32_t kPageCounts[] = {1, 2, 4, 5, 17, 64};

TEST(Memory, FreshMemoryIsZeroToTheLastByte) {
  for (uint32_t pages : kPageCounts) {
    SCOPED_TRACE(pages);
    Sandbox s;
    ASSERT_TRUE(s.load(memory_module(std::to_string(pages))));
    const int32_t end = static_cast<int32_t>(pages * kPageBytes);
    EXPECT_EQ(call_i32(s, "size"), static_cast<int32_t>(pages));
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(0)}), 0);
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(end - 1)}), 0);
    EXPECT_EQ(call_i32(s, "load32", {Value::i32(end - 4)}), 0);
    EXPECT_TRUE(all_zero(s));
  }
}

// Each step grows by `delta` from the size the previous step left; before every grow a marker is
// written into the last byte, and after it the marker is still there and the new pages are zero.
// Each growth remaps the memory or takes room an earlier growth mapped.
TEST(Memory, GrowingKeepsTheBytesAndAddsZeroPages) {
  Sandbox s;
  ASSERT_TRUE(s.load(memory_module("1")));
  const uint32_t deltas[] = {1, 2, 1, 12, 47, 1};
  uint32_t pages = 1;
  std::vector<uint32_t> markers;
  for (uint32_t delta : deltas) {
    SCOPED_TRACE(pages + delta);
    const uint32_t marker_at = pages * kPageBytes - 1;
    s.call("store8", {Value::i32(static_cast<int32_t>(marker_at)), Value::i32(0x5A)});
    markers.push_back(marker_at);
    ASSERT_EQ(call_i32(s, "grow", {Value::i32(static_cast<int32_t>(delta))}),
              static_cast<int32_t>(pages));
    pages += delta;
    for (uint32_t at : markers)
      EXPECT_EQ(call_i32(s, "load8", {Value::i32(static_cast<int32_t>(at))}), 0x5A);
    for (uint32_t at = marker_at + 1; at < pages * kPageBytes; at += 4093)
      ASSERT_EQ(call_i32(s, "load8", {Value::i32(static_cast<int32_t>(at))}), 0) << at;
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(static_cast<int32_t>(pages * kPageBytes - 1))}), 0);
  }
}

TEST(Memory, GrowResults) {
  struct Case {
    const char* limits;
    int32_t delta;
    int32_t result;
    int32_t size_after;
  };
  const Case cases[] = {
      {"1 3", 2, 1, 3},      // up to the declared maximum
      {"1 3", 3, -1, 1},     // past it
      {"1 3", 0, 1, 1},      // a zero delta reports the size
      {"0", 0, 0, 0},        // even of an empty memory
      {"0 0", 1, -1, 0},     // a maximum of nothing
      {"1", 65'536, -1, 1},  // past 65,536 pages with no declared maximum
      {"1", -1, -1, 1},      // a delta of 2^32 - 1 pages
      {"5", 5, 5, 10},       // a mapping grows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limits) + " grow " + std::to_string(c.delta));
    Sandbox s;
    ASSERT_TRUE(s.load(memory_module(c.limits)));
    EXPECT_EQ(call_i32(s, "grow", {Value::i32(c.delta)}), c.result);
    EXPECT_EQ(call_i32(s, "size"), c.size_after);
  }
}

TEST(Memory, BoundsMoveExactlyWithTheSize) {
  struct Case {
    uint32_t initial, delta;
  };
  // by one page and by several, and from nothing
  const Case cases[] = {{1, 1}, {2, 3}, {5, 11}, {0, 1}, {0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + " + " + std::to_string(c.delta));
    Sandbox s;
    ASSERT_TRUE(s.load(memory_module(std::to_string(c.initial))));
    const int32_t old_end = static_cast<int32_t>(c.initial * kPageBytes);
    const int32_t new_end = static_cast<int32_t>((c.initial + c.delta) * kPageBytes);
    EXPECT_TRUE(traps_out_of_bounds(s, "load8", {Value::i32(old_end)}));
    EXPECT_TRUE(traps_out_of_bounds(s, "store8", {Value::i32(old_end), Value::i32(1)}));
    ASSERT_EQ(call_i32(s, "grow", {Value::i32(static_cast<int32_t>(c.delta))}),
              static_cast<int32_t>(c.initial));
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(old_end)}), 0);
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(new_end - 1)}), 0);
    EXPECT_EQ(call_i32(s, "load32", {Value::i32(new_end - 4)}), 0);
    EXPECT_TRUE(traps_out_of_bounds(s, "load8", {Value::i32(new_end)}));
    EXPECT_TRUE(traps_out_of_bounds(s, "load32", {Value::i32(new_end - 3)}));
    EXPECT_TRUE(traps_out_of_bounds(s, "store8", {Value::i32(new_end), Value::i32(1)}));
    EXPECT_TRUE(
        traps_out_of_bounds(s, "fill", {Value::i32(new_end - 8), Value::i32(1), Value::i32(9)}));
    EXPECT_TRUE(
        s.call("fill", {Value::i32(new_end - 8), Value::i32(1), Value::i32(8)}).has_value());
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(new_end - 1)}), 1);
  }
}

TEST(Memory, AnEmptyMemoryHasNoByteToTouch) {
  Sandbox s;
  ASSERT_TRUE(s.load(memory_module("0")));
  EXPECT_EQ(call_i32(s, "size"), 0);
  EXPECT_TRUE(traps_out_of_bounds(s, "load8", {Value::i32(0)}));
  EXPECT_TRUE(traps_out_of_bounds(s, "store8", {Value::i32(0), Value::i32(1)}));
  EXPECT_TRUE(traps_out_of_bounds(s, "fill", {Value::i32(0), Value::i32(1), Value::i32(1)}));
  // Zero bytes at offset 0 are in bounds even here.
  EXPECT_TRUE(s.call("fill", {Value::i32(0), Value::i32(1), Value::i32(0)}).has_value());
  MemoryInstance* m = s.instance->get_memory("memory");
  uint8_t none[1];
  EXPECT_TRUE(m->read(0, std::span(none, 0)));
  EXPECT_FALSE(m->read(0, none));
}

TEST(Memory, DataSegmentsLandAtTheirOffsets) {
  for (uint32_t pages : kPageCounts) {
    SCOPED_TRACE(pages);
    const uint32_t end = pages * kPageBytes;
    const std::string data = "(data (i32.const 0) \"\\01\\02\") (data (i32.const " +
                             std::to_string(end - 3) + ") \"\\fd\\fe\\ff\")";
    Sandbox s;
    ASSERT_TRUE(s.load(memory_module(std::to_string(pages), data)));
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(0)}), 1);
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(1)}), 2);
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(2)}), 0);
    EXPECT_EQ(call_i32(s, "load8", {Value::i32(static_cast<int32_t>(end - 4))}), 0);
    EXPECT_EQ(
        static_cast<uint32_t>(call_i32(s, "load32", {Value::i32(static_cast<int32_t>(end - 4))})),
        0xFFFEFD00u);
  }
}

// Memories of a finished store are scrubbed and handed to the next: none of the first store's
// bytes may show in a later one, whether the first wrote a few bytes, every byte, or grew first.
TEST(Memory, ALaterStoreNeverSeesAnEarlierOnesBytes) {
  struct Case {
    const char* name;
    uint32_t pages;
    uint32_t grow;
    bool fill_all;
  };
  const Case cases[] = {
      {"one page, scattered bytes", 1, 0, false}, {"one page, every byte", 1, 0, true},
      {"scattered bytes", 17, 0, false},          {"every byte", 17, 0, true},
      {"grown, then every byte", 5, 30, true},    {"a large memory, scattered", 64, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t pages = c.pages + c.grow;
    for (int round = 0; round < 3; ++round) {
      Sandbox first;
      ASSERT_TRUE(first.load(memory_module(std::to_string(c.pages))));
      if (c.grow) {
        ASSERT_EQ(call_i32(first, "grow", {Value::i32(static_cast<int32_t>(c.grow))}),
                  static_cast<int32_t>(c.pages));
      }
      if (c.fill_all) {
        first.call("fill", {Value::i32(0), Value::i32(0xA5),
                            Value::i32(static_cast<int32_t>(pages * kPageBytes))});
      } else {
        for (uint32_t at = 0; at < pages * kPageBytes; at += 12'289)
          first.call("store8", {Value::i32(static_cast<int32_t>(at)), Value::i32(0xA5)});
        first.call("store8",
                   {Value::i32(static_cast<int32_t>(pages * kPageBytes - 1)), Value::i32(0xA5)});
      }
      ASSERT_EQ(call_i32(first, "load8", {Value::i32(0)}), 0xA5);
    }
    // Both the same size and a smaller memory, which a larger kept mapping may serve.
    for (uint32_t later_pages : {pages, c.pages, 5u}) {
      Sandbox later;
      ASSERT_TRUE(later.load(memory_module(std::to_string(later_pages))));
      EXPECT_TRUE(all_zero(later)) << later_pages << " pages";
      ASSERT_EQ(call_i32(later, "grow", {Value::i32(3)}), static_cast<int32_t>(later_pages));
      EXPECT_TRUE(all_zero(later)) << later_pages << " pages, grown";
    }
  }
}

// The resident memory of this process, in bytes.
uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * 4096 : 0;
}

// A module may declare the whole 4 GiB; it instantiates, as it always has, but only what it
// touches becomes resident.
TEST(Memory, TheLargestMemoryCostsOnlyWhatItTouches) {
  const uint64_t before = resident_bytes();
  Sandbox s;
  // Instantiation pays for every page, touched or not.
  ASSERT_TRUE(s.load(memory_module("65536"), 65'536 * kMemoryGrowPageFuel + 1'000'000));
  EXPECT_EQ(static_cast<uint32_t>(call_i32(s, "size")), 65'536u);
  const int32_t last = static_cast<int32_t>(uint32_t{0xFFFF'FFFF});
  EXPECT_EQ(call_i32(s, "load8", {Value::i32(last)}), 0);
  s.call("store8", {Value::i32(last), Value::i32(9)});
  EXPECT_EQ(call_i32(s, "load8", {Value::i32(last)}), 9);
  EXPECT_EQ(call_i32(s, "grow", {Value::i32(1)}), -1);
  EXPECT_LT(resident_bytes(), before + (uint64_t{256} << 20));
}

// The buffer itself: growth across both backings, and moves.
TEST(MemoryBufferTest, GrowsZeroAndMoves) {
  MemoryBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
  const size_t steps[] = {1,
                          MemoryBuffer::kHeapBytes,
                          MemoryBuffer::kHeapBytes + 1,
                          3 * kPageBytes + 5,
                          20 * kPageBytes,
                          20 * kPageBytes,
                          21 * kPageBytes};
  size_t filled = 0;
  for (size_t size : steps) {
    SCOPED_TRACE(size);
    // Room for doubling, which later steps fall within.
    ASSERT_TRUE(b.grow_to(size, 64 * kPageBytes));
    ASSERT_EQ(b.size(), std::max(size, filled));
    for (size_t i = 0; i < filled; ++i)
      ASSERT_EQ(b.data()[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    for (size_t i = filled; i < b.size(); ++i) ASSERT_EQ(b.data()[i], 0) << i;
    for (size_t i = filled; i < b.size(); ++i) b.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    filled = b.size();
  }
  EXPECT_TRUE(b.grow_to(5));  // never shrinks
  EXPECT_EQ(b.size(), filled);

  MemoryBuffer moved(std::move(b));
  EXPECT_EQ(moved.size(), filled);
  EXPECT_EQ(moved.data()[filled - 1], static_cast<uint8_t>((filled - 1) * 7 + 1));
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is checked
  MemoryBuffer small;
  ASSERT_TRUE(small.grow_to(10));
  small = std::move(moved);
  EXPECT_EQ(small.size(), filled);
  EXPECT_EQ(std::distance(small.begin(), small.end()), static_cast<std::ptrdiff_t>(filled));
}

}  // namespace
}  // namespace orvane::wasm::testing
