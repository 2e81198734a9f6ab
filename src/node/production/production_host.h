// What the block production step needs of the node: every read and write of the runtime, the
// chain state, the RPC state and the network that the step makes, one operation each. The runtime
// implements it over its own state (runtime_host.h); tests implement it over plain fields, so the
// step's endings and restores are checked without a whole node.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "consensus/engine.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/block.h"
#include "core/records/collections.h"
#include "core/records/dropped_set.h"
#include "core/records/transaction.h"
#include "governance/rewards_tracker.h"
#include "governance/treasury.h"
#include "node/production/reward_split.h"
#include "node/runtime/block_apply.h"
#include "storage/chain_state.h"

namespace orvane::node {

// A mempool entry as the step moves it: the transaction and the chain height it was admitted at.
struct PendingTransaction {
  core::Transaction tx;
  std::uint64_t received_height = 0;

  friend bool operator==(const PendingTransaction&, const PendingTransaction&) = default;
};

class ProductionHost {
 public:
  virtual ~ProductionHost() = default;

  // --- Deciding to produce ----------------------------------------------------------------
  // The wall clock, whole Unix seconds; read once per step and handed to what needs the time.
  virtual core::Clock clock() = 0;
  virtual std::uint64_t chain_height() = 0;
  virtual std::uint64_t production_gate_height() = 0;
  // The best height the peers have backed with blocks (a height they only state counts no
  // further than that); nothing when the node has no network handle.
  virtual std::optional<std::uint64_t> network_best_height() = 0;
  // Whether a fallback proposer may step in: a peer was connected at the last gate evaluation.
  virtual bool has_peers() = 0;
  // Seconds the clock runs ahead of the other proposers' clocks, when their blocks agree it does
  // (0 otherwise): the step stamps its block by their time, which its verifiers keep.
  virtual std::uint64_t clock_setback() = 0;
  virtual consensus::ConsensusEngine& engine() = 0;

  // --- Coinbase and system transactions ------------------------------------------------------
  // The live app miners the pool may pay (RpcState::paid_app_miners): address texts, ascending,
  // without duplicates; drops stale announced miners as it reads.
  virtual std::vector<std::string> live_app_miners() = 0;
  virtual CoinbaseRecipients coinbase_recipients() = 0;
  virtual std::optional<core::Transaction> build_dividend_distribution(std::uint64_t height) = 0;
  // May lower the unlocked-reward amounts of the addresses it pays at once, or leave that to the
  // block's application; the step puts the amounts back on every ending without a block.
  virtual std::vector<core::Transaction> build_reward_unlocks() = 0;
  virtual core::AddressAmountMap& unlocked_rewards() = 0;
  virtual void persist_unlocked_rewards() = 0;

  // --- Selection ---------------------------------------------------------------------------
  // The whole mempool, leaving it empty.
  virtual std::vector<PendingTransaction> take_mempool() = 0;
  // Appends the entries behind what the mempool holds, as they are.
  virtual void return_to_mempool(std::vector<PendingTransaction> entries) = 0;
  // Whether the canonical chain already carries the transaction.
  virtual bool in_canonical_chain(const core::Hash& tx_hash) = 0;
  // 0 without a chain state.
  virtual core::u128 treasury_balance() = 0;
  [[nodiscard]] virtual core::Result<governance::TreasuryWithdrawal> validate_treasury_withdrawal(
      const core::Transaction& tx, std::uint64_t height, core::u128 treasury) = 0;
  virtual std::vector<core::Transaction> build_activity_unlock_payouts(
      std::span<const core::Transaction> block_transactions,
      std::span<const core::Transaction> producer_unlocks) = 0;

  // --- Header ------------------------------------------------------------------------------
  virtual core::Hash tip_hash() = 0;
  // The chain state's root; zero without a chain state.
  virtual core::Hash state_root() = 0;
  virtual const core::SecretKey* header_signing_secret() = 0;

  // --- Finalisation ------------------------------------------------------------------------
  // The refusal text of the checks a receiving peer runs on the block by itself; none if it passes.
  virtual std::optional<std::string> peer_check_refusal(const core::Block& block) = 0;
  // Applies the block to the node as every block joins it (apply_block, block_apply.h), the
  // engine judging it by `clock`: the treasury and dividend gates, consensus with the store's
  // commit inside it, the ledgers, the tip and the views. Anything but `applied` changed nothing.
  [[nodiscard]] virtual BlockApplication apply_block(const core::Block& block,
                                                     const core::Clock& clock) = 0;
  // Inserts a copy of the block into the fork-choice tree and returns its canonical tip.
  virtual core::Hash insert_and_select_canonical_tip(const core::Block& block) = 0;
  virtual void reorg_to_tip(const core::Hash& tip) = 0;
  // Announces the block; nothing without a network handle.
  virtual void publish_block(const core::Block& block) = 0;
  virtual std::uint64_t& blocks_produced() = 0;
  virtual governance::RewardsTracker& rewards() = 0;
  virtual core::u128& node_rewards_total() = 0;
  // Adds to the RPC app-miner statistics, each map locked once for the whole list.
  virtual void record_app_miner_statistics(std::span<const std::string> miner_texts,
                                           double reward_coins) = 0;
};

}  // namespace orvane::node
