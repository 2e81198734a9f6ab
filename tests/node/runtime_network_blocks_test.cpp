// Blocks from peers and sync batches: the checks before fork choice, orphans, extension and the
// switch to a competing tip, with the log lines they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "consensus/header_proofs.h"
#include "core/base/log.h"
#include "core/codec/hex.h"
#include "core/crypto/vrf.h"
#include "core/rules/time_bounds.h"
#include "fixtures/chain.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/block_gas.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/clock_check.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/reorg.h"
#include "node/runtime/storage_attach.h"
#include "rpc/rpc_state.h"
#include "storage/block_reads.h"
#include "runtime_chain_fixture.h"
#include "tools/state_digest.h"

namespace orvane::node {
namespace {

using testing::block_after;
using testing::blocks_after;

struct NetworkBlocks : ::testing::Test {
  const std::filesystem::path dir = testing::fresh_test_dir("rt-netblocks");
  NodeRuntime runtime = testing::runtime_on(dir);
  const core::Block genesis = core::Block::genesis();
  fixtures::LogCapture capture{{testing::runtime_logger()}};

  BlockOutcome feed(const core::Block& block, std::string_view peer = "peer-a") {
    return handle_network_block(runtime, block, peer).outcome;
  }
};

TEST_F(NetworkBlocks, SizeLimitIsTwoMillionBytesInclusive) {
  // The header signature takes the padding: the size check comes before it is read, and the
  // signature check then refuses the block, which shows the size check let it through.
  core::Block block = block_after(genesis);
  block.header.signature.clear();
  const std::uint64_t bare = block.encoded_size();
  for (const std::uint64_t size : {std::uint64_t{2'000'000}, std::uint64_t{2'000'001}}) {
    block.header.signature.assign(size - bare, 0x5A);
    ASSERT_EQ(block.to_bytes().size(), size);
    capture.clear();
    EXPECT_EQ(feed(block), BlockOutcome::ignored);
    const std::string m7 = "Rejected block #1: serialized size " + std::to_string(size) +
                           " B exceeds max_block_size 2000000 B (M-7)";
    const std::string s2 = "Rejected block #1: missing or invalid header signature (S-2)";
    EXPECT_EQ(capture.warnings(), std::vector<std::string>{size == 2'000'000 ? s2 : m7});
  }
  EXPECT_EQ(runtime.height, 0u);
}

// Calls, one per input, whose gas limits add up to `gas`: as many at the per-transaction cap as
// fit, and the rest in one more.
std::vector<core::Transaction> calls_declaring(std::uint64_t gas, std::uint8_t seed) {
  std::vector<core::Transaction> calls;
  for (std::uint8_t n = 0; gas > 0; ++n) {
    const std::uint64_t limit = std::min(gas, core::kContractGasLimitCap);
    const core::ContractExecPayload payload{fixtures::account(0x55), "run", {}, {}};
    core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                               .with_type(core::TransactionType::ContractExecution{payload});
    const auto input = static_cast<std::uint8_t>(seed + n);
    tx.inputs.push_back(core::TxInput{fixtures::filled_hash(input), 0, {}});
    tx.outputs.push_back(core::TxOutput{fixtures::account(0x66), core::Amount{1}, {}});
    tx.gas_limit = limit;
    tx.gas_price = 1;
    calls.push_back(fixtures::signed_by(std::move(tx), fixtures::test_key(1)));
    gas -= limit;
  }
  return calls;
}

// Every path a received block takes to the tip holds its contract gas to the block gas limit
// before anything of the block is kept: the live tip, an orphan that arrives before its parent,
// and a sync batch.
TEST(BlockGasLimit, EveryReceivedPathRefusesABlockAboveTheLimitAndTakesOneAtIt) {
  const core::Block genesis = core::Block::genesis();
  struct Case {
    const char* path;
    std::uint64_t gas;
    bool refused;
  };
  const std::uint64_t limit = consensus::kMaxBlockGas;
  std::vector<Case> cases;
  for (const char* path : {"live", "orphan", "sync"}) {
    cases.push_back({path, limit, false});
    cases.push_back({path, limit + 1, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.gas));
    NodeRuntime runtime = testing::runtime_on(testing::fresh_test_dir("rt-blockgas"));
    ASSERT_EQ(runtime.consensus.config.max_block_gas, limit);
    fixtures::LogCapture capture{{testing::runtime_logger()}};
    const core::Block first = block_after(genesis);
    const core::Block heavy = block_after(first, calls_declaring(c.gas, 0x40));
    ASSERT_EQ(block_contract_gas(heavy.transactions), c.gas);
    const std::string path = c.path;
    if (path == "live") {
      ASSERT_EQ(handle_network_block(runtime, first, "peer-a").outcome, BlockOutcome::applied);
      (void)handle_network_block(runtime, heavy, "peer-a");
    } else if (path == "orphan") {
      (void)handle_network_block(runtime, heavy, "peer-a");
      EXPECT_EQ(runtime.orphans.contains(heavy.header.hash()), !c.refused);
      (void)handle_network_block(runtime, first, "peer-a");
    } else {
      feed_sync_batch(runtime, {first, heavy}, "peer-a");
    }
    const std::string refusal = "Rejected block #2: contract gas limits total " +
                                std::to_string(c.gas) + " exceeds max_block_gas " +
                                std::to_string(limit);
    EXPECT_EQ(capture.contains(spdlog::level::warn, refusal), c.refused);
    EXPECT_EQ(runtime.height, c.refused ? 1u : 2u);
    EXPECT_EQ(runtime.block_tree->contains(heavy.header.hash()), !c.refused);
  }
}

TEST_F(NetworkBlocks, HeaderProofChecks) {
  core::Block no_vrf = block_after(genesis);
  no_vrf.header.vrf_proof.public_key.clear();
  no_vrf.header.vrf_proof.proof.clear();
  fixtures::sign_header(no_vrf.header, testing::chain_proposer());
  EXPECT_EQ(feed(no_vrf), BlockOutcome::ignored);

  // Signed by another key than the proposer's.
  core::Block foreign = block_after(genesis);
  fixtures::sign_header(foreign.header, fixtures::test_key(9));
  EXPECT_EQ(feed(foreign), BlockOutcome::ignored);

  // Only the proof empty: judged by the signature, which no longer covers the header.
  core::Block half = block_after(genesis);
  half.header.vrf_proof.public_key.clear();
  EXPECT_EQ(feed(half), BlockOutcome::ignored);

  EXPECT_EQ(
      capture.warnings(),
      (std::vector<std::string>{"Rejected block #1: missing VRF leader-election proof (S-3)",
                                "Rejected block #1: missing or invalid header signature (S-2)",
                                "Rejected block #1: missing or invalid header signature (S-2)"}));
  EXPECT_EQ(runtime.height, 0u);
}

TEST_F(NetworkBlocks, ParentTimeWindow) {
  const core::Block first = block_after(genesis);
  ASSERT_EQ(feed(first), BlockOutcome::applied);
  struct Case {
    std::uint64_t gap;
    bool in_window;
  };
  for (const Case c : {Case{120, true}, Case{121, false}, Case{0, false}}) {
    capture.clear();
    const core::Block second = block_after(first, {}, c.gap);
    const BlockOutcome outcome = feed(second);
    const std::string violation =
        "Received block #2 timestamp " + std::to_string(second.header.timestamp) +
        " violates parent monotonicity (parent=" + std::to_string(first.header.timestamp) + ")";
    EXPECT_EQ(capture.contains(spdlog::level::warn, violation), !c.in_window) << c.gap;
    if (c.in_window) {
      // Past the runtime's window, consensus holds blocks to a minute after their parent.
      EXPECT_EQ(outcome, BlockOutcome::orphaned);
      EXPECT_FALSE(runtime.block_tree->contains(second.header.hash()));
    } else {
      EXPECT_EQ(outcome, BlockOutcome::ignored);
    }
  }
  EXPECT_EQ(runtime.height, 1u);
}

// A block stamped 45 s ahead of the clock, as a node with a fast clock stamps them.
core::Block stamped_ahead(const core::Block& parent, const fixtures::TestKey& proposer,
                          std::uint64_t seconds) {
  core::Block block = block_after(parent, {}, 5, proposer.address, proposer);
  block.header.timestamp = fixtures::kFixedNow + seconds;
  fixtures::seal(block, proposer);
  return block;
}

TEST_F(NetworkBlocks, ARefusedBlockIsToldOnceWithItsReason) {
  const core::Block ahead = stamped_ahead(genesis, testing::chain_proposer(), 45);
  for (const std::string_view peer : {"peer-a", "peer-b", "peer-c"}) {
    EXPECT_EQ(feed(ahead, peer), BlockOutcome::ignored);
  }
  const std::string line = "Received invalid block from network: #1 stamped " +
                           std::to_string(fixtures::kFixedNow + 45) + " at local time " +
                           std::to_string(fixtures::kFixedNow) +
                           ": Invalid block: Block timestamp too far in the future (>30s)";
  EXPECT_EQ(capture.warnings(), std::vector<std::string>{line});

  // Another block is told on its own.
  capture.clear();
  EXPECT_EQ(feed(stamped_ahead(genesis, testing::chain_proposer(), 46)), BlockOutcome::ignored);
  EXPECT_EQ(capture.warnings().size(), 1u);
  EXPECT_EQ(runtime.height, 0u);
}

// A block refused for its time does not count against its sender, since the clock at fault may
// be the local one; a block refused for what it is does.
TEST_F(NetworkBlocks, OnlyARefusalForWhatTheBlockIsScoresItsSender) {
  core::Block unsigned_block = block_after(genesis);
  unsigned_block.header.signature.clear();
  core::Block ahead_and_unsigned = stamped_ahead(genesis, testing::chain_proposer(), 45);
  ahead_and_unsigned.header.signature.clear();
  const struct {
    const char* name;
    core::Block block;
    bool refused;
  } cases[] = {
      {"stamped 45 s ahead", stamped_ahead(genesis, testing::chain_proposer(), 45), false},
      {"stamped 45 s ahead and unsigned", ahead_and_unsigned, false},
      {"stamped 30 s ahead, at the bound", stamped_ahead(genesis, testing::chain_proposer(), 30),
       false},
      {"unsigned", unsigned_block, true},
  };
  for (const auto& c : cases) {
    const NetworkBlockResult result = handle_network_block(runtime, c.block, "peer-a");
    EXPECT_EQ(result.refused, c.refused) << c.name;
  }
  EXPECT_EQ(runtime.height, 1u) << "only the block at the bound is taken";
}

// Blocks of the other committee members tell the operator that the local clock is behind theirs,
// even while they are refused for it; a stranger's blocks do not count.
TEST_F(NetworkBlocks, OtherProposersBlocksWarnOfAClockOff) {
  const fixtures::TestKey second = fixtures::test_key(12);
  const fixtures::TestKey third = fixtures::test_key(13);
  const fixtures::TestKey stranger = fixtures::test_key(14);
  runtime.consensus.set_validators(
      {{testing::chain_proposer().address, 1}, {second.address, 1}, {third.address, 1}});
  const std::string warning =
      "Local clock is about 45 s behind the clocks of 1 recent block proposer(s): blocks may be "
      "refused for their time; check this machine's clock";
  const auto clock_lines = [&] {
    std::vector<std::string> lines;
    for (const std::string& text : capture.warnings()) {
      if (text.starts_with("Local clock")) lines.push_back(text);
    }
    return lines;
  };

  feed(stamped_ahead(genesis, stranger, 45));
  feed(stamped_ahead(genesis, testing::chain_proposer(), 45));  // the node's own
  EXPECT_TRUE(clock_lines().empty()) << "neither a stranger nor the node itself counts";
  // One other member is enough: in a committee of three it may be all the node hears from.
  feed(stamped_ahead(genesis, second, 45));
  EXPECT_EQ(clock_lines(), std::vector<std::string>{warning});
  feed(stamped_ahead(genesis, third, 46));
  EXPECT_EQ(clock_lines(), std::vector<std::string>{warning}) << "not again so soon";
  EXPECT_EQ(runtime.clock_watch.offset(fixtures::kFixedNow), 45);
}

// A block stamped one second or the longest step after its parent was held to that by its
// producer's clamp and says nothing of its clock; any other stamp is a reading of it. A single
// other member whose blocks show the local clock ahead sets production's clock back.
TEST_F(NetworkBlocks, OnlyAStampThatReadsTheProposersClockIsASample) {
  const fixtures::TestKey second = fixtures::test_key(12);
  // The tip is stamped 100 s before the local clock.
  const core::Block tip = block_after(genesis, {}, testing::kFirstBlockAge - 100);
  ASSERT_EQ(feed(tip), BlockOutcome::applied);
  runtime.consensus.set_validators({{testing::chain_proposer().address, 1}, {second.address, 1}});
  const struct {
    std::uint64_t step;  // after the tip
    std::uint64_t setback;
  } cases[] = {
      {1, 0},                            // a clock behind the tip, held to one second after it
      {core::kMaxParentStepSeconds, 0},  // an old tip, held to the longest step
      {55, 45},                          // 45 s before the local clock: it runs ahead
      {95, 0},                           // 5 s before, within the margin
  };
  for (const auto& c : cases) {
    runtime.clock_watch = ClockWatch{};
    feed(block_after(tip, {}, c.step, second.address, second));
    EXPECT_EQ(production_clock_setback(runtime), c.setback) << "step " << c.step;
  }
}

TEST_F(NetworkBlocks, DuplicateIsIgnoredSilently) {
  const core::Block first = block_after(genesis);
  ASSERT_EQ(feed(first), BlockOutcome::applied);
  capture.clear();
  EXPECT_EQ(feed(first), BlockOutcome::ignored);
  EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.texts());
}

TEST_F(NetworkBlocks, OrphanThenParentAppliesBoth) {
  const std::vector<core::Block> chain = blocks_after(genesis, 3);
  EXPECT_EQ(feed(chain[2]), BlockOutcome::orphaned);
  EXPECT_EQ(feed(chain[1]), BlockOutcome::orphaned);
  EXPECT_TRUE(capture.contains(
      spdlog::level::info, "Block #3 has unknown parent; buffering orphan and requesting sync"));
  EXPECT_EQ(runtime.orphans.size(), 2u);

  const NetworkBlockResult result = handle_network_block(runtime, chain[0], "peer-b");
  EXPECT_EQ(result.outcome, BlockOutcome::applied);
  EXPECT_EQ(result.height, 3u);
  EXPECT_EQ(runtime.tip_hash, chain[2].header.hash());
  EXPECT_EQ(runtime.chain_state->height, 3u);
  EXPECT_EQ(runtime.consensus.current_height, 3u);
  EXPECT_TRUE(runtime.orphans.empty());
}

TEST_F(NetworkBlocks, CompetingSmallerTipIsAOneBlockReorg) {
  core::Block a = block_after(genesis, {}, 5);
  core::Block b = block_after(genesis, {}, 6);
  if (b.header.hash() > a.header.hash()) std::swap(a, b);  // b is the smaller: it wins the tie
  ASSERT_EQ(feed(a), BlockOutcome::applied);
  capture.clear();

  EXPECT_EQ(feed(b), BlockOutcome::applied);
  EXPECT_TRUE(capture.contains(
      spdlog::level::info, "Fork-choice reorg: reverted 1 / applied 1 block(s) -> height 1 tip 0x" +
                               core::to_hex(b.header.hash().bytes)));
  EXPECT_EQ(runtime.tip_hash, b.header.hash());
  EXPECT_EQ(runtime.consensus.last_block_hash, b.header.hash());
  EXPECT_EQ(runtime.chain_state->get_block(1)->header.hash(), b.header.hash());
  // The loser stays in the tree, off the canonical path.
  EXPECT_TRUE(runtime.block_tree->contains(a.header.hash()));

  // A larger sibling does not move the tip.
  capture.clear();
  const core::Block c = block_after(genesis, {}, 7);
  if (c.header.hash() > b.header.hash()) {
    EXPECT_EQ(feed(c), BlockOutcome::ignored);
    EXPECT_TRUE(capture.contains(spdlog::level::debug, "Block #1 does not change canonical tip"));
  }
}

TEST_F(NetworkBlocks, SideBranchThatOvertakesTriggersTheReorg) {
  const std::vector<core::Block> main = blocks_after(genesis, 2, 5);
  const std::vector<core::Block> side = blocks_after(main[0], 2, 7);
  for (const core::Block& block : main) ASSERT_EQ(feed(block), BlockOutcome::applied);
  // Side block at height 2 only ties; the next one overtakes.
  const BlockOutcome tie = feed(side[0]);
  EXPECT_EQ(tie, side[0].header.hash() < main[1].header.hash() ? BlockOutcome::applied
                                                               : BlockOutcome::ignored);
  EXPECT_EQ(feed(side[1]), BlockOutcome::applied);
  EXPECT_EQ(runtime.height, 3u);
  EXPECT_EQ(runtime.tip_hash, side[1].header.hash());
  EXPECT_EQ(runtime.chain_state->height, 3u);
}

TEST_F(NetworkBlocks, MissingTreeBlockRefusesTheReorg) {
  const std::vector<core::Block> main = blocks_after(genesis, 2, 5);
  const std::vector<core::Block> side = blocks_after(main[0], 2, 7);
  for (const core::Block& block : main) ASSERT_EQ(feed(block), BlockOutcome::applied);
  for (const core::Block& block : side) runtime.block_tree->insert_block(block);
  // A block below the tree's path is read from the store: only one the store lacks as well is
  // missing.
  runtime.block_tree->remove_block(main[0].header.hash());
  ASSERT_TRUE(runtime.store->tree_remove(storage::kBlocksTree, storage::height_key(1)));
  const core::Hash root_before = runtime.chain_state->state_root;

  EXPECT_EQ(reorg_to_tip(runtime, side[1].header.hash()), ReorgOutcome::kBlocksMissing);
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn,
      "Refusing reorg to #3: local block tree missing 1 block(s) (have 2 of 3); need re-sync"));
  EXPECT_EQ(runtime.tip_hash, main[1].header.hash());
  EXPECT_EQ(runtime.height, 2u);
  EXPECT_EQ(runtime.chain_state->state_root, root_before);
}

