// The production step over a fake host: what a produced block holds, each way the step ends, and
// what every ending without a block puts back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rules/reward.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "node/production/detail/log.h"
#include "node/production/production_step.h"
#include "node/production/reward_split.h"
#include "node/production/step_rules.h"
#include "production_fake_host.h"

namespace orvane::node {
namespace {

using testing::FakeHost;

// Drives produce_block_step against a FakeHost, whose public fields set up a situation beforehand
// and show the effects afterwards. A typical test opens a log capture, builds a host, arranges a
// fault or a limit, copies the state it wants to compare and runs a single step. It then checks
// the mempool, the unlocked amounts in memory and as persisted, the consensus engine, the
// published blocks and the counters. An ending without a block must leave these as they were,
// apart from pool entries deliberately left out or returned by a reorg.
core::Transaction transfer(std::uint8_t n) {
  return fixtures::signed_transfer(fixtures::test_key(n),
                                   core::TxInput{fixtures::filled_hash(n), 0, {}},
                                   fixtures::account(0x77), core::Amount{1000}, n);
}

// The single spent entry carries the same amount as the payload, so the unlock consumes exactly
// what it releases.
core::Transaction reward_unlock(const core::Address& owner, core::u128 amount) {
  core::RewardUnlockPayload payload;
  payload.address = owner;
  payload.amount = amount;
  payload.spent.emplace_back(fixtures::filled_hash(0x31), 0, amount);
  return core::Transaction::make(fixtures::fixed_clock())
      .with_type(core::TransactionType::RewardUnlock{std::move(payload)});
}

// A host with three transfers in the mempool (admitted at heights 90, 91, 92) and an unlocked
// reward of 40 of which the step's reward unlock takes 25.
FakeHost loaded_host() {
  FakeHost host;
  // Index i holds transfer(i + 2), admitted at height 90 + i. Tests below rely on this order when
  // they pick entries by index or expect the newest ones to be missing.
  for (std::uint8_t n = 2; n <= 4; ++n) host.mempool.push_back({transfer(n), 88u + n});
  host.unlocked[fixtures::account(0x61)] = 40;
  // Both copies start equal, so a test can tell whether the persisted amounts follow the ones in
  // memory, both when a block spends them and when a failed step restores them.
  host.persisted_unlocked = host.unlocked;
  host.reward_unlocks = {reward_unlock(fixtures::account(0x61), 25)};
  return host;
}

// Picks out the summary line of a counted block. Lines such as "Block #100 not produced: ..." and
// "Produced block #100 lost tie-break" do not contain the searched text, so an empty result means
// that no block was reported as produced.
std::vector<std::string> production_lines(const fixtures::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const std::string& text : capture.texts()) {
    if (text.find(" produced | ") != std::string::npos) lines.push_back(text);
  }
  return lines;
}

TEST(ProductionStep, ProducesTheBlockFromTheMempoolAndCountsIt) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeHost host = loaded_host();
  // Copied before the step, which empties the pool. The block's transactions are compared with
  // this copy.
  const auto mempool_before = host.mempool;

  const std::optional<core::Block> block = produce_block_step(host);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(host.height_value, 100u);
  EXPECT_EQ(host.tip, block->header.hash());
  EXPECT_EQ(host.persist_count, 1);

  // Coinbase, the reward unlock, then the three transfers in mempool order.
  ASSERT_EQ(block->transactions.size(), 5u);
  EXPECT_TRUE(block->transactions[0].is_coinbase());
  EXPECT_EQ(block->transactions[1], host.reward_unlocks[0]);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(block->transactions[2 + i], mempool_before[i].tx);
  EXPECT_TRUE(host.mempool.empty());
  // 40 were unlocked and the block's reward unlock takes 25, which leaves 15. The persisted copy
  // must show the same, or a restart would offer the spent 25 again.
  EXPECT_EQ(host.unlocked.at(fixtures::account(0x61)), 15u);
  EXPECT_EQ(host.persisted_unlocked, host.unlocked);

  // The header: height 100 on the tip, the clock's second, signed by the miner.
  EXPECT_EQ(block->header.height, 100u);
  EXPECT_EQ(block->header.parent_hash, fixtures::filled_hash(0x7E));
  EXPECT_EQ(block->header.state_root, fixtures::filled_hash(0x5D));
  EXPECT_EQ(block->header.timestamp, fixtures::kFixedNow);
  EXPECT_EQ(block->header.proposer_pubkey, host.miner_key.public_key());
  EXPECT_EQ(host.engine_value.current_height, 100u);
  EXPECT_EQ(host.engine_value.last_block_hash, block->header.hash());

