// A runtime that followed one branch and then reorganised onto a longer one holds exactly what a
// runtime that only ever saw the longer branch holds, in every ledger, and so does a runtime
// restarted on its store. The branches carry what the ledgers keep: transfers, stakes, a
// delegation change, votes and a dividend. (A treasury payout needs a proposal only the team
// address may submit, which no test can sign; the withdrawal gate has its own tests.)
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/rules/lock_data.h"
#include "fixtures/ledger_paths.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "governance/dividends.h"
#include "governance/governance_ledger.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/block_checks.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "runtime_chain_fixture.h"
#include "storage/log.h"
#include "storage/startup_load.h"
#include "storage/storage.h"
#include "tools/state_digest.h"

namespace orvane::node {
namespace {

using core::TransactionType;
using core::TxInput;
using core::TxOutput;
using testing::kCoin;

// Dividends fall due every twelve blocks here, so that a short chain reaches one.
constexpr std::uint64_t kEpochBlocks = 12;
constexpr std::uint64_t kProposalHeight = 4;
constexpr std::uint64_t kForkHeight = 60;
// On the dividend grid, a few blocks above the fork.
constexpr std::uint64_t kDividendHeight = 72;

const fixtures::TestKey& key(std::uint8_t n) {
  static const std::vector<fixtures::TestKey> keys = {fixtures::test_key(1), fixtures::test_key(2),
                                                      fixtures::test_key(3)};
  return keys.at(n - 1);
}

// Builds the next block of a runtime from its own state and hands it over as a peer's block.
class Follower {
 public:
  explicit Follower(NodeRuntime& runtime) : runtime_(runtime) {}

  core::Block next(std::vector<core::Transaction> txs, std::uint64_t gap = 5) const {
    return testing::block_after(*runtime_.block_tree->get(runtime_.tip_hash), std::move(txs), gap);
  }
  static void push(NodeRuntime& runtime, const core::Block& block) {
    const BlockOutcome outcome = handle_network_block(runtime, block, "peer").outcome;
    ASSERT_EQ(outcome, BlockOutcome::applied) << "block #" << block.header.height;
  }

  // An unspent, unlocked output of `owner` worth at least `least`, not yet taken in this block.
  std::optional<core::UtxoEntry> output_of(const core::Address& owner, core::u128 least) {
    for (const auto& [outpoint, entry] : runtime_.chain_state->utxos) {
      if (!entry.spent && entry.recipient == owner && entry.lock_data.empty() &&
          entry.amount.value >= least && !taken_.contains(outpoint)) {
        taken_.insert(outpoint);
        return entry;
      }
    }
    return std::nullopt;
  }
  void new_block() { taken_.clear(); }
  core::UtxoEntry funds_of(const core::Address& owner, core::u128 least) {
    std::optional<core::UtxoEntry> found = output_of(owner, least);
    if (!found) {
      ADD_FAILURE() << owner.to_string() << " has no output of " << core::u128_to_decimal(least);
      return {};
    }
    return *found;
  }

  core::Transaction sign(const fixtures::TestKey& by, TransactionType kind,
                         std::vector<TxInput> inputs, std::vector<TxOutput> outputs) {
    core::Transaction tx =
        core::Transaction::make(fixtures::fixed_clock()).with_type(std::move(kind));
    tx.inputs = std::move(inputs);
    tx.outputs = std::move(outputs);
    tx.nonce = ++nonce_;
    return fixtures::signed_by(std::move(tx), by);
  }

  core::Transaction transfer(const fixtures::TestKey& from, const core::Address& to,
                             core::u128 amount) {
    const core::UtxoEntry in = funds_of(from.address, amount);
    return sign(from, TransactionType::Transfer{}, {TxInput{in.tx_hash, in.output_index, {}}},
                {TxOutput{to, core::Amount{amount}, {}},
                 TxOutput{from.address, core::Amount{in.amount.value - amount}, {}}});
  }