TEST_F(NetworkBlocks, BlockAtOrBelowSnapshotAnchorIsIgnored) {
  runtime.snapshot_anchor_height = 1;
  EXPECT_EQ(feed(block_after(genesis)), BlockOutcome::ignored);
  EXPECT_TRUE(capture.contains(spdlog::level::debug,
                               "Ignoring block #1 at/below snapshot anchor 1 (history not held)"));
}

TEST_F(NetworkBlocks, SyncBatchKeepsTheEmptyBatchCounter) {
  const std::vector<core::Block> chain = blocks_after(genesis, 4);
  EXPECT_FALSE(feed_sync_batch(runtime, {}));

  // Orphans only: up by one; with a duplicate among them: unchanged.
  EXPECT_FALSE(feed_sync_batch(runtime, {chain[2], chain[3]}));
  EXPECT_EQ(runtime.empty_batches, 1u);
  EXPECT_FALSE(feed_sync_batch(runtime, {chain[3], chain[2]}));  // replaced orphans, no duplicate
  EXPECT_EQ(runtime.empty_batches, 2u);
  EXPECT_TRUE(capture.contains(spdlog::level::info,
                               "Chain sync: feeding 2 block(s) (4..3) into fork-choice"));

  // The first block applies alone: the orphans wait for block 2.
  EXPECT_TRUE(feed_sync_batch(runtime, {chain[0]}));
  EXPECT_EQ(runtime.empty_batches, 0u);
  EXPECT_EQ(runtime.height, 1u);
  runtime.empty_batches = 3;
  EXPECT_TRUE(feed_sync_batch(runtime, {chain[1]}));
  EXPECT_EQ(runtime.empty_batches, 0u);
  EXPECT_EQ(runtime.height, 4u);
  EXPECT_TRUE(
      capture.contains(spdlog::level::info,
                       "Chain sync processed: height 1 -> 4 (empty_batches=0, orphaned=0, dup=0)"));

  const core::Block orphan = block_after(block_after(chain[3]));
  runtime.empty_batches = 7;
  EXPECT_FALSE(feed_sync_batch(runtime, {chain[1], orphan}));  // one duplicate, one orphan
  EXPECT_EQ(runtime.empty_batches, 7u);
  EXPECT_FALSE(feed_sync_batch(runtime, {chain[1], chain[2]}));  // duplicates only
  EXPECT_EQ(runtime.empty_batches, 0u);

  runtime.empty_batches = 1'000'000;
  const core::Block other_orphan = block_after(block_after(chain[3], {}, 9));
  EXPECT_FALSE(feed_sync_batch(runtime, {other_orphan}));
  EXPECT_EQ(runtime.empty_batches, 1'000'000u);
}

