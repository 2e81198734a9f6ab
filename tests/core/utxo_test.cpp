/*
 * Checks how UTXO entries and count-prefixed lists of them turn into bytes and back. One fixed
 * entry exists twice, as a record and as bytes laid out by hand, so the encoder is compared with
 * bytes it did not produce. The list tests build on that pair: they round-trip edge values, then
 * damage bytes at offsets taken from the same layout and expect the whole list to be refused.
 */
#include "core/records/utxo.h"

#include <gtest/gtest.h>

#include "core/codec_fixtures.h"
#include "core/rules/lock_data.h"

namespace orvane::core {
namespace {

using fixtures::cat;
using fixtures::filled_address;
using fixtures::hx;
using fixtures::repeat;
using testing::expect_every_truncation_fails;
using testing::filled_address_bytes;

UtxoEntry sample_entry() {
  UtxoEntry e;
  e.tx_hash.bytes.fill(0xab);
  e.output_index = 2;
  e.amount = Amount{5};
  e.recipient = filled_address(0x07);
  e.spent = true;
  e.is_shielded = false;
  return e;
}

// The hand-derived bytes of sample_entry(): 32 hash bytes, u32 2, u128 5, the address, an empty
// lock data, spent 1, shielded 0.
Bytes sample_entry_bytes() {
  return cat({repeat(0xab, 32), hx("02000000"), hx("05000000000000000000000000000000"),
              filled_address_bytes(0x07), hx("0000000000000000"), hx("01"), hx("00")});
}

TEST(UtxoEntry, EncodesFieldByField) {
  const Bytes expected = sample_entry_bytes();
  ASSERT_EQ(expected.size(), 112u);
  EXPECT_EQ(to_bytes(sample_entry()), expected);
  EXPECT_EQ(sample_entry().encoded_size(), 112u);

  // The u64 length before the lock data is already in the 112, since an empty lock writes it too.
  // Only the 23 bytes of the lock come on top: 112 + 23 = 135.
  UtxoEntry locked = sample_entry();
  locked.lock_data = make_gov_lock(9);
  EXPECT_EQ(locked.encoded_size(), 112u + 23u);
  EXPECT_EQ(to_bytes(locked).size(), 135u);
}

TEST(UtxoList, SingleEntryAndRoundTrip) {
  EXPECT_EQ(encode_utxo_list({}), hx("0000000000000000"));
  EXPECT_EQ(encode_utxo_list({sample_entry()}),
            cat({hx("0100000000000000"), sample_entry_bytes()}));

  // Index and amount sit at their upper limits and both flags are flipped. The first entry is
  // repeated last, so order and duplicates must survive.
  UtxoEntry second = sample_entry();
  second.output_index = 0xffffffff;
  second.amount = Amount{kU128Max};
  second.lock_data = make_stake_lock(77);
  second.spent = false;
  second.is_shielded = true;
  const std::vector<UtxoEntry> list = {sample_entry(), second, sample_entry()};
  auto decoded = decode_utxo_list(encode_utxo_list(list));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, list);
}

TEST(UtxoList, DamagedBytesFailWhole) {
  const Bytes good = encode_utxo_list({sample_entry(), sample_entry()});
  expect_every_truncation_fails(good, [](ByteSpan b) { return decode_utxo_list(b); });

  struct Damage {
    std::size_t offset;
    std::uint8_t byte;
    std::string text;
  };
  // Offsets in the second entry: 8 (count) + 112 (first entry) + field offsets.
  const std::size_t second = 8 + 112;
  // Within an entry the recipient length starts at 32 + 4 + 16 = 52, spent is at 110 and shielded
  // at 111.
  const Damage cases[] = {
      {second + 110, 2, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {second + 111, 7, "invalid u8 while decoding bool, expected 0 or 1, found 7"},
      {second + 52, 41, "expected 42 bytes"},  // recipient length 41, 41 bytes follow
      {second + 52, 0xff, "io error: "},       // recipient length beyond the input
  };
  for (const auto& d : cases) {
    Bytes bad = good;
    bad[d.offset] = d.byte;
    auto decoded = decode_utxo_list(bad);
    ASSERT_FALSE(decoded.has_value()) << d.offset;
    EXPECT_EQ(decoded.error().text, d.text);
  }

  Bytes more_than_there = good;
  // The count is little-endian, so byte 0 alone turns 2 into 3.
  more_than_there[0] = 3;
  auto decoded = decode_utxo_list(more_than_there);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text, "io error: unexpected end of file");

  // A forged count far beyond the input fails without reserving for it.
  Bytes huge = hx("ffffffffffffffff");
  EXPECT_FALSE(decode_utxo_list(huge).has_value());
}

// With count 1 the decoder stops after 8 + 112 = 120 bytes and leaves the extra 0x99 unread.
TEST(UtxoList, TrailingBytesAreIgnored) {
  Bytes bytes = encode_utxo_list({sample_entry()});
  bytes.push_back(0x99);
  auto decoded = decode_utxo_list(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 1u);
}

}  // namespace
}  // namespace orvane::core
