/*
 * Pins the byte format of height locks, an ASCII tag followed by the height as eight little-endian
 * bytes, and of markers that are a bare tag with no height. Fixed byte strings hold the writers to
 * the format first; the round trips then hold the parsers to the writers. The remaining cases feed
 * near misses to the recognisers, which must refuse them by length or by content. The tests share
 * no state and can run in any order.
 */
#include "core/rules/lock_data.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec_fixtures.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

using fixtures::hx;
using fixtures::text_bytes;

TEST(LockData, HeightLocksByteForByte) {
  // "ORVANE_STAKE_LOCK" is 4f 52 56 41 4e 45 5f 53 54 41 4b 45 5f 4c 4f 43 4b.
  EXPECT_EQ(make_stake_lock(1000), hx("4f525641 4e455f53 54414b45 5f4c4f43 4b"
                                      "e803000000000000"));
  // The tag is 15 bytes, so a gov lock is 23 bytes against 25 for a stake lock. Height 0 still
  // takes its full eight bytes.
  EXPECT_EQ(make_gov_lock(0), hx("4f5256414e455f474f565f4c4f434b"
                                 "0000000000000000"));
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(make_stake_lock(max), hx("4f5256414e455f5354414b455f4c4f434b"
                                     "ffffffffffffffff"));
}

TEST(LockData, ParseRoundTrips) {
  // 0x0102030405060708 has eight different bytes, so a parser that swapped or dropped one would
  // return another height.
  for (std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{0x0102030405060708},
                          std::numeric_limits<std::uint64_t>::max()}) {
    // The parsers return an optional; an empty one never equals h, so a refused lock fails here
    // too.
    EXPECT_EQ(parse_stake_lock(make_stake_lock(h)), h);
    EXPECT_EQ(parse_gov_lock(make_gov_lock(h)), h);
    EXPECT_TRUE(is_stake_lock(make_stake_lock(h)));
    EXPECT_TRUE(is_gov_lock(make_gov_lock(h)));
  }
}

TEST(LockData, OnlyExactLengthAndBytesAreRecognised) {
  Bytes stake_longer = make_stake_lock(5);
  stake_longer.push_back(0);
  Bytes gov_longer = make_gov_lock(5);
  gov_longer.push_back(0);
  Bytes stake_shorter = make_stake_lock(5);
  stake_shorter.pop_back();
  Bytes lower_case = text_bytes("orvane_stake_lock");
  // 17 tag bytes plus 8 zeros give the right length, leaving letter case as the only reason to
  // refuse it.
  lower_case.resize(25, 0);
  // A gov-lock tag padded to the stake-lock length is neither.
  Bytes gov_tag_stake_length = text_bytes("ORVANE_GOV_LOCK");
  gov_tag_stake_length.resize(25, 0);

  const Bytes not_height_locks[] = {stake_longer,         gov_longer, stake_shorter,   lower_case,
                                    gov_tag_stake_length, Bytes{},    make_gov_lock(7)};
  for (const auto& lock : not_height_locks) {
    EXPECT_FALSE(is_stake_lock(lock));
    EXPECT_FALSE(parse_stake_lock(lock).has_value());
  }
  EXPECT_FALSE(is_gov_lock(gov_longer));
  EXPECT_FALSE(parse_gov_lock(gov_longer).has_value());
  EXPECT_FALSE(is_gov_lock(make_stake_lock(7)));
  EXPECT_FALSE(parse_gov_lock(make_stake_lock(7)).has_value());
}

TEST(LockData, WholeValueMarkers) {
  EXPECT_EQ(ORVANE_LOCKED_REWARD.size(), 20u);
  EXPECT_EQ(ORVANE_GOVERNANCE.size(), 17u);
  EXPECT_TRUE(lock_data_is(text_bytes("ORVANE_LOCKED_REWARD"), ORVANE_LOCKED_REWARD));
  EXPECT_TRUE(lock_data_is(text_bytes("ORVANE_GOVERNANCE"), ORVANE_GOVERNANCE));
  // One byte too many, then one too few: a marker must match as a whole, not as a prefix.
  EXPECT_FALSE(lock_data_is(text_bytes("ORVANE_LOCKED_REWARDX"), ORVANE_LOCKED_REWARD));
  EXPECT_FALSE(lock_data_is(text_bytes("ORVANE_LOCKED_REWAR"), ORVANE_LOCKED_REWARD));
  EXPECT_FALSE(lock_data_is(text_bytes("orvane_locked_reward"), ORVANE_LOCKED_REWARD));
  EXPECT_FALSE(lock_data_is(Bytes{}, ORVANE_GOVERNANCE));
  // ORVANE_GOVERNANCE and ORVANE_STAKE_LOCK have the same length: a bare stake tag is neither a
  // treasury output nor a stake lock.
  EXPECT_FALSE(lock_data_is(text_bytes("ORVANE_STAKE_LOCK"), ORVANE_GOVERNANCE));
  EXPECT_FALSE(is_stake_lock(text_bytes("ORVANE_STAKE_LOCK")));
}

}  // namespace
}  // namespace orvane::core
