// A production host over plain fields: the runtime's state reduced to what the production step
// reads and writes, so that tests can check the step's endings and restores without a whole
// node. The block goes through the engine's acceptance as on the node (accept_block), with the
// store answering as the test says.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/engine.h"
#include "core/crypto/keys.h"
#include "core/records/block.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "node/production/production_host.h"
#include "node/runtime/network_blocks.h"

namespace orvane::node::testing {

// A chain tip the engine believes in, `chain_height` blocks up.
inline consensus::ConsensusEngine engine_at(const fixtures::TestKey& miner,
                                            std::uint64_t chain_height, const core::Hash& tip,
                                            std::uint64_t last_timestamp) {
  auto engine = consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  engine.set_local_validator(miner.address, fixtures::vrf_key_of(miner.address));
  engine.current_height = chain_height;
  engine.last_block_hash = tip;
  engine.last_block_timestamp = last_timestamp;
  return engine;
}

class FakeHost : public ProductionHost {
 public:
  explicit FakeHost(fixtures::TestKey miner = fixtures::test_key(1), std::uint64_t height = 99)
      : miner_key(miner),
        chain_height_value(height),
        tip(fixtures::filled_hash(0x7E)),
        engine_value(engine_at(miner, height, tip, fixtures::kFixedNow - 5)) {
    recipients = {miner.address, core::treasury_address(), core::team_address()};
    secret = miner.keypair.secret;
  }

  // --- what the step reads -----------------------------------------------------------------
  fixtures::TestKey miner_key;
  std::uint64_t now = fixtures::kFixedNow;
  std::uint64_t chain_height_value;
  std::uint64_t gate = 100;
  std::optional<std::uint64_t> best_height;
  bool peers = false;
  std::uint64_t setback = 0;  // what clock_setback answers
  core::Hash tip;
  core::Hash root = fixtures::filled_hash(0x5D);
  std::optional<core::SecretKey> secret;
  consensus::ConsensusEngine engine_value;
  std::vector<std::string> app_miners;
  CoinbaseRecipients recipients;
  std::optional<core::Transaction> dividend;
  // Reward unlocks built: each lowers unlocked[its address] by its amount.
  std::vector<core::Transaction> reward_unlocks;
  core::u128 treasury = 0;
  std::vector<core::Transaction> payouts;
  std::function<core::Result<governance::TreasuryWithdrawal>(const core::Transaction&)>
      withdrawal_rule =
          [](const core::Transaction&) -> core::Result<governance::TreasuryWithdrawal> {
    return core::fail(core::CoreError::governance_error("proposal not found"));
  };
  bool treasury_ok = true;
  bool dividend_ok = true;
  // Without a store the block is not stored; with one its answer is this.
  bool has_chain_state = true;
  std::function<core::Result<storage::BlockCommitOutcome>(const core::Block&)> store =
      [](const core::Block& block) -> core::Result<storage::BlockCommitOutcome> {
    storage::BlockCommitOutcome outcome;
    outcome.height = block.header.height;
    outcome.state_root = fixtures::filled_hash(0x99);
    return outcome;
  };
  // When set, the fork-choice tree answers this tip instead of the produced block.
  std::optional<core::Hash> canonical_tip;
  std::set<core::Hash> canonical_transactions;
  bool publish_throws = false;
  bool payouts_throw = false;
  // Entries a reorg puts into the mempool.
  std::vector<PendingTransaction> reorg_returns;

  // --- what the step writes ----------------------------------------------------------------
  core::AddressAmountMap unlocked;
  core::AddressAmountMap persisted_unlocked;
  int persist_count = 0;
  std::vector<PendingTransaction> mempool;
  std::uint64_t height_value = 0;  // moved when a block is applied
  std::vector<core::Block> published;
  std::optional<core::Hash> reorged_to;
  std::uint64_t produced = 0;
  governance::RewardsTracker rewards_value;
  core::u128 node_total = 0;
  std::map<std::string, std::uint64_t> app_blocks_mined;
  std::map<std::string, double> app_total_rewards;

