// Chains of real transactions for runtimes on real stores, and the comparison of every ledger two
// runtimes hold: what the tests of the snapshot paths and the forced re-sync measure a node
// against (a node that only ever followed the chain).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/chain.h"
#include "fixtures/runtime_chain.h"
#include "fixtures/transactions.h"
#include "governance/governance_ledger.h"
#include "node/runtime/detail/snapshot_activity.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/views.h"
#include "runtime_chain_fixture.h"

namespace orvane::node::testing {

inline core::ByteSpan text_key(std::string_view key) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

inline const fixtures::TestKey& ledger_key(std::uint8_t n) {
  static const std::vector<fixtures::TestKey> keys = {fixtures::test_key(1), fixtures::test_key(2),
                                                      fixtures::test_key(3)};
  return keys.at(n - 1);
}

// The block after `parent` like block_after, its coinbase also paying `app_miner` an app-miner
// share, which is locked as a reward.
inline core::Block block_with_app_miner(const core::Block& parent,
                                        std::vector<core::Transaction> transactions,
                                        const core::Address& app_miner, std::uint64_t gap = 5) {
  return fixtures::block_after(parent.header, chain_proposer(),
                               fixtures::BlockParts(std::move(transactions), gap),
                               fixtures::peer_chain_style({app_miner.to_string()}));
}

// The writer of the tests' blocks on a runtime's tip.
using fixtures::ChainWriter;

// Every ledger of the two runtimes, after each has published its views (which is when the
// engine's stake table follows the vault): the chain state with every map, the consensus engine
// with its registry, offences, bans and scores, the stake ledger, governance and rewards.
inline void expect_same_ledgers(NodeRuntime& a, NodeRuntime& b) {
  set_consensus_inputs(a);
  publish_staking_views(a);
  set_consensus_inputs(b);
  publish_staking_views(b);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.tip_hash, b.tip_hash);
  ASSERT_TRUE(a.chain_state && b.chain_state);
  const storage::ChainState& sa = *a.chain_state;
  const storage::ChainState& sb = *b.chain_state;
  EXPECT_EQ(sa.height, sb.height);
  EXPECT_EQ(sa.state_root, sb.state_root);
  EXPECT_EQ(sa.unspent_utxos(), sb.unspent_utxos());
  EXPECT_TRUE(sa.contracts == sb.contracts);
  EXPECT_TRUE(sa.contract_storage == sb.contract_storage);
  EXPECT_TRUE(sa.seen_txs == sb.seen_txs);
  EXPECT_TRUE(sa.outstanding_forfeits == sb.outstanding_forfeits);
  // The activity and step maps, each named when it differs.
  detail::walk_activity(
      [](std::string_view name, const auto& ma, const auto& mb) { EXPECT_TRUE(ma == mb) << name; },
      storage::ActivityMaps::fields(static_cast<const storage::ActivityMaps&>(sa)),
      storage::ActivityMaps::fields(static_cast<const storage::ActivityMaps&>(sb)));
  EXPECT_TRUE(sa.block_heights == sb.block_heights);
  EXPECT_TRUE(sa.gas_burn_records == sb.gas_burn_records);
  EXPECT_TRUE(sa.contract_logs == sb.contract_logs);
  const consensus::ConsensusEngine& ea = a.consensus;
  const consensus::ConsensusEngine& eb = b.consensus;
  EXPECT_EQ(ea.export_snapshot_state(), eb.export_snapshot_state());
  EXPECT_EQ(ea.current_epoch, eb.current_epoch);
  EXPECT_EQ(ea.offense_log, eb.offense_log);
  EXPECT_EQ(ea.banned_until, eb.banned_until);
  EXPECT_EQ(ea.participants, eb.participants);
  EXPECT_EQ(ea.scored_validators, eb.scored_validators);
  EXPECT_EQ(ea.stake_unit_override, eb.stake_unit_override);
  EXPECT_TRUE(a.stake_ledger.vault == b.stake_ledger.vault);
  EXPECT_TRUE(a.stake_ledger.applied_stake_txs == b.stake_ledger.applied_stake_txs);
  EXPECT_TRUE(a.stake_ledger.stake_lock_index == b.stake_ledger.stake_lock_index);
  EXPECT_EQ(a.stake_ledger.height, b.stake_ledger.height);
  EXPECT_EQ(a.stake_ledger.tip, b.stake_ledger.tip);
  EXPECT_EQ(a.stake_ledger.dirty, b.stake_ledger.dirty);
  EXPECT_EQ(a.governance.to_bytes(), b.governance.to_bytes());
  EXPECT_TRUE(a.rewards.locked_rewards == b.rewards.locked_rewards);
  EXPECT_TRUE(a.rewards.unlocked_rewards == b.rewards.unlocked_rewards);
  EXPECT_EQ(a.rewards.burned_total, b.rewards.burned_total);
}

}  // namespace orvane::node::testing
