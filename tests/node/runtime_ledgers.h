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

#include "core/rules/lock_data.h"
#include "fixtures/chain.h"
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
  core::Block block = block_after(parent, std::move(transactions), gap);
  const std::uint64_t stamp = block.header.timestamp;
  const CoinbaseRecipients recipients{chain_proposer().address, core::treasury_address(),
                                      *core::Address::from_str(kGenesisTeamAddress)};
  const std::vector<std::string> miners{app_miner.to_string()};
  block.transactions.front() =
      build_coinbase(block.header.height, miners, recipients, [stamp] { return stamp; }).tx;
  fixtures::seal(block, chain_proposer());
  return block;
}

// Builds the next block on a runtime's tip from its own outputs, and signs the transactions of
// each kind the ledgers keep.
class ChainWriter {
 public:
  explicit ChainWriter(NodeRuntime& runtime) : runtime_(runtime) {}

  const core::Block& tip() const { return *runtime_.block_tree->get(runtime_.tip_hash); }
  core::Block next(std::vector<core::Transaction> txs, std::uint64_t gap = 5) {
    taken_.clear();
    return block_after(tip(), std::move(txs), gap);
  }
  // Hands the block to the runtime as a peer's block; it must be applied.
  static void push(NodeRuntime& runtime, const core::Block& block) {
    const BlockOutcome outcome = handle_network_block(runtime, block, "peer").outcome;
    ASSERT_EQ(outcome, BlockOutcome::applied) << "block #" << block.header.height;
  }

  core::UtxoEntry funds_of(const core::Address& owner, core::u128 least) {
    for (const auto& [outpoint, entry] : runtime_.chain_state->utxos) {
      if (!entry.spent && entry.recipient == owner && entry.lock_data.empty() &&
          entry.amount.value >= least && !taken_.contains(outpoint)) {
        taken_.insert(outpoint);
        return entry;
      }
    }
    ADD_FAILURE() << owner.to_string() << " has no output of " << core::u128_to_decimal(least);
    return {};
  }

  core::Transaction sign(const fixtures::TestKey& by, core::TransactionType kind,
                         std::vector<core::TxInput> inputs = {},
                         std::vector<core::TxOutput> outputs = {}) {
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
    return sign(from, core::TransactionType::Transfer{},
                {core::TxInput{in.tx_hash, in.output_index, {}}},
                {core::TxOutput{to, core::Amount{amount}, {}},
                 core::TxOutput{from.address, core::Amount{in.amount.value - amount}, {}}});
  }
  core::Transaction stake(const fixtures::TestKey& from, core::u128 amount) {
    const core::UtxoEntry in = funds_of(from.address, amount);
    const std::uint64_t unlock = runtime_.height + 1 + 10'000;
    return sign(from,
                core::TransactionType::Stake{core::StakePayload{core::Amount{amount}, 12'000'000}},
                {core::TxInput{in.tx_hash, in.output_index, {}}},
                {core::TxOutput{from.address, core::Amount{amount}, core::make_stake_lock(unlock)},
                 core::TxOutput{from.address, core::Amount{in.amount.value - amount}, {}}});
  }
  // The input-less kinds: an applied set that outlives its chain refuses exactly these.
  core::Transaction delegate(const fixtures::TestKey& from, const core::Address& to) {
    return sign(from, core::TransactionType::DelegateVote{core::DelegatePayload{to}});
  }
  core::Transaction propose(const fixtures::TestKey& from) {
    const governance::ChainProposalData data{2, "unit", "", 500, {}};
    return sign(from, core::TransactionType::GovernanceProposal{data.to_bytes()});
  }
  core::Transaction vote(const fixtures::TestKey& from, const core::Hash& proposal,
                         std::uint8_t choice) {
    return sign(from,
                core::TransactionType::GovernanceVote{core::encode_vote_choice(proposal, choice)});
  }
  core::Transaction register_validator(const fixtures::TestKey& who) {
    return sign(who, core::TransactionType::RegisterValidatorLease{500});
  }

  // Downtime evidence, which needs no headers: it convicts a staker without a live registration.
  core::Transaction downtime(const fixtures::TestKey& reporter, const core::Address& offender) {
    return sign(reporter,
                core::TransactionType::SlashEvidence{core::SlashEvidencePayload{
                    offender, core::SlashOffense::Downtime, std::nullopt, std::nullopt}},
                {}, {});
  }

  // Two different headers the offender sealed at one height: its whole stake is slashed and a
  // tenth of it credited to the reporter.
  core::Transaction double_sign(const fixtures::TestKey& reporter,
                                const fixtures::TestKey& offender) {
    core::Block a;
    a.header.height = 3;
    a.header.parent_hash = fixtures::filled_hash(0x31);
    a.header.timestamp = fixtures::kFixedNow - 50'000;
    core::Block b = a;
    b.header.timestamp += 1;
    fixtures::seal(a, offender);
    fixtures::seal(b, offender);
    return sign(reporter,
                core::TransactionType::SlashEvidence{core::SlashEvidencePayload{
                    offender.address, core::SlashOffense::DoubleSign, a.header, b.header}},
                {}, {});
  }

 private:
  NodeRuntime& runtime_;
  std::set<storage::OutPoint> taken_;
  std::uint64_t nonce_ = 0;
};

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