  core::Clock clock() override {
    return [this] { return now; };
  }
  std::uint64_t chain_height() override { return chain_height_value; }
  std::uint64_t production_gate_height() override { return gate; }
  std::optional<std::uint64_t> network_best_height() override { return best_height; }
  bool has_peers() override { return peers; }
  std::uint64_t clock_setback() override { return setback; }
  consensus::ConsensusEngine& engine() override { return engine_value; }
  std::vector<std::string> live_app_miners() override { return app_miners; }
  CoinbaseRecipients coinbase_recipients() override { return recipients; }
  std::optional<core::Transaction> build_dividend_distribution(std::uint64_t) override {
    return dividend;
  }
  std::vector<core::Transaction> build_reward_unlocks() override {
    for (const core::Transaction& tx : reward_unlocks) {
      const auto& payload = *tx.tx_type.get_if<core::TransactionType::RewardUnlock>()->payload;
      core::u128& left = unlocked[payload.address];
      left -= std::min(left, payload.amount);
      if (left == 0) unlocked.erase(payload.address);
    }
    return reward_unlocks;
  }
  core::AddressAmountMap& unlocked_rewards() override { return unlocked; }
  void persist_unlocked_rewards() override {
    persisted_unlocked = unlocked;
    ++persist_count;
  }
  std::vector<PendingTransaction> take_mempool() override { return std::exchange(mempool, {}); }
  void return_to_mempool(std::vector<PendingTransaction> entries) override {
    for (auto& entry : entries) mempool.push_back(std::move(entry));
  }
  bool in_canonical_chain(const core::Hash& tx_hash) override {
    return canonical_transactions.contains(tx_hash);
  }
  core::u128 treasury_balance() override { return treasury; }
  core::Result<governance::TreasuryWithdrawal> validate_treasury_withdrawal(
      const core::Transaction& tx, std::uint64_t, core::u128) override {
    return withdrawal_rule(tx);
  }
  std::vector<core::Transaction> build_activity_unlock_payouts(
      std::span<const core::Transaction>, std::span<const core::Transaction>) override {
    if (payouts_throw) throw std::runtime_error("payouts failed");
    return payouts;
  }
  core::Hash tip_hash() override { return tip; }
  core::Hash state_root() override { return has_chain_state ? root : core::Hash{}; }
  const core::SecretKey* header_signing_secret() override { return secret ? &*secret : nullptr; }
  // The receiving peer's own checks, run for real on the block the step built.
  std::optional<std::string> peer_check_refusal(const core::Block& block) override {
    return received_block_refusal(block, engine_value.config, [this] { return now; });
  }
  // The gates as the test sets them, then the engine's acceptance with the store's answer as its
  // commit. This host lowers the unlocked amounts as it builds, so the block has nothing left to
  // charge.
  BlockApplication apply_block(const core::Block& block, const core::Clock& clock) override {
    if (!treasury_ok) return {Applied::treasury_refused, std::nullopt, std::nullopt};
    if (!dividend_ok) return {Applied::dividend_refused, std::nullopt, std::nullopt};
    const StoreCommit commit = [&]() -> std::optional<core::Result<storage::BlockCommitOutcome>> {
      if (!has_chain_state) return std::nullopt;
      return store(block);
    };
    BlockApplication applied = accept_block(engine_value, block, commit, clock);
    if (applied.result == Applied::applied) {
      height_value = block.header.height;
      tip = block.header.hash();
    }
    return applied;
  }
  core::Hash insert_and_select_canonical_tip(const core::Block& block) override {
    return canonical_tip ? *canonical_tip : block.header.hash();
  }
  void reorg_to_tip(const core::Hash& to) override {
    reorged_to = to;
    for (auto& entry : reorg_returns) mempool.push_back(entry);
  }
  void publish_block(const core::Block& block) override {
    if (publish_throws) throw std::runtime_error("publish failed");
    published.push_back(block);
  }
  std::uint64_t& blocks_produced() override { return produced; }
  governance::RewardsTracker& rewards() override { return rewards_value; }
  core::u128& node_rewards_total() override { return node_total; }
  void record_app_miner_statistics(std::span<const std::string> texts, double reward) override {
    for (const std::string& text : texts) {
      ++app_blocks_mined[text];
      app_total_rewards[text] += reward;
    }
  }
};

}  // namespace orvane::node::testing