  ASSERT_EQ(host.published.size(), 1u);
  EXPECT_EQ(host.published[0], *block);
  EXPECT_EQ(host.produced, 1u);
  EXPECT_EQ(host.rewards_value.height, 1u);
  // No app miner is registered, so the split is taken for 0 miners and the mobile part of the
  // summary line reads zero. The three other printed shares add up to 3327.20.
  const RewardSplit split = split_block_reward(core::block_reward(100).value, 0);
  EXPECT_EQ(host.node_total, split.node);
  EXPECT_TRUE(host.app_blocks_mined.empty());
  EXPECT_EQ(production_lines(capture),
            std::vector<std::string>{
                "Block #100 produced | node 1663.60 | mobile 0 miner(s) x 0.00 (0.00 locked) | "
                "gov 1206.11 | team 457.49 ORVANE"});
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Block #100 processed by consensus"));
  // The header carries the root 0x5D.. while this line shows 0x99.., so the logged root is not
  // simply the header's field printed again.
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Block #100 applied, state root: " +
                                                        fixtures::filled_hash(0x99).to_string()));
}

TEST(ProductionStep, GateNetworkAndLeadershipEndTheStepBeforeAnyEffect) {
  // The chain height is that of the tip, so the step tries to produce the one after it. A gate of
  // 0 means no gate. The line is compared only in cases that produce no block.
  struct Case {
    const char* name;
    std::uint64_t chain_height;
    std::uint64_t gate;
    std::optional<std::uint64_t> best;
    bool elected;
    bool produces;
    std::string line;
  };
  // With the tip at 98 the next height 99 is below the gate of 100, while a tip at 99 reaches it.
  // A peer blocks production once its best height is at least the next one: 100 and 250 do, 99
  // does not. A best height of 0 counts as unknown and does not hold the step back.
  const Case cases[] = {
      {"gated",
       98,
       100,
       {},
       true,
       false,
       "Skipping production at height 99: node is gated until height >= 100"},
      {"at the gate", 99, 100, {}, true, true, ""},
      {"no gate", 5, 0, {}, true, true, ""},
      {"peer at next height", 99, 100, 100, true, false,
       "Skipping block production at height 100: behind network (peer best 100)"},
      {"peer above", 99, 100, 250, true, false,
       "Skipping block production at height 100: behind network (peer best 250)"},
      {"peer one below", 99, 100, 99, true, true, ""},
      {"peer height unknown", 99, 100, 0, true, true, ""},
      {"not elected",
       99,
       100,
       {},
       false,
       false,
       "Skipping block production at height 100: not elected leader this epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture capture({detail::production_log()});
    FakeHost host(fixtures::test_key(1), c.chain_height);
    host.mempool.push_back({transfer(2), 3});
    host.gate = c.gate;
    host.best_height = c.best;
    // Replaces the validator set with a single other account, so the host's miner cannot be the
    // elected leader.
    if (!c.elected) host.engine_value.set_validators({{fixtures::account(0x42), 1}});
    const auto block = produce_block_step(host);
    EXPECT_EQ(block.has_value(), c.produces);
    if (!c.produces) {
      // Nothing was taken, built or applied.
      EXPECT_EQ(host.persist_count, 0);
      EXPECT_EQ(host.height_value, 0u);
      EXPECT_EQ(host.mempool.size(), 1u);
      // The whole log is compared, so the step must stop at the first reason and log nothing after
      // it.
      EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line});
    }
  }
}