  core::Transaction stake(const fixtures::TestKey& from, core::u128 amount) {
    const core::UtxoEntry in = funds_of(from.address, amount);
    const std::uint64_t unlock = runtime_.height + 1 + 10'000;
    return sign(from, TransactionType::Stake{core::StakePayload{core::Amount{amount}, 12'000'000}},
                {TxInput{in.tx_hash, in.output_index, {}}},
                {TxOutput{from.address, core::Amount{amount}, core::make_stake_lock(unlock)},
                 TxOutput{from.address, core::Amount{in.amount.value - amount}, {}}});
  }

  core::Transaction delegate(const fixtures::TestKey& from, const core::Address& to) {
    return sign(from, TransactionType::DelegateVote{core::DelegatePayload{to}}, {}, {});
  }

  // A parameter proposal, open to votes from 50 blocks on for longer than the test runs.
  core::Transaction propose(const fixtures::TestKey& from) {
    const governance::ChainProposalData data{2, "unit", "", 500, {}};
    return sign(from, TransactionType::GovernanceProposal{data.to_bytes()}, {}, {});
  }

  core::Transaction vote(const fixtures::TestKey& from, const core::Hash& proposal,
                         std::uint8_t choice) {
    return sign(from, TransactionType::GovernanceVote{core::encode_vote_choice(proposal, choice)},
                {}, {});
  }

  std::optional<core::Transaction> dividend(std::uint64_t height) {
    const auto payouts = [this](std::uint64_t at, core::u128 vault) {
      return compute_dividend_payouts(runtime_, at, vault);
    };
    return governance::build_dividend_distribution(&*runtime_.chain_state, runtime_.epoch_blocks,
                                                   height, payouts, fixtures::fixed_clock());
  }

