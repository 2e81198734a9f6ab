// Attaching the store at start-up and replaying its blocks: batches of 256 up to the first gap,
// with the lines that say where the replay began and why it stopped, every replayed block in the
// block tree with its dropped set, and the RPC maps that survive a restart read back.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "governance/governance_ledger.h"
#include "governance/ledger_store.h"
#include "node/runtime/miner_bindings.h"
#include "node/runtime/storage_attach.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

// Only the directory is prepared here. Each test writes its chain through store_chain and then
// lets attach_storage open the same directory, as a starting node does.
struct StorageAttach : ::testing::Test {
  void SetUp() override { dir = fresh_test_dir("runtime-storage-attach"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Stores the chain 0..last, leaving out the heights in `gaps`.
  std::vector<core::Block> store_chain(
      std::uint64_t last, std::vector<std::uint64_t> gaps = {},
      const std::map<std::uint64_t, std::vector<core::Transaction>>& carried = {}) {
    // Every handle to this store is a local, so the store is let go on return, before a test
    // attaches to the directory.
    auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
    EXPECT_TRUE(store.has_value());
    storage::ChainState writer;
    writer.storage = *store;
    // Genesis takes index 0, so chain[h] is the block of height h in the tests that look blocks up
    // by height.
    std::vector<core::Block> chain{core::Block::genesis()};
    for (std::uint64_t h = 1; h <= last; ++h) {
      chain.push_back(child_of(chain.back()));
      // The carried transactions are put in before the next round makes a child of this block.
      if (auto found = carried.find(h); found != carried.end())
        chain.back().transactions = found->second;
    }
    for (const core::Block& block : chain) {
      // A block in a gap is skipped only in the store. It stays in the returned chain, and the
      // blocks above were built on it.
      if (std::find(gaps.begin(), gaps.end(), block.header.height) != gaps.end()) continue;
      EXPECT_TRUE(writer.put_block(block).has_value());
    }
    return chain;
  }

  std::filesystem::path dir;
};

TEST_F(StorageAttach, SixHundredBlocksReplayWithTheirLinesAndDroppedSets) {
  // With batches of 256, 600 blocks take two full batches and a third of 88, so the replay has to
  // carry on across batch borders.
  const auto chain = store_chain(600);
  NodeRuntime runtime = make_runtime();
  ASSERT_TRUE(attach_storage(runtime, dir).has_value());
  ASSERT_TRUE(runtime.chain_state.has_value());
  EXPECT_TRUE(runtime.chain_state->activity_contract.has_value());

  // The capture starts after the attach, so the exact comparison below sees only the lines of the
  // replay.
  fixtures::LogCapture log({runtime_logger()});
  // The replay starts at height 1, so genesis is not in the count: heights 1 to 600 make 600.
  EXPECT_EQ(restore_from_db(runtime, 1), 600u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "Restoring chain from DB: 600 block(s) to replay from height 1"});
  EXPECT_EQ(runtime.height, 600u);
  EXPECT_EQ(runtime.tip_hash, chain.back().header.hash());
  EXPECT_EQ(runtime.consensus.current_height, 600u);
  ASSERT_TRUE(runtime.block_tree.has_value());
  EXPECT_EQ(runtime.block_tree->tip_hash(), chain.back().header.hash());
  for (std::uint64_t h = 1; h <= 600; ++h) {
    // A null pointer would mean that no dropped set was recorded for the block, so each replayed
    // block needs one. The height is printed on failure.
    ASSERT_NE(runtime.block_tree->dropped_of(chain[h].header.hash()), nullptr) << h;
  }
}

// The announced count follows the height of the tip and not the number of blocks present: with
// only genesis and block 5 stored, the line still says 5.
TEST_F(StorageAttach, GapsEndTheReplayAtTheBlockBelow) {
  struct Case {
    std::uint64_t last;
    std::vector<std::uint64_t> gaps;
    std::uint64_t replayed;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Inside the first batch: it comes back short and the replay ends without a word.
      {20, {11}, 10, {"Restoring chain from DB: 20 block(s) to replay from height 1"}},
      // At the first height of the second batch, which proves the first one held 256.
      {300,
       {257},
       256,
       {"Restoring chain from DB: 300 block(s) to replay from height 1",
        "Restore stopped: no blocks found at height 257"}},
      {5,
       {1, 2, 3, 4},
       0,
       {"Restoring chain from DB: 5 block(s) to replay from height 1",
        "Restore stopped: no blocks found at height 1"}},
  };
  for (const Case& c : cases) {
    // Each case needs an empty directory, because blocks left by the case before would fill the
    // gaps: the 300-block chain holds heights 1 to 4, which the last case leaves out.
    std::filesystem::remove_all(dir);
    store_chain(c.last, c.gaps);
    NodeRuntime runtime = make_runtime();
    ASSERT_TRUE(attach_storage(runtime, dir).has_value());
    fixtures::LogCapture log({runtime_logger()});
    EXPECT_EQ(restore_from_db(runtime, 1), c.replayed) << c.last;
    EXPECT_EQ(runtime.height, c.replayed) << c.last;
    // The whole list is compared, so an extra line fails as well as a missing one.
    EXPECT_EQ(log.texts(), c.lines) << c.last;
  }
}

TEST_F(StorageAttach, NothingToReplayAndNoStoreAtAll) {
  // The stored tip is 0, below the starting height 1, so the replay returns 0 before it announces
  // anything.
  store_chain(0);
  NodeRuntime runtime = make_runtime();
  ASSERT_TRUE(attach_storage(runtime, dir).has_value());
  fixtures::LogCapture log({runtime_logger()});
  EXPECT_EQ(restore_from_db(runtime, 1), 0u);
  EXPECT_TRUE(log.texts().empty());

  // No store was ever attached to this runtime, which counts as nothing to replay and not as an
  // error.
  NodeRuntime bare = make_runtime();
  EXPECT_EQ(restore_from_db(bare, 1), 0u);
  // A data directory that cannot be a store: the error comes back and the runtime stays bare.
  const auto file = dir / "not-a-dir";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(attach_storage(bare, file).has_value());
  // Neither member may be left set by the failed attach, or the runtime would be half attached.
  EXPECT_FALSE(bare.store.has_value());
  EXPECT_FALSE(bare.chain_state.has_value());
}

TEST_F(StorageAttach, AttachReadsBackTheMapsThatSurviveARestart) {
  {
    // The inner scope ends the first runtime and its store handle before the second one opens the
    // same directory.
    store_chain(0);
    NodeRuntime first = make_runtime();
    ASSERT_TRUE(attach_storage(first, dir).has_value());
    first.rpc->active_miners->write([](auto& map) {
      map["ov1a"] = 1;
      map["ov1b"] = 2;
    });
    // The guard has to carry a current day, since entries older than two days do not come back
    // after a restart.
    first.rpc->steps_submit_days->write(
        [&](auto& map) { map["ov1a"] = day_index_utc8(first.clock()); });
    persist_miner_bindings(first);
    persist_steps_day_guards(first);
  }
  NodeRuntime second = make_runtime();
  // Here the capture starts before the attach, because the attach itself restores the maps and
  // logs them. The comparison also fixes the order, day guards first and miners second.
  fixtures::LogCapture log({runtime_logger()});
  ASSERT_TRUE(attach_storage(second, dir).has_value());
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"[STEPS] Restored steps-task day guard for 1 address(es)",
                                      "[MINING] Restored 2 active app miner(s)"}));
  EXPECT_EQ(second.rpc->active_miners->read([](const auto& m) { return m.size(); }), 2u);
}

