// The per-block step on every path: a runtime that reorganised, one restarted on its store and
// one killed right after a block's write hold the ledgers of a runtime that only applied the
// canonical blocks one by one (forfeits in force at each block, slash credits, burns, offences
// and bans, the releases that spend the credits), and the store holds them with the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "fixtures/log_capture.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "node/runtime/block_step.h"
#include "node/runtime/reward_unlocks.h"
#include "runtime_ledgers.h"
#include "storage/log.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

using testing::ChainWriter;
using testing::kCoin;
using testing::ledger_key;

constexpr std::uint64_t kForkHeight = 8;

// The prefix both runtimes share: key 1 (the proposer) funds keys 2 and 3, and key 2 stakes 300
// coins without ever registering as a validator.
void shared_prefix(NodeRuntime& a, NodeRuntime* b) {
  ChainWriter on_a(a);
  const auto both = [&](const core::Block& block) {
    ChainWriter::push(a, block);
    if (b != nullptr) ChainWriter::push(*b, block);
  };
  for (int i = 0; i < 3; ++i) both(on_a.next({}));
  both(on_a.next({on_a.transfer(ledger_key(1), ledger_key(2).address, 400 * kCoin),
                  on_a.transfer(ledger_key(1), ledger_key(3).address, 400 * kCoin)}));
  both(on_a.next({on_a.stake(ledger_key(2), 300 * kCoin)}));
  while (a.height < kForkHeight) both(on_a.next({}));
}

bool has_outputs(const NodeRuntime& runtime, const core::Hash& tx) {
  const auto first = runtime.chain_state->utxos.lower_bound({tx, 0});
  return first != runtime.chain_state->utxos.end() && first->first.first == tx;
}

TEST(BlockStep, ReorganisedRuntimeJudgesEveryWinningBlockByTheForfeitsBelowIt) {
  // The winning branch convicts key 2 of downtime, then carries key 2's transfer of 60 coins without the
  // forfeit paid: a runtime that saw only that branch drops the transfer. The losing branch is
  // coinbases only (undone to the fork), carries a transfer (replayed from genesis), or carries
  // a double-sign slash whose reporter credit must go with it.
  enum class Losing { coinbases, transfer, slash };
  struct Case {
    const char* name;
    Losing losing;
  };
  const Case cases[] = {{"coinbase-only loser", Losing::coinbases},
                        {"loser with a transfer", Losing::transfer},
                        {"loser with a slash", Losing::slash}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()},
                               spdlog::level::warn);
    const auto dir_x = testing::fresh_test_dir(std::string("rt-step-x-") +
                                               std::to_string(static_cast<int>(c.losing)));
    const auto dir_y = testing::fresh_test_dir(std::string("rt-step-y-") +
                                               std::to_string(static_cast<int>(c.losing)));
    std::optional<NodeRuntime> x(testing::runtime_on(dir_x));
    NodeRuntime y = testing::runtime_on(dir_y);
    shared_prefix(y, &*x);

    ChainWriter on_x(*x);
    for (int i = 0; i < 3; ++i) {
      std::vector<core::Transaction> txs;
      if (i == 0 && c.losing == Losing::transfer) {
        txs.push_back(on_x.transfer(ledger_key(1), ledger_key(3).address, 10 * kCoin));
      }
      if (i == 0 && c.losing == Losing::slash) {
        txs.push_back(on_x.double_sign(ledger_key(3), ledger_key(2)));
      }
      ChainWriter::push(*x, on_x.next(std::move(txs), 6));
    }
    if (c.losing == Losing::slash) {
      ASSERT_EQ(x->rewards.unlocked_rewards.at(ledger_key(3).address), 30 * kCoin);
    }

    ChainWriter on_y(y);
    std::vector<core::Block> winning;
    const auto on_b = [&](std::vector<core::Transaction> txs) {
      winning.push_back(on_y.next(std::move(txs), 7));
      ChainWriter::push(y, winning.back());
    };
    on_b({on_y.downtime(ledger_key(3), ledger_key(2).address)});
    ASSERT_NE(y.stake_ledger.vault.outstanding_forfeit(ledger_key(2).address), 0u);
    const core::Transaction unpaid =
        on_y.transfer(ledger_key(2), ledger_key(3).address, 60 * kCoin);
    on_b({unpaid});
    ASSERT_FALSE(has_outputs(y, unpaid.hash()));
    while (y.height < kForkHeight + 5) on_b({});

    for (const core::Block& block : winning) (void)handle_network_block(*x, block, "peer-b");
    ASSERT_EQ(x->tip_hash, y.tip_hash);
    EXPECT_FALSE(has_outputs(*x, unpaid.hash()));
    {
      SCOPED_TRACE("after the reorganisation");
      testing::expect_same_ledgers(*x, y);
    }
    x.reset();
    NodeRuntime restarted = testing::runtime_on(dir_x);
    SCOPED_TRACE("after a restart");
    testing::expect_same_ledgers(restarted, y);
  }
}