TEST_F(NetworkBlocks, WrongDividendOnTheWinningBranchIsRefusedAndStakeFieldsStay) {
  const std::vector<core::Block> main = blocks_after(genesis, 2, 5);
  for (const core::Block& block : main) ASSERT_EQ(feed(block), BlockOutcome::applied);
  // A dividend of epoch 3 in a block of epoch 0.
  core::Transaction dividend;
  for (core::Transaction& tx : fixtures::signed_transaction_of_each_kind(fixtures::test_key(5))) {
    if (tx.tx_type.is<core::TransactionType::DividendDistribution>()) dividend = tx;
  }
  ASSERT_TRUE(dividend.tx_type.is<core::TransactionType::DividendDistribution>());
  const core::Block side1 = block_after(main[0], {}, 7);
  const core::Block side2 = block_after(side1, {dividend});
  const governance::StakeLedger before = runtime.stake_ledger;
  const core::Hash root_before = runtime.chain_state->state_root;
  // The branch arrives child first, so that its parent brings the whole branch in one reorg.
  ASSERT_EQ(feed(side2), BlockOutcome::orphaned);
  capture.clear();

  EXPECT_EQ(feed(side1), BlockOutcome::orphaned);
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "Refusing reorg onto #3: a block on the winning branch carries an "
                               "invalid dividend distribution ([B-2])"));
  EXPECT_FALSE(runtime.block_tree->contains(side2.header.hash()));
  EXPECT_TRUE(runtime.block_tree->contains(side1.header.hash()));
  EXPECT_EQ(runtime.stake_ledger, before);
  EXPECT_EQ(runtime.height, 2u);
  EXPECT_EQ(runtime.tip_hash, main[1].header.hash());
  EXPECT_EQ(runtime.chain_state->state_root, root_before);
  EXPECT_EQ(runtime.empty_batches, 2u);
}

}  // namespace
}  // namespace orvane::node