TEST_F(StorageAttach, RestoreRuntimeFromGenesisAndItsEmptyCases) {
  store_chain(600);
  {
    NodeRuntime runtime = make_runtime();
    ASSERT_TRUE(attach_storage(runtime, dir).has_value());
    fixtures::LogCapture log({runtime_logger()});
    // restore_runtime does the replay and adds the closing line. It also brings the stake ledger
    // to the restored tip, which the two checks after the log verify.
    EXPECT_EQ(restore_runtime(runtime), 600u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Restoring chain from DB: 600 block(s) to replay from height 1",
                               "Chain restored from DB: height 600 (600 block(s) replayed)"}));
    EXPECT_EQ(runtime.stake_ledger.height, 600u);
    EXPECT_EQ(runtime.stake_ledger.tip, runtime.tip_hash);
  }

  // Only genesis: nothing replayed, nothing said.
  std::filesystem::remove_all(dir);
  store_chain(0);
  {
    NodeRuntime runtime = make_runtime();
    ASSERT_TRUE(attach_storage(runtime, dir).has_value());
    fixtures::LogCapture log({runtime_logger()});
    // The result is 0 here as in the gap case below, but without an announced replay the closing
    // line is left out too.
    EXPECT_EQ(restore_runtime(runtime), 0u);
    EXPECT_TRUE(log.texts().empty());
  }

  // Blocks 0 and 5: the replay stops at once and the empty branch runs.
  std::filesystem::remove_all(dir);
  store_chain(5, {1, 2, 3, 4});
  {
    NodeRuntime runtime = make_runtime();
    // A value other than the expected 1440, so the check at the end proves that the empty branch
    // sets the field.
    runtime.epoch_blocks = 7;
    ASSERT_TRUE(attach_storage(runtime, dir).has_value());
    fixtures::LogCapture log({runtime_logger()});
    EXPECT_EQ(restore_runtime(runtime), 0u);
    // The closing line gives the height reached, 0, and not the height of the stored tip, 5.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Restoring chain from DB: 5 block(s) to replay from height 1",
                               "Restore stopped: no blocks found at height 1",
                               "Chain restored from DB: height 0 (0 block(s) replayed)"}));
    EXPECT_EQ(runtime.epoch_blocks, 1440u);
  }
}

