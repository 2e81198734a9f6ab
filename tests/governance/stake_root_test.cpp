// The pinned roots come from stake_root_reference.py beside this file, which lays the stream out
// from its description alone.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/sha256.h"
#include "governance/staking_vault.h"
#include "staking_fixtures.h"

namespace orvane::governance {
namespace {

using testing::account;
using testing::filled_hash;
using testing::kCoin;

core::Address address_of(std::uint8_t fill, std::uint8_t type) {
  core::AddressPayload payload{};
  payload.fill(fill);
  return core::Address::make(payload, type);
}

const core::Address kA = account(0x22);
const core::Address kB = account(0x01);
const core::Address kC = address_of(0x11, 0x08);  // "ovk1"
const core::Address kS = address_of(0x05, 0x02);  // "ovs1": after kC by text, before by bytes
const core::Address kV = address_of(0x09, 0x04);  // "ovc1"
const core::Address kK = address_of(0x03, 0x0C);  // "ovk1": the contract flag decides

// The populated vault of the reference script. Deposits and history entries carry values the
// root must not see.
StakingVault reference_vault(bool shares_reversed) {
  StakingVault v;
  v.stakes[kA] = StakeRecord{kA, 7 * kCoin, 100, 10, 110, {StakeDeposit{7 * kCoin, 10, 100, 110}}};
  v.stakes[kC] = StakeRecord{kC, 3, 0, 5, 5, {}};
  v.stakes[kS] = StakeRecord{kS, 1, 2, 3, 4, {StakeDeposit{1, 3, 2, 5}}};
  v.stakes[kK] = StakeRecord{kK, 2, 9, 8, 17, {}};
  std::vector<ReporterShare> shares{{kA, 30}, {kB, 20}};
  if (shares_reversed) std::swap(shares[0], shares[1]);
  v.forfeits[kS] = ForfeitRecord{500, 450, shares};
  v.forfeits[kB] = ForfeitRecord{10, 9, {}};
  v.seen_evidence = {filled_hash(0x41), filled_hash(0x07)};
  v.last_downtime_slash = {{kC, 22'280}, {kA, 5'000}, {kV, 17}};
  v.total_staked = 7 * kCoin + 6;
  v.total_slashed = 510;
  v.total_burned = 459;
  v.slash_history.resize(2);
  return v;
}

TEST(StakeRoot, EmptyVaultHashesTheTagAndZeroCounts) {
  EXPECT_EQ(StakingVault{}.stake_root().to_string(),
            "0x2649281f23e2336e6a544ed1275c5fa6cfd7f65b77728d2f0b42738bfc8e86c4");
}

TEST(StakeRoot, PopulatedVaultMatchesTheReferenceStream) {
  EXPECT_EQ(reference_vault(false).stake_root().to_string(),
            "0x1840a94c65a437696345c37e55055000e6b68a1aee52e1d61c5c69b31d6fcf55");
}

// 100,000 stakers, staker i with the payload sha256(i as 8 bytes, little-endian): accounts only,
// or with one in a thousand of another kind, so that byte order and text order part. Made in
// another order, the map holds the same entries in a tree of another shape.
StakingVault large_vault(bool mixed_kinds, bool made_backwards = false) {
  StakingVault v;
  for (std::uint64_t n = 0; n < 100'000; ++n) {
    const std::uint64_t i = made_backwards ? 99'999 - n : n;
    core::Bytes index(8);
    for (int b = 0; b < 8; ++b) index[b] = static_cast<std::uint8_t>(i >> (8 * b));
    core::AddressPayload payload;
    const core::Hash digest = core::sha256(index);
    std::copy(digest.bytes.begin(), digest.bytes.end(), payload.begin());
    const std::uint8_t kinds[] = {0x02, 0x04, 0x08};
    const std::uint8_t kind = mixed_kinds && i % 1000 == 999 ? kinds[i / 1000 % 3] : 0x00;
    const core::Address a = core::Address::make(payload, kind);
    v.stakes[a] = StakeRecord{a, i * 7 + 1, i % 100, i % 1000, i % 5000, {}};
  }
  v.total_staked = 5;
  return v;
}

// The records of large maps are gathered from the map's tree level by level, not walked; the
// stream is the reference layout's all the same, in order or not, whatever the tree's shape.
TEST(StakeRoot, LargeVaultsMatchTheReferenceStream) {
  EXPECT_EQ(large_vault(false).stake_root().to_string(),
            "0x182865a3b241f66a88a59279005f45a08ec64b2f6600875202aa0ccf942bcb2b");
  EXPECT_EQ(large_vault(true).stake_root().to_string(),
            "0xcb6e8d381a421db56153b94aa861f37bf211764b98f1696ccdb7aa6daa03c30d");
  EXPECT_EQ(large_vault(false, true).stake_root().to_string(),
            "0x182865a3b241f66a88a59279005f45a08ec64b2f6600875202aa0ccf942bcb2b");
}

TEST(StakeRoot, IgnoresOrderDepositsAndHistoryContents) {
  const core::Hash root = reference_vault(false).stake_root();
  EXPECT_EQ(reference_vault(true).stake_root(), root);

  StakingVault deposits = reference_vault(false);
  deposits.stakes[kA].deposit_list = {StakeDeposit{1, 1, 1, 1}, StakeDeposit{2, 2, 2, 2}};
  deposits.stakes[kC].deposit_list = {StakeDeposit{3, 0, 0, 0}};
  EXPECT_EQ(deposits.stake_root(), root);

  StakingVault history = reference_vault(false);
  history.slash_history[0].slashed = 99;
  history.slash_history[1].offender = kB;
  EXPECT_EQ(history.stake_root(), root);
}

TEST(StakeRoot, EveryHashedFieldChangesTheRoot) {
  const core::Hash root = reference_vault(false).stake_root();
  std::vector<std::pair<std::string, std::function<void(StakingVault&)>>> changes = {
      {"stake amount", [](StakingVault& v) { v.stakes[kA].amount += 1; }},
      {"lock blocks", [](StakingVault& v) { v.stakes[kC].lock_blocks = 1; }},
      {"stake height", [](StakingVault& v) { v.stakes[kS].height = 9; }},
      {"unlock height", [](StakingVault& v) { v.stakes[kS].unlock_height = 9; }},
      {"forfeit outstanding", [](StakingVault& v) { v.forfeits[kB].outstanding = 11; }},
      {"burn share", [](StakingVault& v) { v.forfeits[kB].burn_share = 8; }},
      {"reporter share", [](StakingVault& v) { v.forfeits[kS].reporter_shares[1].amount = 21; }},
      {"evidence", [](StakingVault& v) { v.seen_evidence.insert(filled_hash(0x99)); }},
      {"downtime", [](StakingVault& v) { v.last_downtime_slash[kA] = 5'001; }},
      {"total staked", [](StakingVault& v) { v.total_staked -= 1; }},
      {"total slashed", [](StakingVault& v) { v.total_slashed = 0; }},
      {"total burned", [](StakingVault& v) { v.total_burned = 0; }},
      {"history count", [](StakingVault& v) { v.slash_history.emplace_back(); }},
  };
  for (const auto& [what, change] : changes) {
    StakingVault v = reference_vault(false);
    change(v);
    EXPECT_NE(v.stake_root(), root) << what;
  }
}

}  // namespace
}  // namespace orvane::governance
