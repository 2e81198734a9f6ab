/*
 * Checks BinaryReader on variable-length integers and on reads with a bound. A table drives the
 * first test: each row's kind picks the reader method, the result is widened to one common type,
 * and the row expects either a value with its input used up or an exact error text. The second
 * test splits a part off a reader, checks that part and parent each keep their own position and
 * end message, then tries element counts against the bytes left.
 */
#include "wasm/binary_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvane::wasm {
namespace {

// S33 is the width WebAssembly gives block types, where a value that is not negative is a type
// index.
enum class Kind { U32, S32, S33, S64 };

struct LebCase {
  Kind kind;
  std::vector<uint8_t> bytes;
  int64_t value;      // expected value when `error` is empty (u32 as its unsigned value)
  std::string error;  // expected failure text
};

// Widening to int64_t keeps the largest u32, 4294967295, positive. Errors pass through unchanged,
// so the test can compare their text.
Result<int64_t> read(Kind kind, BinaryReader& r) {
  switch (kind) {
    case Kind::U32: {
      auto v = r.read_u32();
      if (!v) return std::unexpected(v.error());
      return int64_t{*v};
    }
    case Kind::S32: {
      auto v = r.read_s32();
      if (!v) return std::unexpected(v.error());
      return int64_t{*v};
    }
    case Kind::S33: return r.read_s33();
    case Kind::S64: return r.read_s64();
  }
  // All four kinds return inside the switch; this line gives the function a result should `kind`
  // hold some other value.
  return fail("unreachable");
}

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Values worked out by hand from 7-bit little-endian groups.
const LebCase kLebCases[] = {
    {Kind::U32, {0x00}, 0, ""},
    {Kind::U32, {0xE5, 0x8E, 0x26}, 624485, ""},
    {Kind::U32, {0x80, 0x00}, 0, ""},  // padded but within five bytes: allowed
    {Kind::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, ""},
    {Kind::U32, {0x80, 0x80, 0x80, 0x80, 0x10}, 0, "integer too large"},  // bit 32
    {Kind::U32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, "integer representation too long"},
    {Kind::U32, {0x80, 0x80}, 0, "unexpected end"},
    {Kind::S32, {0x7F}, -1, ""},
    {Kind::S32, {0x80, 0x7F}, -128, ""},
    {Kind::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 2147483647, ""},
    {Kind::S32, {0x80, 0x80, 0x80, 0x80, 0x78}, -2147483648LL, ""},
    {Kind::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, "integer too large"},  // sign set, unused clear
    {Kind::S32, {0x80, 0x80, 0x80, 0x80, 0x70}, 0, "integer too large"},  // sign clear, unused set
    {Kind::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, "integer representation too long"},
    {Kind::S33, {0x40}, -64, ""},
    {Kind::S33, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295LL, ""},
    {Kind::S33, {0x80, 0x80, 0x80, 0x80, 0x70}, -4294967296LL, ""},
    {Kind::S33, {0x80, 0x80, 0x80, 0x80, 0x10}, 0, "integer too large"},
    {Kind::S64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, kI64Min, ""},
    {Kind::S64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, kI64Max, ""},
    {Kind::S64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1, ""},
    {Kind::S64,
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
     0,
     "integer too large"},
    {Kind::S64,
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
     0,
     "integer representation too long"},
};

// In 0xE5 0x8E 0x26 the low seven bits are 101, 14 and 38, giving 101 + 14 * 128 + 38 * 16384 =
// 624485. The fifth byte of an s32 has only four bits of value, and its other three must repeat
// the sign: 0x78 does so, 0x0F and 0x70 do not.
TEST(BinaryReader, Leb128RangesAndLengths) {
  for (const LebCase& c : kLebCases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    BinaryReader r(c.bytes);
    auto v = read(c.kind, r);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message;
      EXPECT_EQ(*v, c.value);
      // Padding has to be consumed too: 0x80 0x00 is zero, but both bytes belong to it.
      EXPECT_TRUE(r.at_end());
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, c.error);
    }
  }
}

TEST(BinaryReader, BoundedReadsUseTheirEndMessage) {
  const std::vector<uint8_t> bytes = {0x03, 0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04};
  BinaryReader r(bytes);
  // The length is the argument 3, not the first byte. The part covers 0x03 0xAA 0xBB, and `r`
  // moves on to 0x01.
  auto sub = r.sub_reader(3, "end of part");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub->read_u8(), 0x03);
  auto two = sub->read_bytes(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[1], 0xBB);
  // Four more bytes follow in the buffer, but the part stops at its own bound.
  EXPECT_EQ(sub->read_u8().error().message, "end of part");
  EXPECT_EQ(*r.read_fixed_u32(), 0x04030201u);  // little-endian
  EXPECT_EQ(r.read_bytes(1).error().message, "unexpected end");

  // A count is refused when even one byte per element would not fit.
  const std::vector<uint8_t> counted = {0x03, 0xAA, 0xBB};
  BinaryReader c(counted);
  // The count is 3 and only two bytes follow it.
  EXPECT_EQ(c.read_count().error().message, "length out of bounds");
  const std::vector<uint8_t> two_left = {0x02, 0xAA, 0xBB};
  BinaryReader e(two_left);
  EXPECT_EQ(*e.read_count(), 2u);
  BinaryReader f(two_left);
  // The argument is the least size of one element: two elements of 2 bytes need 4, and two are
  // left.
  EXPECT_FALSE(f.read_count(2).has_value());
}

}  // namespace
}  // namespace orvane::wasm
