// The production step on a real node runtime: a block at height 100 from a funded mempool, the
// lost tie-break against a smaller sibling in the fork-choice tree, and a failed step that leaves
// the mempool and the unlocked-reward amounts as they were.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/rules/lock_data.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "core/rules/reward.h"
#include "node/production/detail/log.h"
#include "node/production/reward_split.h"
#include "node/production/step_rules.h"
#include "node/production/runtime_host.h"
#include "node/runtime/block_tree.h"
#include "rpc/rpc_state.h"
#include "storage/outputs.h"

namespace orvane::node {
namespace {

constexpr std::uint64_t kNow = fixtures::kFixedNow;

// Records where a lost tie-break would switch to, without switching.
struct RecordingSwitch : ForkSwitch {
  std::optional<core::Hash> reorged_to;

  void reorg_to_tip(NodeRuntime&, const core::Hash& tip) override { reorged_to = tip; }
};

core::Bytes locked_marker() {
  return core::Bytes(core::ORVANE_LOCKED_REWARD.begin(), core::ORVANE_LOCKED_REWARD.end());
}

// A runtime standing at height 99 on `tip_block`, mining as test key 1, with a chain state that
// funds the transfers of keys 2 to 4 and holds a locked reward of 30 for account 0x61, of which
// the tracker counts 20 as unlocked.
struct Node {
  fixtures::TestKey miner = fixtures::test_key(1);
  core::Block tip_block;
  NodeRuntime runtime = NodeRuntime::make(miner.address, fixtures::fixed_clock(kNow));
  RecordingSwitch fork_switch;

  Node() {
    tip_block = core::Block::genesis();
    tip_block.header.height = 99;
    tip_block.header.timestamp = kNow - 5;
    runtime.height = 99;
    runtime.tip_hash = tip_block.header.hash();
    runtime.block_tree.emplace(tip_block);
    runtime.rpc = std::make_shared<rpc::RpcState>();
    runtime.set_signing_secret(miner.keypair.secret);
    runtime.production_gate_height = 100;
    runtime.consensus.set_local_validator(miner.address, fixtures::vrf_key_of(miner.address));
    runtime.consensus.current_height = 99;
    runtime.consensus.last_block_hash = runtime.tip_hash;
    runtime.consensus.last_block_timestamp = kNow - 5;

    storage::ChainState state;
    state.height = 99;
    for (std::uint8_t n = 2; n <= 4; ++n) {
      storage::add_output_utxo(state, fixtures::filled_hash(n), 0,
                               {fixtures::test_key(n).address, core::Amount{1000}, {}});
      runtime.mempool.push_back({transfer(n), 90u + n, transfer(n).hash()});
    }
    storage::add_output_utxo(state, fixtures::filled_hash(0x31), 0,
                             {fixtures::account(0x61), core::Amount{30}, locked_marker()});
    runtime.chain_state = std::move(state);
    runtime.rewards.unlocked_rewards[fixtures::account(0x61)] = 20;
  }

  static core::Transaction transfer(std::uint8_t n) {
    return fixtures::signed_transfer(fixtures::test_key(n),
                                     core::TxInput{fixtures::filled_hash(n), 0, {}},
                                     fixtures::account(0x77), core::Amount{600}, n);
  }