TEST_F(StorageAttach, RestorePublishesTheViewsOfTheRestoredChain) {
  // The governance ledger is what the stored blocks make it: block 4 carries a proposal and a
  // delegation.
  const fixtures::TestKey& proposer = fixtures::test_key(1);
  const governance::ChainProposalData data{2, "unit", "", 500, {}};
  std::vector<core::Transaction> carried;
  carried.push_back(fixtures::signed_by(
      core::Transaction::make(fixtures::fixed_clock())
          .with_type(core::TransactionType::GovernanceProposal{data.to_bytes()}),
      proposer));
  carried.push_back(fixtures::signed_by(core::Transaction::make(fixtures::fixed_clock())
                                            .with_type(core::TransactionType::DelegateVote{
                                                core::DelegatePayload{fixtures::account(2)}}),
                                        proposer));
  // The transactions sit at height 4 of 10, so a createdHeight of 4 can only come from the
  // carrying block and not from the tip.
  const auto chain = store_chain(10, {}, {{4, carried}});
  NodeRuntime runtime = make_runtime();
  ASSERT_TRUE(attach_storage(runtime, dir).has_value());
  ASSERT_EQ(restore_runtime(runtime), 10u);
  const rpc::RpcState& rpc = *runtime.rpc;
  // A fatal check, because the next line indexes the first proposal.
  ASSERT_EQ(rpc.proposals->get().size(), 1u);
  EXPECT_EQ(rpc.proposals->get()[0]["createdHeight"], 4);
  EXPECT_EQ(rpc.delegations->get().size(), 1u);
  // One delegation to account 2 gives that account a weight of 1, and no other account appears.
  EXPECT_EQ(rpc.election_weights->get(),
            (rpc::TextMap<std::uint64_t>{{fixtures::account(2).to_string(), 1}}));
  // The published anchor is the restored tip with its height 10, not a block further down.
  EXPECT_EQ(rpc.stake_anchor->get(), (rpc::StakeAnchorView{chain.back().header.hash(), 10, true}));
  EXPECT_EQ(rpc.tip_hash->get(), chain.back().header.hash());
  EXPECT_EQ(rpc.activity_stats->get()["holders"], 0);
}

TEST(PeerAddresses, EntriesThatNormaliseAlikeCollapse) {
  std::set<std::string> addresses;
  // The entry without a port gets 30333 and so equals the first one: three entries leave two in
  // the set. The port 4000 is kept as given.
  collect_peer_addresses({"10.0.0.1:30333", "10.0.0.1", "10.0.0.2:4000"}, addresses);
  EXPECT_EQ(addresses, (std::set<std::string>{"10.0.0.1:30333", "10.0.0.2:4000"}));
}

}  // namespace
}  // namespace orvane::node