namespace orvane::node {
namespace {

TEST_F(NetworkBlocks, DeepBodiesAreReadBackFromTheStore) {
  const std::vector<core::Block> main = blocks_after(genesis, 80);
  for (const core::Block& block : main) ASSERT_EQ(feed(block), BlockOutcome::applied);
  BlockTree& tree = *runtime.block_tree;
  const BodyReader reader = stored_body_reader(runtime);
  // Heights 1 to 15 lie more than 64 below the tip: only the store holds their bodies.
  EXPECT_EQ(tree.resident_bodies(), 81u - 15u);
  EXPECT_EQ(tree.get(main[0].header.hash()), nullptr);
  EXPECT_NE(tree.get(main[15].header.hash()), nullptr);
  ASSERT_TRUE(tree.load(main[0].header.hash(), reader).has_value());
  EXPECT_EQ(*tree.load(main[0].header.hash(), reader), main[0]);
  EXPECT_EQ(collect_path_blocks(tree, tree.path_between(runtime.tip_hash), reader), main);

  // A branch from height 5 that overtakes: the switch reads the deep blocks back, and the
  // abandoned ones, no longer stored, keep their bodies in the tree.
  const std::vector<core::Block> side = blocks_after(main[4], 76, 6);
  for (std::size_t i = 0; i + 1 < side.size(); ++i) {
    ASSERT_EQ(feed(side[i], "peer-b"), BlockOutcome::ignored) << i;
  }
  capture.clear();
  ASSERT_EQ(feed(side.back(), "peer-b"), BlockOutcome::applied);
  EXPECT_TRUE(capture.contains(spdlog::level::info,
                               "Fork-choice reorg: reverted 75 / applied 76 block(s) -> height 81 "
                               "tip 0x" +
                                   core::to_hex(side.back().header.hash().bytes)));
  EXPECT_EQ(runtime.chain_state->get_block(6)->header.hash(), side[0].header.hash());
  EXPECT_NE(tree.get(main[5].header.hash()), nullptr);
  EXPECT_EQ(tree.get(side[0].header.hash()), nullptr);
  EXPECT_EQ(*tree.load(side[0].header.hash(), reader), side[0]);
  EXPECT_EQ(collect_path_blocks(tree, tree.path_between(runtime.tip_hash), reader).size(), 81u);
}

// A node restarted on a store of 20 blocks whose tree is seeded from 4 below the tip, down to the
// stake checkpoint at 16 (the stake ledger's rebuild starts there): blocks 1 to 15 are in the
// store alone.
struct SeededFromTheTip : NetworkBlocks {
  void SetUp() override {
    for (const core::Block& block : main) ASSERT_EQ(feed(block), BlockOutcome::applied);
    const core::Bytes checkpoint =
        core::to_bytes(governance::make_stake_checkpoint(runtime.stake_ledger, main[15].header));
    ASSERT_TRUE(runtime.store->tree_insert(
        storage::kChainStateTree,
        core::ByteSpan(
            reinterpret_cast<const std::uint8_t*>(governance::kStakeCheckpointKey.data()),
            governance::kStakeCheckpointKey.size()),
        checkpoint));
    runtime = NodeRuntime(testing::make_runtime());
    runtime.tree_seed_depth = 4;
    runtime.consensus.set_local_validator(testing::chain_proposer().address,
                                          fixtures::vrf_key_of(testing::chain_proposer().address));
    ASSERT_TRUE(attach_storage(runtime, dir).has_value());
    restore_runtime(runtime);
    rebuild_chain_anchor(runtime);
    ASSERT_EQ(runtime.height, 20u);
    ASSERT_FALSE(runtime.block_tree->contains(main[14].header.hash()));
    ASSERT_TRUE(runtime.block_tree->contains(main[15].header.hash()));
    capture.clear();
  }
  const std::vector<core::Block> main = blocks_after(genesis, 20, 5);
};

TEST_F(SeededFromTheTip, OldBlocksOfTheChainAreKnownAndBranchesFromThemTooDeep) {
  // A peer stepping back through the chain sends blocks the tree no longer holds: they are the
  // node's own, not orphans to buffer and ask ancestors for.
  for (const std::size_t i : {std::size_t{0}, std::size_t{9}, std::size_t{14}}) {
    EXPECT_EQ(feed(main[i]), BlockOutcome::ignored) << i;
  }
  EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.texts());
  // A branch from block 10 forks below any reorganisation the tree takes.
  EXPECT_EQ(feed(block_after(main[9], {}, 7)), BlockOutcome::ignored);
  EXPECT_EQ(capture.warnings(),
            std::vector<std::string>{"Block #11 forks deeper below the tip than any "
                                     "reorganisation reaches; dropped"});
  EXPECT_TRUE(runtime.orphans.empty());
  EXPECT_EQ(runtime.tip_hash, main[19].header.hash());
}

// Without a ledger checkpoint near the fork the switch replays the winning chain from genesis:
// the blocks below the tree come from the store, and the node ends as one that followed only the
// winning chain.
TEST_F(SeededFromTheTip, ASwitchFromGenesisReadsTheBlocksBelowTheTreeFromTheStore) {
  clear_ledger_checkpoints(runtime);
  const std::vector<core::Block> side = blocks_after(main[17], 4, 7);
  for (const core::Block& block : side) (void)feed(block, "peer-b");
  ASSERT_EQ(runtime.tip_hash, side.back().header.hash());
  const std::vector<std::string> texts = capture.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.starts_with("Reorg replays") && text.ends_with("from height 0");
  })) << ::testing::PrintToString(texts);
  EXPECT_EQ(runtime.tip_hash, side.back().header.hash());
  EXPECT_EQ(runtime.chain_state->get_block(19)->header.hash(), side[0].header.hash());

  NodeRuntime follower = testing::runtime_on(testing::fresh_test_dir("rt-netblocks-follower"));
  for (std::size_t i = 0; i < 18; ++i)
    ASSERT_EQ(handle_network_block(follower, main[i], "p").outcome, BlockOutcome::applied);
  for (const core::Block& block : side)
    ASSERT_EQ(handle_network_block(follower, block, "p").outcome, BlockOutcome::applied);
  const tools::StateDigest ours = tools::digest_runtime(runtime);
  const tools::StateDigest theirs = tools::digest_runtime(follower);
  EXPECT_EQ(tools::format_digest(ours), tools::format_digest(theirs));
}