  std::vector<core::Hash> mempool_ids() const {
    std::vector<core::Hash> ids;
    for (const MempoolEntry& entry : runtime.mempool) ids.push_back(entry.tx_hash);
    return ids;
  }
};

TEST(RuntimeProduction, BlockAtHeight100FromTheMempool) {
  fixtures::LogCapture capture({detail::production_log()});
  Node node;
  const auto block = produce_block_step(node.runtime, node.fork_switch, rpc_views());
  ASSERT_TRUE(block.has_value()) << ::testing::PrintToString(capture.texts());

  // Coinbase, the reward unlock of 20, the three transfers.
  ASSERT_EQ(block->transactions.size(), 5u);
  const auto* unlock = block->transactions[1].tx_type.get_if<core::TransactionType::RewardUnlock>();
  ASSERT_NE(unlock, nullptr);
  EXPECT_EQ(unlock->payload->amount, 20u);
  EXPECT_EQ(node.runtime.height, 100u);
  EXPECT_EQ(node.runtime.tip_hash, block->header.hash());
  EXPECT_EQ(node.runtime.chain_state->height, 100u);
  EXPECT_EQ(node.runtime.block_tree->tip_hash(), block->header.hash());
  EXPECT_EQ(node.runtime.rpc->chain_height->get(), 100u);
  EXPECT_TRUE(node.runtime.mempool.empty());
  EXPECT_FALSE(node.runtime.rewards.unlocked_rewards.contains(fixtures::account(0x61)));
  EXPECT_EQ(node.runtime.blocks_produced, 1u);
  EXPECT_EQ(node.runtime.rewards.height, 1u);
  EXPECT_TRUE(capture.contains(spdlog::level::info,
                               "Block #100 produced | node 1663.60 | mobile 0 miner(s) x 0.00 "
                               "(0.00 locked) | gov 1206.11 | team 457.49 ORVANE"));
  // The views show the block.
  EXPECT_EQ(node.runtime.rpc->tip_hash->get(), block->header.hash());
  EXPECT_FALSE(node.fork_switch.reorged_to.has_value());
}

// Registrations made through the operator's token are paid; the one made without it (0xA3) is
// live but gets nothing.
TEST(RuntimeProduction, AppMinersArePaidAndCountedInTheRpcState) {
  Node node;
  const std::string first = fixtures::account(0xA1).to_string();
  const std::string second = fixtures::account(0xA2).to_string();
  const std::string unbacked = fixtures::account(0xA3).to_string();
  node.runtime.rpc->active_miners->write([&](rpc::TextMap<std::uint64_t>& miners) {
    miners[second] = kNow - 10;
    miners[first] = kNow - 10;
    miners[unbacked] = kNow - 10;
  });
  node.runtime.rpc->backed_miners->set({{first, kNow - 10}, {second, kNow - 10}});
  const auto block = produce_block_step(node.runtime, node.fork_switch, rpc_views());
  ASSERT_TRUE(block.has_value());

  const RewardSplit split = split_block_reward(core::block_reward(100).value, 2);
  const auto& outputs = block->transactions.front().outputs;
  ASSERT_EQ(outputs.size(), 8u);
  EXPECT_EQ(outputs[4].recipient, fixtures::account(0xA1));
  EXPECT_EQ(outputs[6].recipient, fixtures::account(0xA2));
  EXPECT_EQ(outputs[7].lock_data, locked_marker());
  EXPECT_EQ(node.runtime.rewards.locked_rewards.at(fixtures::account(0xA2)), split.app_locked_each);
  const auto blocks = node.runtime.rpc->app_miner_blocks->get();
  const auto rewards = node.runtime.rpc->app_miner_rewards->get();
  for (const std::string& miner : {first, second}) {
    EXPECT_EQ(blocks.at(miner), 1u);
    EXPECT_DOUBLE_EQ(rewards.at(miner), app_miner_reward_coins(split));
  }
  EXPECT_FALSE(blocks.contains(unbacked));
}

core::Address numbered_account(std::uint32_t n) {
  core::AddressPayload payload;
  payload.fill(0x5a);
  payload[0] = static_cast<std::uint8_t>(n >> 16);
  payload[1] = static_cast<std::uint8_t>(n >> 8);
  payload[2] = static_cast<std::uint8_t>(n);
  return core::Address::account_from_payload(payload);
}

// However many app miners are live, the block is produced within the block budget, and the pool
// pays none but those the reward may pay: a registration made without the operator's token gets
// nothing, and of many that may be paid one block pays a bounded number.
TEST(RuntimeProduction, SixteenThousandAppMinersLeaveTheCoinbaseWithinBudget) {
  constexpr std::uint32_t kMiners = 16'000;
  struct Case {
    const char* name;
    bool announced;  // by peers, rather than registered here
    bool backed;     // registered through the operator's token
    std::size_t paid;
  };
  const Case cases[] = {
      {"registered without the token", false, false, 0},
      {"registered through the token", false, true, kMaxCoinbaseAppMiners},
      {"announced by peers", true, false, kMaxCoinbaseAppMiners},
  };
  rpc::TextMap<std::uint64_t> miners;
  for (std::uint32_t i = 0; i < kMiners; ++i)
    miners.emplace(numbered_account(i).to_string(), kNow - 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    (c.announced ? node.runtime.rpc->network_miners : node.runtime.rpc->active_miners)->set(miners);
    if (c.backed) node.runtime.rpc->backed_miners->set(miners);
    for (const std::uint64_t height : {100u, 101u}) {
      SCOPED_TRACE(height);
      const auto block = produce_block_step(node.runtime, node.fork_switch, rpc_views());
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ(node.runtime.height, height);
      EXPECT_LE(block->encoded_size(), node.runtime.consensus.config.max_block_size);

      const core::Transaction& coinbase = block->transactions.front();
      ASSERT_GE(coinbase.outputs.size(), 4u);
      std::set<core::Address> paid;
      for (std::size_t i = 4; i < coinbase.outputs.size(); ++i) {
        const core::Address& recipient = coinbase.outputs[i].recipient;
        EXPECT_TRUE(miners.contains(recipient.to_string()));
        paid.insert(recipient);
      }
      EXPECT_EQ(paid.size(), c.paid);
      const RewardSplit split = split_block_reward(core::block_reward(height).value, c.paid);
      EXPECT_EQ(coinbase.outputs[0].amount.value, split.node);
      EXPECT_EQ(coinbase.outputs.size(), 4 + 2 * c.paid);
    }
  }
}

TEST(RuntimeProduction, SmallerSiblingWinsTheTieBreakAndNothingIsCounted) {
  fixtures::LogCapture capture({detail::production_log()});
  Node node;
  // A sibling at height 100 whose hash starts with two zero bytes: smaller than the produced
  // block's, whose hash (fixed by the fixed clock and keys) does not.
  core::Block sibling = core::Block::genesis();
  sibling.header.height = 100;
  sibling.header.parent_hash = node.runtime.tip_hash;
  for (std::uint64_t t = 0;
       sibling.header.hash().bytes[0] != 0 || sibling.header.hash().bytes[1] != 0; ++t) {
    sibling.header.timestamp = t;
  }
  node.runtime.block_tree->insert_block(sibling);
  const auto mempool_before = node.mempool_ids();

  EXPECT_FALSE(produce_block_step(node.runtime, node.fork_switch, rpc_views()).has_value());
  EXPECT_TRUE(capture.contains(
      spdlog::level::info, "Produced block #100 lost tie-break; following canonical tip instead"));
  EXPECT_EQ(node.fork_switch.reorged_to, sibling.header.hash());
  EXPECT_EQ(node.runtime.blocks_produced, 0u);
  EXPECT_EQ(node.runtime.rewards.height, 0u);
  EXPECT_EQ(node.runtime.produced_reward_total, 0u);
  EXPECT_TRUE(node.runtime.rpc->app_miner_blocks->get().empty());
  // This switch does not revert the produced block, so the chain state still carries the transfers
  // (their outputs are there) and none goes back to the mempool; a real reorg reverts them first
  // and they come back.
  EXPECT_EQ(mempool_before.size(), 3u);
  EXPECT_TRUE(node.runtime.mempool.empty());
  EXPECT_EQ(node.runtime.rewards.unlocked_rewards.at(fixtures::account(0x61)), 20u);
}

TEST(RuntimeProduction, FailedStepLeavesMempoolAndUnlockAmountsAsTheyWere) {
  fixtures::LogCapture capture({detail::production_log()});
  Node node;
  node.runtime.consensus.last_block_hash = fixtures::filled_hash(0x01);  // consensus refuses
  const auto mempool_before = node.mempool_ids();
  std::vector<std::uint64_t> heights_before;
  for (const MempoolEntry& entry : node.runtime.mempool)
    heights_before.push_back(entry.received_height);

  EXPECT_FALSE(produce_block_step(node.runtime, node.fork_switch, rpc_views()).has_value());
  EXPECT_EQ(node.mempool_ids(), mempool_before);
  std::vector<std::uint64_t> heights_after;
  for (const MempoolEntry& entry : node.runtime.mempool)
    heights_after.push_back(entry.received_height);
  EXPECT_EQ(heights_after, heights_before);
  EXPECT_EQ(node.runtime.rewards.unlocked_rewards.at(fixtures::account(0x61)), 20u);
  EXPECT_EQ(node.runtime.height, 99u);
  EXPECT_EQ(node.runtime.chain_state->height, 99u);
  EXPECT_EQ(node.runtime.consensus.current_height, 99u);
  // Nothing of the refused block reached the views.
  EXPECT_EQ(node.runtime.rpc->chain_height->get(), 0u);
  EXPECT_TRUE(node.runtime.rpc->tip_hash->get().is_zero());
}

TEST(RuntimeProduction, StoreFaultStopsProduction) {
  fixtures::LogCapture capture({detail::production_log()});
  Node node;
  node.runtime.note_store_failure("Block #99", core::CoreError::storage_error("Write error: io"));
  EXPECT_FALSE(produce_block_step(node.runtime, node.fork_switch, rpc_views()).has_value());
  EXPECT_EQ(node.runtime.mempool.size(), 3u);
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "Skipping block production at height 100: Block #99: Storage error: "
                               "Write error: io"));
}

}  // namespace
}  // namespace orvane::node
