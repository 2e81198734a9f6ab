/*
 * Checks how applying blocks changes the validator registry, the epoch counter and the stored tip.
 * Registration, lease and deregistration transactions go through apply_block in block order, and a
 * lease ends 500 blocks after the block that carried it. First-seen heights are kept apart from
 * the registry entries, so they outlive pruning and deregistration. Other tests write entries
 * directly to probe the queries at the expiry height. Captured log lines pin the text and level of
 * registry messages.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "consensus/engine.h"
#include "consensus_fixtures.h"

namespace orvane::consensus {
namespace {

using testing::account;
using testing::LogCapture;
using testing::LogLine;
using testing::plain_block;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The dropped set names transactions by their position in the block; with an empty one, none is
// held back.
const core::DroppedSet kNothingDropped;

ConsensusEngine bare_engine() { return ConsensusEngine::make(ConsensusConfig{}); }

TEST(Registry, LeaseOfExactly500BlocksIsPrunedAtItsExpiry) {
  ConsensusEngine engine = bare_engine();
  const core::Address a = account(1);
  LogCapture log;
  // Expiry is block height plus 500, so 1000 gives 1500. The entry holds weight, expiry and
  // first-seen height, in that order.
  engine.apply_block(plain_block(1000, {testing::register_tx(a)}), kNothingDropped);
  EXPECT_EQ(engine.validator_registry.at(a), (ValidatorEntry{1, 1500, 1000}));
  EXPECT_EQ(engine.first_seen_heights.at(a), 1000u);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{testing::engine_line(
                spdlog::level::info,
                "Validator registered on-chain: " + a.to_string() + " (weight 1, expiry 1500)")}));
  log.clear();

  engine.apply_block(plain_block(1499), kNothingDropped);
  EXPECT_TRUE(engine.is_registered_validator(a));
  EXPECT_TRUE(log.lines().empty());
  // An entry goes once the height reaches its expiry: 1499 keeps it and 1500 removes it, so the
  // lease covers the 500 heights 1000 to 1499.
  engine.apply_block(plain_block(1500), kNothingDropped);
  EXPECT_FALSE(engine.is_registered_validator(a));
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{testing::engine_line(
          spdlog::level::info, "Pruned 1 expired validator registration(s) at height 1500")}));
  EXPECT_EQ(engine.first_seen_heights.at(a), 1000u);  // pruning leaves it
}

TEST(Registry, RenewalKeepsTheFirstSeenHeight) {
  ConsensusEngine engine = bare_engine();
  const core::Address a = account(1);
  engine.register_validator(a, 600, 100);
  // Capturing starts after the direct registration, so that call's own message stays out of the
  // lines compared below.
  LogCapture log;
  engine.apply_block(plain_block(300, {testing::lease_tx(a)}), kNothingDropped);
  EXPECT_EQ(engine.validator_registry.at(a), (ValidatorEntry{1, 800, 100}));
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{testing::engine_line(
                             spdlog::level::debug, "Validator lease renewed on-chain: " +
                                                       a.to_string() + " (expiry 800)")}));
  log.clear();
  engine.apply_block(plain_block(301, {testing::deregister_tx(a)}), kNothingDropped);
  EXPECT_FALSE(engine.is_registered_validator(a));
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{testing::engine_line(
                spdlog::level::info, "Validator deregistered on-chain: " + a.to_string())}));
  // The entry was removed at 301, yet the new one takes 100 as its first-seen height and not 900.
  // Only the expiry is new: 900 + 500 = 1400.
  engine.apply_block(plain_block(900, {testing::register_tx(a)}), kNothingDropped);
  EXPECT_EQ(engine.validator_registry.at(a), (ValidatorEntry{1, 1400, 100}));
  // A renewal may lower the expiry.
  engine.register_validator(a, 50, 901);
  EXPECT_EQ(engine.validator_registry.at(a), (ValidatorEntry{1, 50, 100}));
}

TEST(Registry, QuietReplayLogsAtDebug) {
  ConsensusEngine engine = bare_engine();
  // With the flag set, a first registration is logged at debug instead of info and with a shorter
  // text that leaves out the weight.
  engine.quiet_registry_log = true;
  LogCapture log;
  engine.register_validator(account(1), 700, 200);
  engine.register_validator(account(1), 800, 300);
  const std::string a = account(1).to_string();
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                testing::engine_line(spdlog::level::debug,
                                     "Validator lease registered on-chain: " + a + " (expiry 700)"),
                testing::engine_line(spdlog::level::debug,
                                     "Validator lease renewed on-chain: " + a + " (expiry 800)")}));
}

TEST(Registry, ExpirySaturates) {
  ConsensusEngine engine = bare_engine();
  // 500 more than kMax - 100 does not fit in 64 bits. A wrapped sum would be 399, an expiry long
  // past, so the lease would lapse at once.
  engine.apply_block(plain_block(kMax - 100, {testing::register_tx(account(1))}), kNothingDropped);
  EXPECT_EQ(engine.validator_registry.at(account(1)).expiry_height, kMax);
}

TEST(Registry, TransactionOrderDecidesWithinABlock) {
  const core::Address a = account(1);
  ConsensusEngine first = bare_engine();
  // Both blocks carry the same two kinds of transaction at one height; the later one in the list
  // has the last word.
  first.apply_block(plain_block(10, {testing::register_tx(a), testing::deregister_tx(a)}),
                    kNothingDropped);
  EXPECT_FALSE(first.is_registered_validator(a));
  ConsensusEngine second = bare_engine();
  second.apply_block(plain_block(10, {testing::deregister_tx(a), testing::register_tx(a)}),
                     kNothingDropped);
  EXPECT_TRUE(second.is_registered_validator(a));
}

TEST(Registry, OnlyAdmittedTransactionsWithASenderAct) {
  const core::Address a = account(1);
  const core::Address b = account(2);
  const core::Transaction dropped_registration = testing::register_tx(a);
  const core::Transaction kept_registration = testing::register_tx(b);
  ConsensusEngine engine = bare_engine();
  engine.register_validator(b, 900, 5);
  const core::Transaction dropped_deregistration = testing::deregister_tx(b);
  // Positions 0 and 1 are dropped, the third transaction has no sender and the fourth is a
  // transfer. None may act, so b's earlier entry is all that remains.
  engine.apply_block(
      plain_block(20,
                  {dropped_registration, dropped_deregistration,
                   testing::validator_tx(core::TransactionType::RegisterValidator{}, std::nullopt),
                   testing::validator_tx(core::TransactionType::Transfer{}, account(3))}),
      core::DroppedSet{0, 1});
  EXPECT_FALSE(engine.is_registered_validator(a));
  EXPECT_TRUE(engine.is_registered_validator(b));
  EXPECT_EQ(engine.validator_registry.size(), 1u);
  // The same transactions act once the chain state admitted them.
  engine.apply_block(plain_block(21, {kept_registration, dropped_registration}), kNothingDropped);
  EXPECT_TRUE(engine.is_registered_validator(a));
  // 21 + 500 = 521, which replaces the 900 set earlier: a renewal takes the new expiry even when
  // it is sooner.
  EXPECT_EQ(engine.validator_registry.at(b).expiry_height, 521u);
}

TEST(Registry, QueriesAtTheExpiryHeight) {
  ConsensusEngine engine = bare_engine();
  engine.current_height = 1000;
  // Expiries of 1000 and 1001 sit on either side of the rule at height 1000: an entry has lapsed
  // when its expiry is at or below the height asked about.
  engine.validator_registry[account(1)] = ValidatorEntry{1, 1000, 400};
  engine.validator_registry[account(2)] = ValidatorEntry{3, 1001, 400};
  EXPECT_EQ(engine.registered_validators(), (std::vector<Participant>{{account(2), 3}}));
  EXPECT_TRUE(engine.registration_lapsed(account(1), 1000));
  EXPECT_FALSE(engine.registration_lapsed(account(1), 999));
  EXPECT_FALSE(engine.registration_lapsed(account(2), 1000));
  // This query only asks whether an entry exists, so a lapsed validator still counts until pruning
  // removes it. registered_validators() leaves it out already.
  EXPECT_TRUE(engine.is_registered_validator(account(1)));
  EXPECT_TRUE(engine.registration_lapsed(account(9), 0));  // no entry: lapsed at every height
  EXPECT_FALSE(engine.is_registered_validator(account(9)));
  engine.prune_expired_registrations(1000);
  EXPECT_FALSE(engine.is_registered_validator(account(1)));
  EXPECT_TRUE(engine.is_registered_validator(account(2)));
}

TEST(ApplyBlock, EpochTransitionOnTheLastBlockOfEachEpoch) {
  struct Case {
    std::uint64_t height;
    std::uint64_t epoch_after;
  };
  // Epochs are 12 blocks long, so 11 and 23 are last blocks. Each case uses a new engine and
  // applies one block: 23 gives 1 and not 2 because the counter goes up by one per transition and
  // is not worked out from the height.
  for (const Case c : {Case{0, 0}, Case{10, 0}, Case{11, 1}, Case{12, 0}, Case{23, 1}}) {
    ConsensusEngine engine = bare_engine();
    engine.apply_block(plain_block(c.height), kNothingDropped);
    EXPECT_EQ(engine.current_epoch, c.epoch_after) << c.height;
  }
}

TEST(ApplyBlock, MovesTheTip) {
  ConsensusEngine engine = bare_engine();
  // The new engine jumps straight to height 42; the tip is taken from the applied block, with no
  // need for the heights between.
  const core::Block block = plain_block(42);
  engine.apply_block(block, kNothingDropped);
  EXPECT_EQ(engine.current_height, 42u);
  EXPECT_EQ(engine.last_block_timestamp, block.header.timestamp);
  EXPECT_EQ(engine.last_block_hash, block.header.hash());
  EXPECT_EQ(engine.last_block_vrf_output, block.header.vrf_proof.output);
}

}  // namespace
}  // namespace orvane::consensus