// The block is stamped by the time its verifiers keep: the clock, set back by what the other
// proposers' blocks show it runs ahead, and never past how far ahead a receiving peer accepts.
TEST(ProductionStep, TheStampIsTheTimeItsVerifiersKeep) {
  constexpr std::uint64_t now = fixtures::kFixedNow;
  struct Case {
    const char* name;
    std::uint64_t tip_timestamp;
    std::uint64_t setback;
    std::optional<std::uint64_t> stamp;  // none: no block
  };
  // The network time is now minus the setback, and the stamp is the later of that time and the
  // tip's timestamp plus 1. It may be at most 30 s ahead of the network time. A tip at now + 29
  // gives now + 30, which passes, and a tip at now + 30 gives 31 s, which does not. With a setback
  // of 25, a tip at now - 5 gives now - 4, 21 s ahead. With 45 the same stamp is 41 s ahead and no
  // block is made.
  const Case cases[] = {
      {"on time", now - 5, 0, now},
      {"clock runs 3 s ahead of the proposers'", now - 5, 3, now - 3},
      {"clock runs 45 s ahead of the proposers'", now - 50, 45, now - 45},
      {"tip 29 s ahead of the clock", now + 29, 0, now + 30},
      {"tip 30 s ahead of the clock", now + 30, 0, std::nullopt},
      {"tip 20 s ahead of the proposers' time", now - 5, 25, now - 4},
      {"tip 40 s ahead of the proposers' time", now - 5, 45, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture capture({detail::production_log()});
    FakeHost host;
    host.engine_value.last_block_timestamp = c.tip_timestamp;
    host.setback = c.setback;
    const auto block = produce_block_step(host);
    // This has to be an ASSERT: the stamp is dereferenced below whenever a block exists, so a
    // mismatch must end the test first.
    ASSERT_EQ(block.has_value(), c.stamp.has_value());
    if (block) {
      EXPECT_EQ(block->header.timestamp, *c.stamp);
      continue;
    }
    EXPECT_EQ(host.persist_count, 0);
    EXPECT_EQ(host.height_value, 0u);
    // In both refused cases the tip's timestamp plus 1 is later than the network time, so it is
    // the stamp reported, and the unsigned difference below cannot wrap.
    const std::uint64_t stamp = c.tip_timestamp + 1;
    const std::uint64_t network_now = now - c.setback;
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{fmt::format(
                  "Skipping block production at height 100: timestamp {} after the tip's {} would "
                  "be {} s ahead of the clock (peers refuse more than 30 s)",
                  stamp, c.tip_timestamp, stamp - network_now)});
  }
}

TEST(ProductionStep, EveryEndingWithoutABlockPutsBackMempoolUnlocksAndEngine) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    spdlog::level::level_enum level;
    std::string line;
    // The newest pool entries the step leaves out because the failure may lie with them.
    std::size_t left_out = 0;
  };
  // The failures run from the checks before consensus to the store itself. A store that returns an
  // error costs the pool nothing, while one that throws leaves out the 2 newest of the 3 entries,
  // since any transaction might have caused the throw and the same block would otherwise fail
  // again.
  const Case cases[] = {
      {"treasury check", [](FakeHost& h) { h.treasury_ok = false; }, spdlog::level::warn,
       "Block #100 not produced: invalid treasury withdrawal"},
      {"dividend check", [](FakeHost& h) { h.dividend_ok = false; }, spdlog::level::warn,
       "Block #100 not produced: invalid dividend distribution"},
      {"consensus error",
       [](FakeHost& h) { h.engine_value.last_block_hash = fixtures::filled_hash(0x01); },
       spdlog::level::err,
       "Consensus rejected block #100: Invalid block: Block parent_hash " +
           fixtures::filled_hash(0x7E).to_string() + " != current tip " +
           fixtures::filled_hash(0x01).to_string()},
      {"store error",
       [](FakeHost& h) {
         h.store = [](const core::Block&) -> core::Result<storage::BlockCommitOutcome> {
           return core::fail(core::CoreError::storage_error("Write error: disk full"));
         };
       },
       spdlog::level::err,
       "Block #100 not produced: store failed: Storage error: Write error: disk full"},
      {"store throws",
       [](FakeHost& h) {
         h.store = [](const core::Block&) -> core::Result<storage::BlockCommitOutcome> {
           throw std::runtime_error("io");
         };
       },
       spdlog::level::err, "Block #100 not produced: store failed: Storage error: io", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture capture({detail::production_log()});
    FakeHost host = loaded_host();
    // The fault is arranged before the copies are taken, so they hold the state right before the
    // step. The consensus case needs this: its engine starts with a different last block hash, and
    // that hash has to survive.
    c.arrange(host);
    const auto mempool_before = host.mempool;
    const auto unlocked_before = host.unlocked;
    const auto engine_hash = host.engine_value.last_block_hash;

    EXPECT_FALSE(produce_block_step(host).has_value());
    // With 3 entries and left_out at 2 only the oldest entry, admitted at height 90, remains. With
    // left_out at 0 the whole pool must return in its old order, with the same admission heights.
    EXPECT_EQ(host.mempool, std::vector<PendingTransaction>(mempool_before.begin(),
                                                            mempool_before.end() - c.left_out));
    EXPECT_EQ(host.unlocked, unlocked_before);
    EXPECT_EQ(host.persisted_unlocked, unlocked_before);
    EXPECT_EQ(host.engine_value.current_height, 99u);
    EXPECT_EQ(host.engine_value.last_block_hash, engine_hash);
    EXPECT_EQ(host.height_value, 0u);
    EXPECT_TRUE(host.published.empty());
    EXPECT_EQ(host.produced, 0u);
    EXPECT_EQ(host.rewards_value.height, 0u);
    EXPECT_EQ(host.node_total, 0u);
    EXPECT_TRUE(capture.contains(c.level, c.line)) << c.line;
    EXPECT_TRUE(production_lines(capture).empty());
  }
}

