#include "node/production/production_step.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rules/time_bounds.h"
#include "node/production/detail/log.h"
#include "node/production/header_assembly.h"
#include "node/production/reward_split.h"
#include "node/production/selection.h"
#include "node/production/step_rules.h"
#include "node/production/system_transactions.h"
#include "node/runtime/block_gas.h"

namespace orvane::node {

namespace {

core::u128 saturating_add(core::u128 a, core::u128 b) {
  return a > core::kU128Max - b ? core::kU128Max : a + b;
}

// One attempt at the block after leadership was won. It takes the unlocked-reward amounts and the
// mempool provisionally: commit() keeps what the block consumed, restore() puts everything else
// back. Nothing the attempt took is lost on any other way out.
class ProductionAttempt {
 public:
  ProductionAttempt(ProductionHost& host, std::uint64_t chain_height, core::Clock clock)
      : host_(host), chain_height_(chain_height), clock_(std::move(clock)) {}

  // Phases 6 to 10; the block when it was produced.
  std::optional<core::Block> run(std::uint64_t height, std::uint64_t timestamp,
                                 core::VrfProof proof);
  // Hands the entries that did not fit back to the mempool at the chain height.
  void commit();
  // Whether the block became the runtime's tip: from then on what it consumed stays consumed.
  bool tip_advanced() const { return tip_advanced_; }
  // Puts back what the attempt took; for every ending without a block.
  void restore();

 private:
  void build_transactions(std::uint64_t height, const core::VrfProof& proof);
  bool finalise(core::Block& block);
  // Which pool transactions a failure may be blamed on, short of one it names.
  enum class Suspects : std::uint8_t { NamedOnly, Withdrawals, Newest };
  // After a failed commit: the pool transactions to leave out, so the next pass does not build
  // and fail the same block again. A carried transaction that fails its own rules is named and
  // goes alone; otherwise `suspects` says which: none (the failure lies with the node or the
  // producer's own transactions), the newer half of the carried withdrawals, or of all carried.
  void leave_out_suspects(const core::Block& block, std::string_view reason, Suspects suspects);
  void record_statistics(std::uint64_t height);

  ProductionHost& host_;
  const std::uint64_t chain_height_;
  const core::Clock clock_;