 private:
  NodeRuntime& runtime_;
  std::set<storage::OutPoint> taken_;
  std::uint64_t nonce_ = 0;
};

// Every ledger of the two runtimes, after each has published its views (which is when the
// engine's stake table follows the vault).
void expect_same_ledgers(NodeRuntime& a, NodeRuntime& b) {
  set_consensus_inputs(a);
  publish_staking_views(a);
  set_consensus_inputs(b);
  publish_staking_views(b);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.tip_hash, b.tip_hash);
  ASSERT_TRUE(a.chain_state && b.chain_state);
  EXPECT_EQ(a.chain_state->state_root, b.chain_state->state_root);
  EXPECT_EQ(a.chain_state->height, b.chain_state->height);
  EXPECT_TRUE(a.chain_state->utxos == b.chain_state->utxos);
  EXPECT_TRUE(a.chain_state->seen_txs == b.chain_state->seen_txs);
  EXPECT_TRUE(a.chain_state->outstanding_forfeits == b.chain_state->outstanding_forfeits);
  EXPECT_EQ(a.consensus.export_snapshot_state(), b.consensus.export_snapshot_state());
  EXPECT_EQ(a.consensus.current_epoch, b.consensus.current_epoch);
  EXPECT_TRUE(a.stake_ledger == b.stake_ledger);
  EXPECT_EQ(a.governance.to_bytes(), b.governance.to_bytes());
  EXPECT_TRUE(a.rewards.locked_rewards == b.rewards.locked_rewards);
  EXPECT_EQ(a.rewards.burned_total, b.rewards.burned_total);
  // The views RPC reads of the outputs, however each runtime brought them there.
  ASSERT_TRUE(a.rpc && b.rpc);
  EXPECT_EQ(a.rpc->spendable_utxos->get(), b.rpc->spendable_utxos->get());
  EXPECT_EQ(a.rpc->stake_locked_utxos->get(), b.rpc->stake_locked_utxos->get());
  EXPECT_EQ(a.rpc->balances->get(), b.rpc->balances->get());
  EXPECT_EQ(a.rpc->locked_balances->get(), b.rpc->locked_balances->get());
  EXPECT_EQ(a.rpc->stake_locked_balances->get(), b.rpc->stake_locked_balances->get());
}

// The reorganisations' replays logged so far, oldest first.
std::vector<std::string> reorg_replays(const fixtures::LogCapture& capture) {
  std::vector<std::string> replays;
  for (const std::string& text : capture.texts()) {
    if (text.starts_with("Reorg replays")) replays.push_back(text);
  }
  return replays;
}

TEST(ReorgLedgers, ReorganisedRuntimeHoldsWhatTheWinningBranchAlonePutsThere) {
  // Also with the runtime on branch A restarted before branch B arrives: the start-up replay
  // leaves what the undo of A needs (each block's dropped transactions and kept priors).
  for (const bool restart_on_a : {false, true}) {
    SCOPED_TRACE(restart_on_a ? "restarted on branch A" : "live on branch A");
    fixtures::LogCapture capture({storage::state_log(), testing::runtime_logger()},
                                 spdlog::level::debug);
    const auto dir_x = testing::fresh_test_dir("rt-reorg-x");
    const auto dir_y = testing::fresh_test_dir("rt-reorg-y");
    std::optional<NodeRuntime> follower_x(testing::runtime_on(dir_x, kEpochBlocks));
    NodeRuntime& x = *follower_x;
    NodeRuntime y = testing::runtime_on(dir_y, kEpochBlocks);
    Follower on_y(y);
    Follower on_x(x);
    const auto both = [&](const core::Block& block) {
      Follower::push(y, block);
      Follower::push(x, block);
    };

    // The shared prefix: key 1 (the proposer, paid every node share) funds keys 2 and 3, stakes,
    // proposes and votes; key 2 stakes and delegates to key 1.
    for (std::uint64_t h = 1; h < kProposalHeight; ++h) both(on_y.next({}));
    on_y.new_block();
    both(on_y.next({on_y.transfer(key(1), key(2).address, 400 * kCoin),
                    on_y.transfer(key(1), key(3).address, 400 * kCoin),
                    on_y.stake(key(1), 1000 * kCoin), on_y.propose(key(1))}));
    ASSERT_EQ(y.governance.proposals.size(), 1u);
    const core::Hash proposal = y.governance.proposals.begin()->first;
    on_y.new_block();
    both(on_y.next({on_y.stake(key(2), 200 * kCoin), on_y.delegate(key(2), key(1).address)}));
    while (y.height + 1 < kProposalHeight + governance::kVotingDelayBlocks) both(on_y.next({}));
    both(on_y.next({on_y.vote(key(1), proposal, 1)}));
    while (y.height < kForkHeight) both(on_y.next({}));
    ASSERT_NE(y.governance.proposals.at(proposal).yes_votes, 0u);
    ASSERT_FALSE(y.stake_ledger.vault.stakes.empty());

    // Branch A, eight blocks: a transfer, a stake, a delegation change, a vote and its own dividend.
    on_x.new_block();
    Follower::push(x, on_x.next({on_x.transfer(key(2), key(3).address, 100 * kCoin)}, 6));
    on_x.new_block();
    Follower::push(
        x, on_x.next({on_x.stake(key(3), 150 * kCoin), on_x.delegate(key(2), key(3).address),
                      on_x.vote(key(3), proposal, 1)}));
    while (x.height < kForkHeight + 8) {
      on_x.new_block();
      std::vector<core::Transaction> txs;
      if (auto due = on_x.dividend(x.height + 1)) txs.push_back(*due);
      Follower::push(x, on_x.next(std::move(txs)));
    }
    if (restart_on_a) {
      follower_x.reset();
      follower_x.emplace(testing::runtime_on(dir_x, kEpochBlocks));
      ASSERT_EQ(x.height, kForkHeight + 8);
    }

    // Branch B, fourteen blocks: other transfers, stakes and votes, and the dividend of the grid.
    std::vector<core::Block> branch_b;
    const auto on_b = [&](std::vector<core::Transaction> txs) {
      branch_b.push_back(on_y.next(std::move(txs), 7));
      Follower::push(y, branch_b.back());
      on_y.new_block();
    };
    on_y.new_block();
    on_b({on_y.transfer(key(1), key(2).address, 50 * kCoin)});
    on_b({on_y.stake(key(3), 250 * kCoin), on_y.vote(key(2), proposal, 2)});
    while (y.height + 1 < kDividendHeight) on_b({});
    const std::optional<core::Transaction> dividend = on_y.dividend(kDividendHeight);
    ASSERT_TRUE(dividend.has_value());
    on_b({*dividend, on_y.transfer(key(3), key(1).address, 10 * kCoin)});
    while (y.height < kForkHeight + 14) on_b({});
    ASSERT_NE(x.governance.to_bytes(), y.governance.to_bytes());
    ASSERT_NE(x.stake_ledger.vault.stakes, y.stake_ledger.vault.stakes);
    ASSERT_FALSE(x.chain_state->utxos == y.chain_state->utxos);

    // The runtime on branch A receives branch B; it switches once B is the longer.
    for (const core::Block& block : branch_b) {
      const BlockOutcome outcome = handle_network_block(x, block, "peer-b").outcome;
      const bool overtakes = block.header.height > kForkHeight + 8;
      EXPECT_EQ(outcome, overtakes ? BlockOutcome::applied : BlockOutcome::ignored)
          << "block #" << block.header.height;
    }
    SCOPED_TRACE("after the reorganisation");
    expect_same_ledgers(x, y);
    // Branch A ran no contract, so undoing it gives the state at the fork: the replay starts there.
    EXPECT_EQ(reorg_replays(capture),
              std::vector<std::string>{"Reorg replays 9 block(s) from height 60"});

    // A restart on the reorganised store holds the same.
    follower_x.reset();
    NodeRuntime restarted = testing::runtime_on(dir_x, kEpochBlocks);
    SCOPED_TRACE("after a restart");
    expect_same_ledgers(restarted, y);
  }
}

}  // namespace
}  // namespace orvane::node