TEST(BlockStep, RestartAndEveryFollowerDeriveCreditsBurnsOffencesAndReleases) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  const auto dir = testing::fresh_test_dir("rt-step-restart");
  // `x` only follows; `y` is stopped and restarted on its store after each step.
  NodeRuntime x = testing::runtime_on(testing::fresh_test_dir("rt-step-follower"));
  std::optional<NodeRuntime> y(testing::runtime_on(dir));
  shared_prefix(*y, &x);
  const auto both = [&](const core::Block& block) {
    ChainWriter::push(*y, block);
    ChainWriter::push(x, block);
  };
  const auto restart = [&] {
    y.reset();
    y.emplace(testing::runtime_on(dir));
  };
  // Key 2 loses its whole stake of 300 coins: 270 burned, 30 credited to the reporter, key 3,
  // whose app-miner share then holds locked rewards that the credit may release.
  {
    ChainWriter on_y(*y);
    both(on_y.next({on_y.double_sign(ledger_key(3), ledger_key(2))}));
    both(testing::block_with_app_miner(on_y.tip(), {}, ledger_key(3).address));
  }
  const core::Address& reporter = ledger_key(3).address;
  ASSERT_EQ(x.rewards.unlocked_rewards.at(reporter), 30 * kCoin);
  ASSERT_EQ(x.rewards.burned_total, 270 * kCoin);
  ASSERT_EQ(x.consensus.offense_log.size(), 1u);
  ASSERT_TRUE(x.consensus.banned_until.contains(ledger_key(2).address));
  restart();
  {
    SCOPED_TRACE("restarted after the slash");
    testing::expect_same_ledgers(*y, x);
  }

  // A release one producer built: every node that applies it spends the credit.
  const RewardUnlockBatch release = build_reward_unlocks(x);
  ASSERT_EQ(release.transactions.size(), 1u);
  const core::u128 amount = release.transactions[0]
                                .tx_type.get_if<core::TransactionType::RewardUnlock>()
                                ->payload->amount;
  ASSERT_NE(amount, 0u);
  both(ChainWriter(*y).next(release.transactions));
  for (NodeRuntime* runtime : {&*y, &x}) {
    if (amount >= 30 * kCoin) {
      EXPECT_FALSE(runtime->rewards.unlocked_rewards.contains(reporter));
    } else {
      EXPECT_EQ(runtime->rewards.unlocked_rewards.at(reporter), 30 * kCoin - amount);
    }
  }
  restart();
  SCOPED_TRACE("restarted after the release");
  testing::expect_same_ledgers(*y, x);
}

// A sink that makes the store's writes fail from the first line holding `text` on: a kill right
// after the write that line follows.
class FailWritesAfter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FailWritesAfter(std::atomic<bool>& fail, std::string text)
      : fail_(fail), text_(std::move(text)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) !=
        std::string_view::npos) {
      fail_ = true;
    }
  }
  void flush_() override {}

 private:
  std::atomic<bool>& fail_;
  std::string text_;
};