  CoinbaseRecipients recipients_;
  Coinbase coinbase_;
  std::optional<core::AddressAmountMap> unlocked_before_;
  // The block transactions until the header is assembled, then the block's.
  std::vector<core::Transaction> transactions_;
  std::optional<core::Block> block_;
  // The taken mempool: each entry's fate and admission height in walk order; the admitted ones
  // stand in the block transactions from first_admitted_ on, the handed-back ones are held here.
  bool mempool_taken_ = false;
  SelectionOutcome selection_;  // each entry's fate, and the handed-back ones held here
  std::vector<std::uint64_t> received_heights_;
  std::size_t first_admitted_ = 0;
  bool tip_advanced_ = false;
  std::set<core::Hash> left_out_;
};

std::optional<core::Block> ProductionAttempt::run(std::uint64_t height, std::uint64_t timestamp,
                                                  core::VrfProof proof) {
  build_transactions(height, proof);

  HeaderInputs inputs;
  inputs.height = height;
  inputs.timestamp = timestamp;
  inputs.parent_hash = host_.tip_hash();
  inputs.state_root = host_.state_root();
  inputs.proposer = recipients_.miner;
  inputs.vrf_proof = std::move(proof);
  block_ =
      assemble_block(std::move(transactions_), std::move(inputs), host_.header_signing_secret());
  transactions_.clear();

  if (!finalise(*block_)) return std::nullopt;
  return std::move(block_);
}

void ProductionAttempt::build_transactions(std::uint64_t height, const core::VrfProof& proof) {
  const auto texts = host_.live_app_miners();
  recipients_ = host_.coinbase_recipients();
  coinbase_ = build_coinbase(height, texts, recipients_, clock_);
  transactions_.push_back(coinbase_.tx);

  SystemTransactions system;
  system.dividend = host_.build_dividend_distribution(height);
  unlocked_before_ = host_.unlocked_rewards();
  system.reward_unlocks = host_.build_reward_unlocks();
  append_system_transactions(transactions_, system);
  host_.persist_unlocked_rewards();

  std::vector<PendingTransaction> taken = host_.take_mempool();
  mempool_taken_ = true;
  std::vector<core::Transaction> pending;
  pending.reserve(taken.size());
  received_heights_.reserve(taken.size());
  for (PendingTransaction& entry : taken) {
    received_heights_.push_back(entry.received_height);
    pending.push_back(std::move(entry.tx));
  }
  first_admitted_ = transactions_.size();
  const core::u128 treasury = host_.treasury_balance();
  const WithdrawalCheck check = [this, height](const core::Transaction& tx, core::u128 value) {
    return host_.validate_treasury_withdrawal(tx, height, value);
  };
  // A receiving peer limits the whole block encoding: the header and list counts are reserved
  // first, and the payouts, built from what was selected, must fit behind it too.
  const std::uint64_t limit = transaction_budget(host_.engine().config.max_block_size);
  const std::uint64_t frame = block_frame_size(proof);
  selection_ =
      select_transactions(transactions_, std::move(pending), transaction_budget(limit, frame),
                          host_.engine().config.max_block_gas, treasury, check);
  std::vector<core::Transaction> payouts =
      host_.build_activity_unlock_payouts(transactions_, system.reward_unlocks);
  while (true) {
    const std::uint64_t whole =
        serialized_transactions_size(payouts, serialized_transactions_size(transactions_, frame));
    if (whole <= limit || hand_back_last_admitted(transactions_, selection_, whole - limit) == 0) {
      break;
    }
    payouts = host_.build_activity_unlock_payouts(transactions_, system.reward_unlocks);
  }
  std::move(payouts.begin(), payouts.end(), std::back_inserter(transactions_));
}

bool ProductionAttempt::finalise(core::Block& block) {
  const auto log = detail::production_log();
  const std::uint64_t height = block.header.height;

  // A block its peers would refuse would leave this node alone on its own branch.
  if (const auto refusal = host_.peer_check_refusal(block)) {
    log->error("Block #{} not produced: a peer would refuse it: {}", height, *refusal);
    // Of what a peer checks, only the size and the contract gas depend on which pool
    // transactions came along.
    const consensus::ConsensusConfig& limits = host_.engine().config;
    const bool oversized = block.encoded_size() > transaction_budget(limits.max_block_size) ||
                           block_contract_gas(block.transactions) > limits.max_block_gas;
    leave_out_suspects(block, *refusal, oversized ? Suspects::Newest : Suspects::NamedOnly);
    return false;
  }
  // The block joins the node through the one block path; anything but `applied` left the
  // engine and the ledgers as they were.
  const BlockApplication applied = host_.apply_block(block, clock_);
  switch (applied.result) {
    case Applied::applied: break;
    case Applied::treasury_refused:
      log->warn("Block #{} not produced: invalid treasury withdrawal", height);
      leave_out_suspects(block, "invalid treasury withdrawal", Suspects::Withdrawals);
      return false;
    case Applied::dividend_refused:
      log->warn("Block #{} not produced: invalid dividend distribution", height);
      leave_out_suspects(block, "invalid dividend distribution", Suspects::NamedOnly);
      return false;
    case Applied::consensus_panicked:
      log->error("Consensus engine panicked processing block #{}", height);
      leave_out_suspects(block, "consensus engine panicked", Suspects::Newest);
      return false;
    case Applied::store_refused:
    case Applied::store_threw:
      log->error("Block #{} not produced: store failed: {}", height, applied.error->to_string());
      // A write that failed says nothing against the block, and the chain state refuses only for
      // the producer's coinbase; a throw from inside the application may come from any of them.
      leave_out_suspects(
          block, applied.error->to_string(),
          applied.result == Applied::store_threw ? Suspects::Newest : Suspects::NamedOnly);
      return false;
    case Applied::leader_refused:
    case Applied::consensus_refused: {
      const std::string reason =
          applied.error ? applied.error->to_string() : std::string("failed leader-election");
      log->error("Consensus rejected block #{}: {}", height, reason);
      leave_out_suspects(block, reason, Suspects::NamedOnly);
      return false;
    }
  }
  log->info("Block #{} processed by consensus", height);
  if (applied.stored) {
    log->info("Block #{} applied, state root: {}", applied.stored->height,
              applied.stored->state_root);
  }
  tip_advanced_ = true;

  const core::Hash hash = block.header.hash();
  const core::Hash tip = host_.insert_and_select_canonical_tip(block);
  if (tip != hash) {
    log->info("Produced block #{} lost tie-break; following canonical tip instead", height);
    host_.reorg_to_tip(tip);
    // The canonical tip is another block now; what this one consumed is free again.
    tip_advanced_ = false;
    return false;
  }

  host_.publish_block(block);
  record_statistics(height);
  return true;
}

void ProductionAttempt::leave_out_suspects(const core::Block& block, std::string_view reason,
                                           Suspects suspects) {
  std::vector<const core::Transaction*> carried;
  std::vector<std::uint64_t> heights;
  std::optional<std::size_t> named;
  std::size_t next = first_admitted_;
  for (std::size_t i = 0; i < selection_.fates.size(); ++i) {
    if (selection_.fates[i] != SelectionFate::Admitted || next >= block.transactions.size()) {
      continue;
    }
    const core::Transaction& tx = block.transactions[next++];
    if (suspects == Suspects::Withdrawals && !named &&
        !tx.tx_type.is<core::TransactionType::TreasuryWithdraw>() && tx.validate()) {
      continue;
    }
    if (!named && !tx.validate()) named = carried.size();
    carried.push_back(&tx);
    heights.push_back(received_heights_[i]);
  }
  if (!named && suspects == Suspects::NamedOnly) return;
  const auto log = detail::production_log();
  for (std::size_t index : suspects_of_failed_block(heights, named)) {
    const core::Hash hash = carried[index]->hash();
    left_out_.insert(hash);
    log->warn("Block #{}: leaving pending tx {} out of the mempool ({})", block.header.height, hash,
              reason);
  }
}

void ProductionAttempt::record_statistics(std::uint64_t height) {
  const RewardSplit& split = coinbase_.split;
  ++host_.blocks_produced();
  governance::RewardsTracker& rewards = host_.rewards();
  ++rewards.height;
  // The app miners' locked shares reach the rewards tracker through the block's own step, as on
  // every node that applies the block.
  if (!coinbase_.app_miners.empty()) {
    std::vector<std::string> texts;
    texts.reserve(coinbase_.app_miners.size());
    for (const core::Address& miner : coinbase_.app_miners) texts.push_back(miner.to_string());
    host_.record_app_miner_statistics(texts, app_miner_reward_coins(split));
  }
  core::u128& total = host_.node_rewards_total();
  total = saturating_add(total, split.node);
  const auto log = detail::production_log();
  if (log->should_log(spdlog::level::info)) log->info(production_line(height, split));
}

void ProductionAttempt::commit() {
  if (!mempool_taken_ || selection_.handed_back.empty()) return;
  std::vector<PendingTransaction> entries;
  entries.reserve(selection_.handed_back.size());
  for (core::Transaction& tx : selection_.handed_back) {
    entries.push_back({std::move(tx), chain_height_});
  }
  host_.return_to_mempool(std::move(entries));
}

void ProductionAttempt::restore() {
  if (unlocked_before_ && host_.unlocked_rewards() != *unlocked_before_) {
    host_.unlocked_rewards() = std::move(*unlocked_before_);
    host_.persist_unlocked_rewards();
  }
  if (!mempool_taken_) return;

  std::vector<core::Transaction>& holder = block_ ? block_->transactions : transactions_;
  std::vector<PendingTransaction> restored;
  restored.reserve(selection_.fates.size());
  std::size_t next_admitted = first_admitted_;
  std::size_t next_handed_back = 0;
  for (std::size_t i = 0; i < selection_.fates.size(); ++i) {
    switch (selection_.fates[i]) {
      case SelectionFate::Admitted: {
        core::Transaction& tx = holder.at(next_admitted++);
        const core::Hash hash = tx.hash();
        if (!left_out_.contains(hash) && !host_.in_canonical_chain(hash)) {
          restored.push_back({std::move(tx), received_heights_[i]});
        }
        break;
      }
      case SelectionFate::HandedBack:
        restored.push_back(
            {std::move(selection_.handed_back.at(next_handed_back++)), received_heights_[i]});
        break;
      case SelectionFate::Dropped: break;
    }
  }
  // Whatever reached the mempool meanwhile (a reorg hands back the blocks it reverts) stays
  // behind the restored entries, once.
  std::vector<PendingTransaction> meanwhile = host_.take_mempool();
  if (!meanwhile.empty()) {
    std::set<core::Hash> present;
    for (const PendingTransaction& entry : restored) present.insert(entry.tx.hash());
    for (PendingTransaction& entry : meanwhile) {
      if (present.insert(entry.tx.hash()).second) restored.push_back(std::move(entry));
    }
  }
  host_.return_to_mempool(std::move(restored));
}

}  // namespace

std::optional<core::Block> produce_block_step(ProductionHost& host) {
  const auto log = detail::production_log();
  const std::uint64_t now = host.clock()();
  // Every later reading of the time in this step is the same second.
  const core::Clock step_clock = [now] { return now; };

  const std::uint64_t chain_height = host.chain_height();
  const std::uint64_t height = chain_height + 1;
  const std::uint64_t gate = host.production_gate_height();
  if (height < gate) {
    log->debug("Skipping production at height {}: node is gated until height >= {}", height, gate);
    return std::nullopt;
  }
  if (const auto best = host.network_best_height(); best && *best != 0 && *best >= height) {
    log->info("Skipping block production at height {}: behind network (peer best {})", height,
              *best);
    return std::nullopt;
  }
  consensus::ConsensusEngine& engine = host.engine();
  // The time the block's verifiers keep: this clock, set back when the other proposers' blocks
  // show it runs ahead. The stamp and the fallback slot are both judged by it.
  const std::uint64_t setback = host.clock_setback();
  const std::uint64_t network_now = now > setback ? now - setback : 0;
  const std::uint64_t timestamp =
      clamp_block_timestamp(network_now, engine.last_block_timestamp, height);
  if (core::stamped_too_far_ahead(timestamp, network_now)) {
    log->info(
        "Skipping block production at height {}: timestamp {} after the tip's {} would be {} s "
        "ahead of the clock (peers refuse more than {} s)",
        height, timestamp, engine.last_block_timestamp, timestamp - network_now,
        core::kMaxFutureDriftSeconds);
    return std::nullopt;
  }
  std::optional<core::VrfProof> proof =
      engine.prove_leadership(height, host.has_peers(), timestamp);
  if (!proof) {
    log->info("Skipping block production at height {}: not elected leader this epoch", height);
    return std::nullopt;
  }

  ProductionAttempt attempt(host, chain_height, step_clock);
  std::optional<core::Block> block;
  std::optional<std::string> failure;
  try {
    block = attempt.run(height, timestamp, std::move(*proof));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure && attempt.tip_advanced()) {
    // The block is applied and is the tip: its transactions and unlocks are spent, and only the
    // bookkeeping after it is missing.
    log->error("Block #{} applied but its production did not finish: {}", height, *failure);
  } else if (failure) {
    log->error("Block #{} not produced: {}", height, *failure);
  }
  const bool keep = block.has_value() || attempt.tip_advanced();
  // Nothing of the step escapes to the main loop, the hand-back included.
  try {
    keep ? attempt.commit() : attempt.restore();
  } catch (const std::exception& e) {
    log->error("Block #{}: handing back the mempool failed: {}", height, e.what());
  } catch (...) {
    log->error("Block #{}: handing back the mempool failed", height);
  }
  return block;
}

}  // namespace orvane::node