namespace orvane::node {
namespace {

TEST(ReorgLedgers, SwitchFromACoinbaseOnlyBranchStartsAtTheForkAndAgrees) {
  // An abandoned branch of coinbases only is undone rather than replayed from genesis; the
  // ledgers must come out the same all the same. So too right after a restart, whose replay of
  // the stored chain leaves the checkpoints a live runtime would hold.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted on its branch" : "live");
    fixtures::LogCapture capture({storage::state_log(), testing::runtime_logger()},
                                 spdlog::level::debug);
    const auto dir_x = testing::fresh_test_dir("rt-reorg-cb-x");
    std::optional<NodeRuntime> x(testing::runtime_on(dir_x, kEpochBlocks));
    NodeRuntime y = testing::runtime_on(testing::fresh_test_dir("rt-reorg-cb-y"), kEpochBlocks);
    Follower on_y(y);
    const auto both = [&](const core::Block& block) {
      Follower::push(y, block);
      Follower::push(*x, block);
    };
    for (int i = 0; i < 3; ++i) both(on_y.next({}));
    on_y.new_block();
    both(on_y.next({on_y.transfer(key(1), key(2).address, 400 * kCoin),
                    on_y.stake(key(1), 1000 * kCoin), on_y.propose(key(1))}));
    on_y.new_block();
    both(on_y.next({on_y.stake(key(2), 200 * kCoin), on_y.delegate(key(2), key(1).address)}));

    {
      Follower on_x(*x);
      for (int i = 0; i < 3; ++i) Follower::push(*x, on_x.next({}, 6));
    }
    if (restart) {
      x.reset();
      x.emplace(testing::runtime_on(dir_x, kEpochBlocks));
      ASSERT_EQ(x->height, 8u);
    }
    std::vector<core::Block> branch_b;
    for (int i = 0; i < 5; ++i) {
      on_y.new_block();
      std::vector<core::Transaction> txs;
      if (i == 1) txs = {on_y.stake(key(2), 100 * kCoin), on_y.delegate(key(2), key(3).address)};
      if (i == 2) txs = {on_y.transfer(key(1), key(3).address, 20 * kCoin)};
      branch_b.push_back(on_y.next(std::move(txs), 7));
      Follower::push(y, branch_b.back());
    }
    ASSERT_FALSE(x->stake_ledger == y.stake_ledger);
    for (const core::Block& block : branch_b) (void)handle_network_block(*x, block, "peer-b");
    expect_same_ledgers(*x, y);
    // Block 8 of the winning branch takes the tie at 8: its three blocks from the fork at 5 are
    // all that is replayed, not the eight from genesis.
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "Reorg replays 3 block(s) from height 5"));
    EXPECT_FALSE(capture.contains(spdlog::level::debug, "Reorg replays 8 block(s) from height 0"));
  }
}

