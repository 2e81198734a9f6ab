// A spent output leaves the output map at once, for the priors of the block that spent it, which
// are kept only as long as an undo may reach that block; the undo, the duplicate-id rule and the
// reward-unlock checks answer as they did when every spent output stayed in the map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "chain_builder.h"
#include "storage/chain_state.h"
#include "storage/reorg_undo.h"

namespace orvane::storage::testing {
namespace {

// Far enough above the extras of blocks 1 and 2 that their spends are past the deepest undo.
constexpr std::uint64_t kTip = kKeptBlockPriors + 10;
// As deep as a reorganisation undoes: fork choice's 1,000 blocks and a checkpoint interval.
constexpr std::uint64_t kDeepestUndo = 1'064;

const Signer& miner() {
  static const Signer s = signer(0x40);
  return s;
}

core::Transaction zero_coinbase(std::uint8_t memo) {
  core::Transaction tx =
      unsigned_tx(core::TransactionType::Coinbase{}, {}, {pay(chain_proposer().address, 0)});
  tx.memo = core::Bytes{memo};
  return tx;
}

// A reward unlock of `amount` paid from the listed locked rewards of 5 coins each.
core::Transaction reward_unlock(core::u128 amount, const std::vector<OutPoint>& listed) {
  core::RewardUnlockPayload p{miner().address, amount, {}};
  for (const OutPoint& key : listed) p.spent.emplace_back(key.first, key.second, 5 * kCoin);
  return unsigned_tx(core::TransactionType::RewardUnlock{p}, {}, {});
}

// The chain of the load tests with, in block 1, a second coinbase that mints nothing into one
// output, and in block 2 a transfer spending that output and a reward unlock spending the first
// of two locked rewards placed before genesis: by the tip the coinbase's only output and the
// locked reward have been spent for longer than any undo reaches.
struct SpendingChain {
  OutPoint locked_a, locked_b;

  core::Block block(std::uint64_t height) const {
    core::Block b = chain_block(height);
    if (height == 1) b.transactions.push_back(zero_coinbase(0x77));
    if (height == 2) {
      b.transactions.push_back(
          signed_transfer(chain_proposer(), {{zero_coinbase(0x77).hash(), 0}}, {}, 0x77));
      b.transactions.push_back(reward_unlock(5 * kCoin, {locked_a}));
    }
    return b;
  }

  // A state with the two locked rewards, then blocks 0 .. last; the drops of each block by height.
  std::map<std::uint64_t, DroppedSet> build(ChainState& state, std::uint64_t last) {
    state.step_voucher_signers = {chain_voucher_signer().address};
    locked_a = place_output(state, 0x50, 0, miner().address, 5 * kCoin, locked_reward());
    locked_b = place_output(state, 0x50, 1, miner().address, 5 * kCoin, locked_reward());
    std::map<std::uint64_t, DroppedSet> dropped;
    for (std::uint64_t h = 0; h <= last; ++h) {
      auto outcome = state.apply_block(block(h));
      if (!outcome) throw std::runtime_error(outcome.error().to_string());
      dropped[h] = outcome->dropped;
    }
    return dropped;
  }
};

std::size_t spent_entries(const ChainState& state) {
  std::size_t count = 0;
  for (const auto& [key, entry] : state.utxos) count += entry.spent ? 1 : 0;
  return count;
}

TEST(SpentOutputs, LeaveMemoryOnceNoUndoCanReachTheBlockThatSpentThem) {
  LogCapture quiet;
  SpendingChain chain;
  ChainState state;
  const auto dropped = chain.build(state, kTip);
  for (const auto& [height, positions] : dropped)
    ASSERT_TRUE(positions.empty()) << "block " << height;

  // Every block from 1 on spends its parent's proposer share; block 2 also the zero coinbase's
  // output and a locked reward. The map holds none of them; the priors of the latest
  // kKeptBlockPriors blocks hold what each of those spent.
  EXPECT_EQ(spent_entries(state), 0u);
  EXPECT_FALSE(state.utxos.contains(chain.locked_a));
  EXPECT_FALSE(state.utxos.contains(OutPoint{zero_coinbase(0x77).hash(), 0}));
  for (std::uint64_t h = 1; h <= kTip; ++h) {
    const OutPoint share{
        h == 1 ? chain_block(0).transactions[0].hash() : chain_block(h - 1).transactions[0].hash(),
        h == 1 ? 0u : 3u};
    const bool within_undo = h > kTip - kKeptBlockPriors;
    EXPECT_FALSE(state.utxos.contains(share)) << "spent by block " << h;
    const auto priors = state.block_priors.find(h);
    ASSERT_EQ(priors != state.block_priors.end(), within_undo) << "block " << h;
    if (within_undo) {
      const std::vector<core::UtxoEntry>& spent = priors->second.spent_outputs;
      EXPECT_TRUE(
          std::ranges::any_of(spent,
                              [&](const core::UtxoEntry& e) {
                                return OutPoint{e.tx_hash, e.output_index} == share && !e.spent;
                              }))
          << "block " << h;
    }
  }
  EXPECT_EQ(state.unspent_utxos().size(), state.utxos.size());
  EXPECT_TRUE(state.utxos.contains(chain.locked_b));
}

TEST(SpentOutputs, AnUndoAsDeepAsAReorganisationGivesBackWhatTheBlocksSpent) {
  LogCapture quiet;
  SpendingChain chain;
  ChainState state;
  const auto dropped = chain.build(state, kTip);
  ChainState below;
  SpendingChain below_chain;
  below_chain.build(below, kTip - kDeepestUndo);

  for (std::uint64_t h = kTip; h > kTip - kDeepestUndo; --h)
    undo_block(state, chain.block(h), dropped.at(h));
  EXPECT_EQ(state.height, below.height);
  EXPECT_EQ(state.unspent_utxos(), below.unspent_utxos());

  // Applied again, the blocks leave the state of a node that never undid them, down to what it
  // keeps of spent outputs.
  for (std::uint64_t h = kTip - kDeepestUndo + 1; h <= kTip; ++h) {
    auto outcome = state.apply_block(chain.block(h));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
  }
  ChainState direct;
  SpendingChain direct_chain;
  direct_chain.build(direct, kTip);
  EXPECT_TRUE(whole_view_of(state) == whole_view_of(direct));
}

// The block above the tip carries, besides its own transactions, each case's transaction: those
// naming what was spent past the deepest undo are refused as they were while it stayed in memory.
TEST(SpentOutputs, RulesOnOutputsSpentLongAgoAnswerAsWhenTheyStayedInMemory) {
  LogCapture quiet;
  SpendingChain chain;
  ChainState state;
  chain.build(state, kTip);
  struct Case {
    const char* name;
    core::Transaction tx;
    bool refused;
  };
  const Case cases[] = {
      {"a copy of a coinbase whose outputs were all spent", zero_coinbase(0x77), true},
      {"a coinbase never seen", zero_coinbase(0x78), false},
      {"a reward unlock naming a locked reward spent", reward_unlock(4 * kCoin, {chain.locked_a}),
       true},
      {"a reward unlock naming a locked reward unspent", reward_unlock(4 * kCoin, {chain.locked_b}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState trial = state.clone();
    core::Block block = chain.block(kTip + 1);
    block.transactions.push_back(c.tx);
    auto outcome = trial.apply_block(block);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->dropped.contains(block.transactions.size() - 1), c.refused);
    EXPECT_EQ(outcome->dropped.size(), c.refused ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvane::storage::testing
