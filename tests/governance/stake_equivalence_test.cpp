// The ledger is a function of the chain alone: a chain with stakes, unstakes, slashes, forfeits,
// delegations and dropped transactions gives the same ledger and the same live-only effects
// whether every block is folded as it comes, or the node goes the runtime's way with rebuilds
// from the anchor and from the checkpoint in between, or a fresh node replays the stored blocks.
#include <gtest/gtest.h>

#include "governance/stake_checkpoint.h"
#include "governance/stake_ledger.h"
#include "governance/stake_rebuild.h"
#include "stake_chain.h"
#include "storage/storage_fixtures.h"

namespace orvane::governance {
namespace {

using core::SlashOffense;
using namespace testing;  // builders of stake_chain.h

const core::Address kAlice = account(0x2A);
const core::Address kBob = account(0x2B);
const core::Address kCarol = account(0x2C);
const core::Address kDave = account(0x2D);
const core::Address kReporter = account(0x2E);

// Everything a node derives from the chain through the stake ledger.
struct Node {
  StakeLedger ledger;
  Delegations delegations;
  core::u128 burned_total = 0;
  core::AddressAmountMap unlocked_rewards;
  std::vector<std::pair<core::Address, SlashOffense>> offenses;  // as handed to the engine

  void live_effects(const std::vector<SlashOutcome>& slashes) {
    credit_slash_rewards(slashes, burned_total, unlocked_rewards);
    for (const SlashOutcome& s : slashes) offenses.emplace_back(s.offender, s.offense);
  }
};

StakeChain build_chain() {
  StakeChain chain;
  const core::Transaction alice_stake = stake_tx(kAlice, {stake_locked(kAlice, 10 * kCoin, 6)}, 5);
  const core::Transaction bob_stake = stake_tx(kBob, {stake_locked(kBob, 4 * kCoin, 1)}, 0);
  const core::Transaction carol_stake =
      stake_tx(kCarol, {stake_locked(kCarol, 8 * kCoin, 1'500)}, 2'000);
  chain.add({alice_stake, bob_stake, carol_stake});                // 1
  chain.add({unstake_tx(kAlice, {plain_output(kAlice, kCoin)})});  // 2: still locked
  chain.extend_to(6);
  chain.add({unstake_tx(kAlice, {plain_output(kAlice, 2 * kCoin)}, {}, 1)});  // 7
  chain.add({evidence_tx(kReporter, kBob, SlashOffense::DoubleSign)});        // 8
  chain.add({evidence_tx(kReporter, kCarol, SlashOffense::ForkAttack, 2)});   // 9
  const core::Transaction bob_funds = transfer_tx(kDave, {}, {plain_output(kBob, 10 * kCoin)}, 2);
  chain.add({bob_funds});  // 10
  // Bob pays his whole debt through an input he owns; Carol's is left open.
  chain.add({transfer_tx(std::nullopt, {spend(bob_funds, 0)}, {burn_output(4 * kCoin)}, 3)});
  chain.extend_to(19);
  chain.add({evidence_tx(std::nullopt, kAlice, SlashOffense::Downtime, 1, 4)});  // 20: lapsed
  chain.add({stake_tx(kDave, {stake_locked(kDave, 50 * kCoin, 10)}, 5, 0, 5),
             unstake_tx(kAlice, {plain_output(kAlice, 50 * kCoin)}, {}, 6)},
            {0, 1});                                                          // 21: both dropped
  chain.add({delegate_tx(kBob, kAlice, 7), delegate_tx(kCarol, kAlice, 8)});  // 22
  const core::Transaction dave_stake =
      stake_tx(kDave, {stake_locked(kCarol, 3 * kCoin, 900), stake_locked(kDave, 2 * kCoin, 400)},
               800, 0, 9);
  chain.add({dave_stake});  // 23
  chain.extend_to(999);
  chain.add({unstake_tx(kAlice, {plain_output(kAlice, kCoin)}, {}, 10)});  // 1,000
  chain.extend_to(1'001);
  // Spent after the checkpoint at 1,000, made long before it.
  chain.add({transfer_tx(kCarol, {spend(dave_stake, 0)}, {plain_output(kCarol, 3 * kCoin)}, 11),
             transfer_tx(kDave, {spend(dave_stake, 1)}, {plain_output(kDave, 2 * kCoin)}, 12)});
  chain.extend_to(1'005);
  chain.add({evidence_tx(kReporter, kAlice, SlashOffense::ForkAttack, 3, 13),
             unstake_tx(kAlice, {plain_output(kAlice, kCoin)}, {}, 14)});  // 1,006
  chain.add({delegate_tx(kBob, kBob, 15)});                                // 1,007
  chain.extend_to(1'010);
  chain.add({evidence_tx(kReporter, kCarol, SlashOffense::DoubleSign, 4, 16),
             unstake_tx(kCarol, {plain_output(kCarol, kCoin)}, {}, 17)});  // 1,011
  chain.extend_to(1'020);
  return chain;
}

class LiveAndRebuild : public ::testing::Test {
 protected:
  void SetUp() override { judge.lapses_at[kAlice] = 18; }

  StakeFoldEnv env(Node& node) { return StakeFoldEnv{&chain.utxos(), &judge, &node.delegations}; }

  StakeChain chain = build_chain();
  ChainJudge judge;
  storage::testing::TempDir dir;
  storage::Storage store = storage::testing::open_or_die(dir.config());
};

TEST_F(LiveAndRebuild, EveryPathReachesTheSameLedger) {
  // Every block folded as it comes.
  Node folded;
  for (std::uint64_t h = 1; h <= chain.tip_height(); ++h) {
    folded.live_effects(
        fold_stake_ledger(folded.ledger, chain.at(h).block, chain.at(h).dropped, env(folded)));
  }

  // The runtime's way: rebuilds at 1,000 (from the anchor), at 1,008 (dirty, from the
  // checkpoint at 1,000) and at 1,011 (the block does not follow the ledger's tip).
  Node runtime;
  runtime.ledger.tip = chain.at(0).block.header.hash();
  int rebuilds = 0;
  auto rebuild = [&](const core::Hash& target) -> std::optional<std::vector<SlashOutcome>> {
    auto outcome = rebuild_stake_ledger(runtime.ledger, target, false, StakeAnchor{}, chain,
                                        env(runtime), &store);
    if (!outcome.ok) return std::nullopt;
    ++rebuilds;
    return outcome.target_slashes;
  };
  for (std::uint64_t h = 1; h <= chain.tip_height(); ++h) {
    if (h == 1'002) runtime.ledger.dirty = true;
    if (h == 1'011) runtime.ledger.tip = filled_hash(0x77);
    const StakeUpdate update = update_staking_after_block(
        runtime.ledger, chain.at(h).block, chain.at(h).dropped, env(runtime), &store, rebuild);
    ASSERT_TRUE(update.advanced) << h;
    runtime.live_effects(update.live_slashes);
  }
  EXPECT_EQ(rebuilds, 3);
  EXPECT_FALSE(runtime.ledger.dirty);
  EXPECT_EQ(runtime.ledger.height, chain.tip_height());
  EXPECT_EQ(runtime.ledger.tip, chain.at(chain.tip_height()).block.header.hash());
  EXPECT_EQ(load_stake_checkpoint(&store)->height, 1'000u);

  // A fresh node replaying the stored blocks from the checkpoint.
  Node restarted;
  const StakeRebuildOutcome restart =
      rebuild_stake_ledger(restarted.ledger, chain.at(chain.tip_height()).block.header.hash(),
                           false, StakeAnchor{}, chain, env(restarted), &store);
  ASSERT_TRUE(restart.ok);
  EXPECT_EQ(restart.from_height, 1'000u);

  // The chain did what it was built to do.
  const StakingVault& vault = folded.ledger.vault;
  EXPECT_EQ(vault.slash_history.size(), 5u);
  EXPECT_FALSE(vault.forfeits.contains(kBob));
  EXPECT_TRUE(vault.forfeits.contains(kCarol));
  EXPECT_EQ(vault.staked_amount(kDave), 0);  // both its stake-locked outputs were spent
  EXPECT_EQ(folded.ledger.applied_stake_txs.size(), 4u);
  EXPECT_EQ(folded.delegations, (Delegations{{kCarol, kAlice}}));
  EXPECT_EQ(folded.offenses.size(), 5u);
  EXPECT_NE(folded.burned_total, 0);
  EXPECT_TRUE(folded.unlocked_rewards.contains(kReporter));

  for (const Node* node : {&runtime, &restarted}) {
    EXPECT_EQ(node->ledger.vault, folded.ledger.vault);
    EXPECT_EQ(node->ledger.vault.stake_root(), folded.ledger.vault.stake_root());
    EXPECT_EQ(node->ledger.applied_stake_txs, folded.ledger.applied_stake_txs);
    EXPECT_EQ(node->ledger.stake_lock_index, folded.ledger.stake_lock_index);
  }
  // Delegations live in the governance ledger, which stores itself; a restarted node reads them
  // from there, not from the stake checkpoint.
  EXPECT_EQ(runtime.delegations, folded.delegations);
  // The live-only effects happen once per slash on the runtime's way, rebuilt blocks included.
  EXPECT_EQ(runtime.burned_total, folded.burned_total);
  EXPECT_EQ(runtime.unlocked_rewards, folded.unlocked_rewards);
  EXPECT_EQ(runtime.offenses, folded.offenses);
}

}  // namespace
}  // namespace orvane::governance