TEST(BlockStep, TheBlocksWriteCarriesTheGovernanceLedgerAndTheCredits) {
  storage::testing::FaultyEnv env;
  const auto dir = testing::fresh_test_dir("rt-step-kill");
  NodeRuntime runtime = testing::make_runtime();
  runtime.consensus.set_local_validator(testing::chain_proposer().address,
                                        fixtures::vrf_key_of(testing::chain_proposer().address));
  ASSERT_TRUE(testing::attach_store_in_env(runtime, storage::StorageConfig{dir.string(), 8},
                                           env.env.get()));
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()},
                             spdlog::level::trace);
  shared_prefix(runtime, nullptr);
  ChainWriter writer(runtime);
  const core::Block block = writer.next(
      {writer.propose(ledger_key(1)), writer.double_sign(ledger_key(3), ledger_key(2))});

  const auto sink = std::make_shared<FailWritesAfter>(
      env.fs->fail_writes,
      fmt::format("Extended chain with network block #{}", block.header.height));
  testing::runtime_logger()->sinks().push_back(sink);
  const BlockOutcome outcome = handle_network_block(runtime, block, "peer").outcome;
  auto& sinks = testing::runtime_logger()->sinks();
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
  ASSERT_EQ(outcome, BlockOutcome::applied);
  ASSERT_TRUE(env.fs->fail_writes);

  // What the store holds once nothing more could be written: the block with its ledgers.
  const storage::Storage& store = *runtime.store;
  auto stored_block = runtime.chain_state->read_block(block.header.height);
  ASSERT_TRUE(stored_block && stored_block->has_value());
  auto ledger = store.tree_get(storage::kGovernanceTree, testing::text_key(governance::kLedgerKey));
  ASSERT_TRUE(ledger && ledger->has_value());
  auto decoded = governance::GovernanceLedger::from_bytes(**ledger);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->proposals.size(), 1u);
  auto credits =
      store.tree_get(storage::kChainStateTree, testing::text_key(governance::kUnlockedRewardsKey));
  ASSERT_TRUE(credits && credits->has_value());
  auto credit_map = core::decode_address_amount_map(**credits);
  ASSERT_TRUE(credit_map.has_value());
  EXPECT_EQ(credit_map->at(ledger_key(3).address), 30 * kCoin);
}

// A treasury withdrawal pays a passed proposal out: the step marks it executed, on every node
// that applies the block, and the governance ledger goes into the block's write. One for a
// proposal that has not passed, or a block without a withdrawal, changes nothing.
TEST(BlockStep, AWithdrawalMarksItsPassedProposalExecuted) {
  const core::Transaction withdrawal =
      fixtures::signed_transaction_of_each_kind(fixtures::test_key(5))[5];
  const auto* payload = withdrawal.tx_type.get_if<core::TransactionType::TreasuryWithdraw>();
  ASSERT_NE(payload, nullptr);
  const core::Hash id = payload->payload;
  struct Case {
    const char* name;
    governance::ProposalStatus before;
    bool carries_withdrawal;
    governance::ProposalStatus after;
    bool changed;
  };
  const Case cases[] = {
      {"passed", governance::ProposalStatus::Passed, true, governance::ProposalStatus::Executed,
       true},
      {"rejected", governance::ProposalStatus::Rejected, true, governance::ProposalStatus::Rejected,
       true},
      {"no withdrawal", governance::ProposalStatus::Passed, false,
       governance::ProposalStatus::Passed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRuntime runtime = NodeRuntime::make(fixtures::account(1), fixtures::fixed_clock());
    runtime.governance.proposals[id].status = c.before;
    core::Block block = core::Block::genesis();
    block.header.height = 1;
    if (c.carries_withdrawal) block.transactions.push_back(withdrawal);
    const BlockLedgers next = derive_block_ledgers(runtime, runtime.consensus, nullptr, block,
                                                   storage::BlockCommitOutcome{});
    EXPECT_EQ(next.governance.proposals.at(id).status, c.after);
    EXPECT_EQ(next.governance_changed, c.changed);
    EXPECT_EQ(runtime.governance.proposals.at(id).status, c.before);
  }
}

}  // namespace
}  // namespace orvane::node