TEST(ReorgLedgers, RestartLeavesTheCheckpointsOfALiveRuntime) {
  // The start-up replay checkpoints the ledgers after each of the latest blocks; a reorganisation
  // starts from them, so each must be what extension leaves after that block, stake weights of
  // the engine included. The chain carries stakes, a delegation, a proposal, a vote and dividends.
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  const auto dir = testing::fresh_test_dir("rt-reorg-checkpoints");
  std::optional<NodeRuntime> live(testing::runtime_on(dir, kEpochBlocks));
  Follower on(*live);
  const auto push = [&](std::vector<core::Transaction> txs) {
    Follower::push(*live, on.next(std::move(txs)));
    on.new_block();
  };
  for (std::uint64_t h = 1; h < kProposalHeight; ++h) push({});
  push({on.transfer(key(1), key(2).address, 400 * kCoin),
        on.transfer(key(1), key(3).address, 400 * kCoin), on.stake(key(1), 1000 * kCoin),
        on.propose(key(1))});
  const core::Hash proposal = live->governance.proposals.begin()->first;
  push({on.stake(key(2), 200 * kCoin), on.delegate(key(2), key(1).address)});
  while (live->height + 1 < kProposalHeight + governance::kVotingDelayBlocks) push({});
  push({on.vote(key(1), proposal, 1), on.stake(key(3), 150 * kCoin)});
  while (live->height < kDividendHeight + 3) {
    std::vector<core::Transaction> txs;
    if (auto due = on.dividend(live->height + 1)) txs.push_back(*due);
    push(std::move(txs));
  }
  ASSERT_FALSE(live->stake_ledger.vault.stakes.empty());
  std::deque<LedgerCheckpoint> expected = std::move(live->ledger_checkpoints);
  ASSERT_EQ(expected.size(), live->height);
  live.reset();

  NodeRuntime restarted = testing::runtime_on(dir, kEpochBlocks);
  ASSERT_EQ(restarted.ledger_checkpoints.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("checkpoint " + std::to_string(i + 1));
    EXPECT_EQ(restarted.ledger_checkpoints[i].block, expected[i].block);
    const Ledgers& want = expected[i].ledgers;
    const Ledgers& got = restarted.ledger_checkpoints[i].ledgers;
    EXPECT_EQ(got.consensus.export_snapshot_state(), want.consensus.export_snapshot_state());
    EXPECT_EQ(got.consensus.stake_unit_override, want.consensus.stake_unit_override);
    EXPECT_EQ(got.consensus.current_epoch, want.consensus.current_epoch);
    EXPECT_TRUE(got.stake_ledger == want.stake_ledger);
    EXPECT_EQ(got.governance.to_bytes(), want.governance.to_bytes());
    EXPECT_TRUE(got.rewards.locked_rewards == want.rewards.locked_rewards);
    EXPECT_TRUE(got.rewards.unlocked_rewards == want.rewards.unlocked_rewards);
    EXPECT_EQ(got.rewards.burned_total, want.rewards.burned_total);
  }
}

}  // namespace
}  // namespace orvane::node

namespace orvane::node {
namespace {

// `count` coinbase blocks after genesis committed straight to a fresh store in `dir`, as a node
// that produced them leaves it; the blocks, genesis first.
std::vector<core::Block> stored_coinbase_chain(const std::filesystem::path& dir,
                                               std::uint64_t count) {
  storage::StorageConfig config = storage::default_data_dir();
  config.path = dir.string();
  auto store = storage::open_storage(config);
  EXPECT_TRUE(store.has_value());
  auto state = storage::load_chain_state(*store);
  EXPECT_TRUE(state.has_value());
  std::vector<core::Block> blocks = {core::Block::genesis()};
  EXPECT_TRUE(state->apply_block(blocks.back()).has_value());
  for (std::uint64_t h = 1; h <= count; ++h) {
    blocks.push_back(testing::block_after(blocks.back()));
    EXPECT_TRUE(state->apply_block(blocks.back()).has_value()) << "block #" << h;
  }
  return blocks;
}

// Two runtimes on copies of the stored chain at `prefix`, five blocks below `fork`: y makes the
// five (a transfer, stakes and a delegation among them) and x takes them too, so both stand at the
// fork with the same ledgers, each ready for a branch of its own.
struct TwoAtTheFork {
  TwoAtTheFork(const std::filesystem::path& prefix, const std::string& name, std::uint64_t fork)
      : dir_x(copy_of(prefix, name + "-x")),
        dir_y(copy_of(prefix, name + "-y")),
        x(testing::runtime_on(dir_x)),
        y(testing::runtime_on(dir_y)),
        on_y(y) {
    EXPECT_EQ(y.height, fork - 5);
    both({});
    both({on_y.transfer(key(1), key(2).address, 400 * kCoin), on_y.stake(key(1), 1000 * kCoin)});
    both({});
    both({on_y.stake(key(2), 200 * kCoin), on_y.delegate(key(2), key(1).address)});
    both({});
    EXPECT_EQ(y.height, fork);
  }