// A batch publishes its views once, at its end: they must be those of the same blocks fed one by
// one, each view a block moves included.
TEST_F(NetworkBlocks, ABatchPublishesAtItsEndTheViewsOfOneByOne) {
  const std::vector<core::Block> chain = blocks_after(genesis, 12);
  NodeRuntime one_by_one = testing::runtime_on(testing::fresh_test_dir("rt-netblocks-views"));
  for (const core::Block& block : chain) (void)handle_network_block(one_by_one, block, "peer-a");
  ASSERT_TRUE(feed_sync_batch(runtime, chain, "peer-a"));
  ASSERT_EQ(runtime.height, 12u);
  const rpc::RpcState& batch = *runtime.rpc;
  const rpc::RpcState& single = *one_by_one.rpc;
  EXPECT_EQ(batch.chain_height->get(), 12u);
  EXPECT_EQ(batch.chain_height->get(), single.chain_height->get());
  EXPECT_EQ(batch.tip_hash->get(), single.tip_hash->get());
  EXPECT_EQ(batch.validators->get(), single.validators->get());
  EXPECT_EQ(batch.balances->get(), single.balances->get());
  EXPECT_FALSE(batch.balances->get().empty());
  EXPECT_EQ(batch.spendable_utxos->get(), single.spendable_utxos->get());
  EXPECT_EQ(batch.locked_balances->get(), single.locked_balances->get());
  EXPECT_EQ(batch.activity_stats->get(), single.activity_stats->get());
  EXPECT_FALSE(batch.activity_stats->get().is_null());
}