TEST(ProductionStep, ACommitThatThrowsInsideConsensusPutsTheEngineBack) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeHost host = loaded_host();
  // Picked by position from the fixture's list. The assertion on its type stops the test if that
  // order ever changes.
  const auto first = fixtures::signed_transaction_of_each_kind(fixtures::test_key(5))[8];
  ASSERT_TRUE(first.tx_type.is<core::TransactionType::RegisterValidatorLease>());
  host.mempool.push_back({first, 95});
  // The engine runs the commit from inside its own processing of the block.
  host.store = [](const core::Block&) -> core::Result<storage::BlockCommitOutcome> {
    throw std::runtime_error("write interrupted");
  };
  const auto mempool_before = host.mempool;

  EXPECT_FALSE(produce_block_step(host).has_value());
  EXPECT_TRUE(
      capture.contains(spdlog::level::err,
                       "Block #100 not produced: store failed: Storage error: write interrupted"));
  // The block carried a validator lease registration. A registry or first-seen entry left here
  // would describe a lease from a block that was never committed.
  EXPECT_TRUE(host.engine_value.validator_registry.empty());
  EXPECT_TRUE(host.engine_value.first_seen_heights.empty());
  EXPECT_EQ(host.engine_value.current_height, 99u);
  // A throw from inside the application may come from any transaction: the newer half stays out.
  EXPECT_EQ(host.mempool,
            std::vector<PendingTransaction>(mempool_before.begin(), mempool_before.begin() + 2));
  EXPECT_EQ(host.unlocked.at(fixtures::account(0x61)), 40u);
}

TEST(ProductionStep, ExceptionBeforeTheTipMovesRestoresAfterItKeepsWhatTheBlockSpent) {
  {
    fixtures::LogCapture capture({detail::production_log()});
    FakeHost host = loaded_host();
    // Payouts fail before the block is applied, so no transaction is suspected and the whole pool
    // comes back, unlike after a throwing store.
    host.payouts_throw = true;
    const auto mempool_before = host.mempool;
    EXPECT_FALSE(produce_block_step(host).has_value());
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Block #100 not produced: payouts failed"));
    EXPECT_EQ(host.mempool, mempool_before);
    EXPECT_EQ(host.unlocked.at(fixtures::account(0x61)), 40u);
    EXPECT_EQ(host.persisted_unlocked.at(fixtures::account(0x61)), 40u);
  }
  {
    fixtures::LogCapture capture({detail::production_log()});
    FakeHost host = loaded_host();
    // At publishing time the block is already applied. Returning its transactions would offer
    // spent inputs again, so the pool stays empty and the unlocked amount stays at 40 - 25 = 15.
    host.publish_throws = true;
    EXPECT_FALSE(produce_block_step(host).has_value());
    EXPECT_TRUE(
        capture.contains(spdlog::level::err,
                         "Block #100 applied but its production did not finish: publish failed"));
    EXPECT_EQ(host.height_value, 100u);
    EXPECT_TRUE(host.mempool.empty());
    EXPECT_EQ(host.unlocked.at(fixtures::account(0x61)), 15u);
  }
}