  static std::filesystem::path copy_of(const std::filesystem::path& prefix,
                                       const std::string& name) {
    auto dir = testing::fresh_test_dir(name);
    std::filesystem::copy(prefix, dir, std::filesystem::copy_options::recursive);
    return dir;
  }
  void both(std::vector<core::Transaction> txs) {
    const core::Block block = on_y.next(std::move(txs));
    Follower::push(y, block);
    Follower::push(*x, block);
    on_y.new_block();
  }

  std::filesystem::path dir_x, dir_y;
  std::optional<NodeRuntime> x;
  NodeRuntime y;
  Follower on_y;
};

TEST(ReorgLedgers, SwitchAcrossTheStakeCheckpointHeightStartsAtTheForkAndAgrees) {
  // Both branches pass height 1,000, where the stake ledger is checkpointed in the store. The
  // switch starts at the fork all the same, live and right after a restart, and leaves every
  // ledger, and the stored stake checkpoint, as a node that followed only the winning branch.
  constexpr std::uint64_t kFork = 995;
  const auto prefix = testing::fresh_test_dir("rt-reorg-grid-prefix");
  (void)stored_coinbase_chain(prefix, kFork - 5);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted on its branch" : "live");
    fixtures::LogCapture capture({storage::state_log(), testing::runtime_logger()},
                                 spdlog::level::debug);
    TwoAtTheFork nodes(prefix, "rt-reorg-grid", kFork);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto& dir_x = nodes.dir_x;
    std::optional<NodeRuntime>& x = nodes.x;
    NodeRuntime& y = nodes.y;
    Follower& on_y = nodes.on_y;

    {
      Follower on_x(*x);
      while (x->height < kFork + 7) Follower::push(*x, on_x.next({}, 6));
    }
    if (restart) {
      x.reset();
      x.emplace(testing::runtime_on(dir_x));
      ASSERT_EQ(x->height, kFork + 7);
    }
    std::vector<core::Block> branch_b;
    while (y.height < kFork + 8) {
      std::vector<core::Transaction> txs;
      if (y.height + 1 == kFork + 2) {
        txs = {on_y.stake(key(2), 100 * kCoin), on_y.delegate(key(2), key(3).address)};
      }
      if (y.height + 1 == 1'000) txs = {on_y.transfer(key(1), key(3).address, 20 * kCoin)};
      if (y.height + 1 == kFork + 7) txs = {on_y.stake(key(1), 50 * kCoin)};
      branch_b.push_back(on_y.next(std::move(txs), 7));
      Follower::push(y, branch_b.back());
      on_y.new_block();
    }
    ASSERT_FALSE(x->stake_ledger == y.stake_ledger);
    for (const core::Block& block : branch_b) (void)handle_network_block(*x, block, "peer-b");
    expect_same_ledgers(*x, y);
    // Branch B wins at 1,002 or 1,003, by the tie at 1,002; either way only its blocks above
    // the fork are replayed.
    const std::vector<std::string> replays = reorg_replays(capture);
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_TRUE(replays[0].ends_with("block(s) from height 995")) << replays[0];

    const auto stored_x = governance::load_stake_checkpoint(&*x->store);
    const auto stored_y = governance::load_stake_checkpoint(&*y.store);
    ASSERT_TRUE(stored_x && stored_y);
    EXPECT_EQ(stored_y->height, 1'000u);
    EXPECT_EQ(stored_y->block_hash, branch_b[1'000 - kFork - 1].header.hash());
    EXPECT_TRUE(*stored_x == *stored_y);
  }
}

// Heights of the checkpoints a runtime keeps, the deep ones first.
std::vector<std::uint64_t> checkpoint_heights(const NodeRuntime& runtime) {
  std::vector<std::uint64_t> heights;
  for (const LedgerCheckpoint& c : runtime.deep_checkpoints) heights.push_back(c.height);
  for (const LedgerCheckpoint& c : runtime.ledger_checkpoints) heights.push_back(c.height);
  return heights;
}

TEST(ReorgLedgers, ADeepSwitchRightAfterARestartStartsNearTheForkAndEndsWithTheWinnersDigest) {
  // Branch A runs 150 blocks above the fork, past the checkpoints of the latest blocks, and the
  // runtime on it restarts before branch B arrives, so each checkpoint it holds comes from the
  // start-up replay. The switch starts at the checkpoint on the grid below the fork instead of at
  // genesis, and ends in the whole state of a node that only ever followed branch B.
  constexpr std::uint64_t kPrefix = 200;
  constexpr std::uint64_t kFork = kPrefix + 5;
  constexpr std::uint64_t kBranchA = 150;
  const auto prefix = testing::fresh_test_dir("rt-reorg-deep-prefix");
  (void)stored_coinbase_chain(prefix, kPrefix);
  fixtures::LogCapture capture({storage::state_log(), testing::runtime_logger()},
                               spdlog::level::debug);
  TwoAtTheFork nodes(prefix, "rt-reorg-deep", kFork);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto& dir_x = nodes.dir_x;
  std::optional<NodeRuntime>& x = nodes.x;
  NodeRuntime& y = nodes.y;
  Follower& on_y = nodes.on_y;

  {
    Follower on_x(*x);
    while (x->height < kFork + kBranchA) {
      on_x.new_block();
      std::vector<core::Transaction> txs;
      if (x->height % 40 == 0) txs.push_back(on_x.transfer(key(2), key(3).address, kCoin));
      Follower::push(*x, on_x.next(std::move(txs), 6));
    }
  }
  const std::vector<std::uint64_t> live = checkpoint_heights(*x);
  x.reset();
  x.emplace(testing::runtime_on(dir_x));
  ASSERT_EQ(x->height, kFork + kBranchA);
  EXPECT_EQ(checkpoint_heights(*x), live) << "the start-up replay keeps what extension kept";
  ASSERT_FALSE(x->deep_checkpoints.empty());

  std::vector<core::Block> branch_b;
  while (y.height <= kFork + kBranchA) {
    std::vector<core::Transaction> txs;
    if (y.height + 1 == kFork + 3) txs = {on_y.stake(key(2), 100 * kCoin)};
    if (y.height + 1 == kFork + 90) txs = {on_y.transfer(key(1), key(3).address, 20 * kCoin)};
    branch_b.push_back(on_y.next(std::move(txs), 7));
    Follower::push(y, branch_b.back());
    on_y.new_block();
  }
  for (const core::Block& block : branch_b) (void)handle_network_block(*x, block, "peer-b");
  ASSERT_EQ(x->tip_hash, y.tip_hash);
  EXPECT_EQ(testing::differing_lines(tools::digest_runtime(y), tools::digest_runtime(*x)),
            std::vector<std::string>{});
  const std::uint64_t start = kFork / kDeepCheckpointInterval * kDeepCheckpointInterval;
  EXPECT_EQ(reorg_replays(capture),
            std::vector<std::string>{
                fmt::format("Reorg replays {} block(s) from height {}", x->height - start, start)});

  x.reset();
  const NodeRuntime restarted = testing::runtime_on(dir_x);
  EXPECT_EQ(testing::differing_lines(tools::digest_runtime(y), tools::digest_runtime(restarted)),
            std::vector<std::string>{})
      << "after a restart";
}

}  // namespace
}  // namespace orvane::node