TEST_F(NetworkBlocks, ABatchChecksItsHeadersAheadAndRefusesWhatOneByOneRefuses) {
  const fixtures::TestKey& proposer = testing::chain_proposer();
  struct Spoil {
    const char* name;
    std::function<void(core::BlockHeader&)> spoil;
    std::string warning;  // the runtime's line for the spoiled block
  };
  const std::vector<Spoil> spoils{
      {"signature altered", [](core::BlockHeader& h) { h.signature[5] ^= 1; },
       "Rejected block #6: missing or invalid header signature (S-2)"},
      {"VRF proof altered, header signed again",
       [&](core::BlockHeader& h) {
         h.vrf_proof.proof[3] ^= 1;
         fixtures::sign_header(h, proposer);
       },
       "Rejected received block #6: failed POZ leader-election"},
      {"VRF proof under another key, header signed again",
       [&](core::BlockHeader& h) {
         const core::VrfOutput vrf =
             core::vrf_prove(fixtures::vrf_key_of(fixtures::test_key(9).address).secret,
                             fixtures::election_vrf_input(h.height));
         h.vrf_proof.public_key = core::Bytes(vrf.public_key.begin(), vrf.public_key.end());
         h.vrf_proof.proof = vrf.proof;
         h.vrf_proof.output = vrf.output.bytes;
         fixtures::sign_header(h, proposer);
       },
       "Rejected received block #6: failed POZ leader-election"},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.name);
    std::vector<core::Block> chain = blocks_after(genesis, 10);
    s.spoil(chain[5].header);
    const auto warnings_of = [&](auto&& feed_all) {
      NodeRuntime node = testing::runtime_on(testing::fresh_test_dir("rt-netblocks-ahead"));
      fixtures::LogCapture log(
          {testing::runtime_logger(), core::target_log("orvane_consensus::engine")},
          spdlog::level::warn);
      // Nothing remembered from an earlier case or node: every header is checked afresh.
      consensus::forget_header_proofs();
      feed_all(node);
      return std::pair{node.height, log.warnings()};
    };
    const auto batch =
        warnings_of([&](NodeRuntime& node) { feed_sync_batch(node, chain, "peer-a"); });
    const auto one_by_one = warnings_of([&](NodeRuntime& node) {
      for (const core::Block& block : chain) (void)handle_network_block(node, block, "peer-a");
    });
    // As a response is on arrival: queued for the checking threads before the batch is fed, which
    // may find every header already checked, or still being checked.
    const auto on_arrival = warnings_of([&](NodeRuntime& node) {
      consensus::check_header_proofs_later(chain);
      feed_sync_batch(node, chain, "peer-a");
    });
    EXPECT_EQ(batch.first, 5u);
    EXPECT_EQ(batch, one_by_one);
    EXPECT_EQ(on_arrival, one_by_one);
    EXPECT_NE(std::find(batch.second.begin(), batch.second.end(), s.warning), batch.second.end());
  }
}