TEST(ProductionStep, LostTieBreakFollowsTheCanonicalTipAndCountsNothing) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeHost host = loaded_host();
  const core::Hash sibling = fixtures::filled_hash(0x00);
  // Any canonical tip other than the produced block's hash makes the step lose the tie-break.
  host.canonical_tip = sibling;
  // The winning sibling already carries the second transfer; the reorg hands back one
  // transaction of its own and one the step had taken.
  host.canonical_transactions = {host.mempool[1].tx.hash()};
  const PendingTransaction from_reorg{transfer(9), 99};
  // The first mempool entry comes back twice, once from the reorg and once from what the step had
  // taken, so the result shows whether duplicates are merged.
  host.reorg_returns = {from_reorg, host.mempool[0]};
  const auto mempool_before = host.mempool;

  EXPECT_FALSE(produce_block_step(host).has_value());
  EXPECT_TRUE(capture.contains(
      spdlog::level::info, "Produced block #100 lost tie-break; following canonical tip instead"));
  EXPECT_EQ(host.reorged_to, sibling);
  EXPECT_TRUE(host.published.empty());
  EXPECT_EQ(host.produced, 0u);
  EXPECT_EQ(host.rewards_value.height, 0u);
  EXPECT_EQ(host.node_total, 0u);
  EXPECT_TRUE(production_lines(capture).empty());
  // The entry admitted at 90 appears once, the one at 91 is gone because the canonical chain
  // already holds it, and the one at 92 returns. The reorg's own entry, at 99, follows them.
  EXPECT_EQ(host.mempool,
            (std::vector<PendingTransaction>{mempool_before[0], mempool_before[2], from_reorg}));
  // The unlock went into a block that did not become canonical, so the 25 it took are given back
  // in memory and in the persisted copy.
  EXPECT_EQ(host.unlocked.at(fixtures::account(0x61)), 40u);
  EXPECT_EQ(host.persisted_unlocked.at(fixtures::account(0x61)), 40u);
}

// No block fits one byte, and every peer would refuse the producer's transactions alone: the step
// commits nothing and the pool keeps its entries as they were.
TEST(ProductionStep, OneByteLimitProducesNoBlockAndKeepsThePool) {
  FakeHost host = loaded_host();
  // A configured limit of 0 is what transaction_budget turns into one byte.
  host.engine_value.config.max_block_size = 0;
  const auto before = host.mempool;
  EXPECT_FALSE(produce_block_step(host).has_value());
  EXPECT_EQ(host.height_value, 0u);
  EXPECT_EQ(host.engine_value.current_height, 99u);
  EXPECT_EQ(host.mempool, before);
}

// The locked shares are the block's to credit, through the step every node runs: the producer
// counts them no second time.
TEST(ProductionStep, AppMinerStatisticsLeaveTheLockedRewardsToTheBlock) {
  FakeHost host;
  host.app_miners = {fixtures::account(0xA1).to_string(), fixtures::account(0xA2).to_string()};
  // One miner starts with a locked balance and the other has no entry, so a second credit by the
  // producer would show as a value above 7 or as a new key.
  host.rewards_value.locked_rewards[fixtures::account(0xA1)] = 7;
  ASSERT_TRUE(produce_block_step(host).has_value());
  const RewardSplit split = split_block_reward(core::block_reward(100).value, 2);
  EXPECT_EQ(host.rewards_value.locked_rewards.at(fixtures::account(0xA1)), 7u);
  EXPECT_FALSE(host.rewards_value.locked_rewards.contains(fixtures::account(0xA2)));
  for (const std::string& text : host.app_miners) {
    EXPECT_EQ(host.app_blocks_mined.at(text), 1u);
    EXPECT_DOUBLE_EQ(host.app_total_rewards.at(text), app_miner_reward_coins(split));
  }
}

TEST(ProductionStep, WithoutAChainStateTheBlockStillGoesThrough) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeHost host;
  // Without a chain state there is no root to compute: the header keeps a zero root and the
  // "applied, state root" line is not logged, while the summary line still appears once.
  host.has_chain_state = false;
  const auto block = produce_block_step(host);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(block->header.state_root.is_zero());
  EXPECT_EQ(host.height_value, 100u);
  for (const std::string& text : capture.texts()) {
    EXPECT_EQ(text.find("applied, state root"), std::string::npos);
  }
  EXPECT_EQ(production_lines(capture).size(), 1u);
}

}  // namespace
}  // namespace orvane::node