TEST_F(NetworkBlocks, AHeaderIsCheckedOnceWhereverItsCheckRuns) {
  // However the checking threads and the judge meet on a header (still queued, being checked, or
  // done), its proofs are checked once on its way to the tip: the received-block check, the
  // leader check and the threads share one verdict.
  const std::vector<core::Block> chain = blocks_after(genesis, 40);
  struct Way {
    const char* name;
    std::function<void(NodeRuntime&)> feed;
  };
  const std::vector<Way> ways{
      {"one by one",
       [&](NodeRuntime& node) {
         for (const core::Block& block : chain) (void)handle_network_block(node, block, "peer-a");
       }},
      {"as a batch", [&](NodeRuntime& node) { feed_sync_batch(node, chain, "peer-a"); }},
      {"checked on arrival, then fed at once",
       [&](NodeRuntime& node) {
         consensus::check_header_proofs_later(chain);
         feed_sync_batch(node, chain, "peer-a");
       }},
      {"checked on arrival, fed in two batches, the later first",
       [&](NodeRuntime& node) {
         consensus::check_header_proofs_later(chain);
         const std::vector<core::Block> later(chain.begin() + 20, chain.end());
         const std::vector<core::Block> earlier(chain.begin(), chain.begin() + 20);
         feed_sync_batch(node, later, "peer-a");
         feed_sync_batch(node, earlier, "peer-a");
       }},
      {"all checked ahead, then fed",
       [&](NodeRuntime& node) {
         consensus::check_header_proofs(chain);
         feed_sync_batch(node, chain, "peer-a");
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    NodeRuntime node = testing::runtime_on(testing::fresh_test_dir("rt-netblocks-once"));
    consensus::forget_header_proofs();
    const std::uint64_t before = consensus::header_proof_checks();
    way.feed(node);
    EXPECT_EQ(node.height, chain.size());
    EXPECT_EQ(consensus::header_proof_checks() - before, chain.size());
  }
}

}  // namespace
}  // namespace orvane::node
