#include "storage/detail/block_apply.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/sha256.h"
#include "core/records/collections.h"
#include "core/rules/reward.h"
#include "storage/admission.h"
#include "storage/block_reads.h"
#include "storage/detail/admission_record.h"
#include "storage/detail/block_bytes.h"
#include "storage/detail/activity.h"
#include "storage/detail/activity_entries.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/constant_addresses.h"
#include "storage/detail/contract_changes.h"
#include "storage/detail/contract_execution.h"
#include "storage/detail/parallel.h"
#include "storage/detail/spending.h"
#include "storage/detail/spent_outputs.h"
#include "storage/detail/state_journal.h"
#include "storage/detail/system_tx.h"
#include "storage/log.h"
#include "storage/outputs.h"
#include "storage/persistence.h"

namespace orvane::storage {

namespace {

using core::Transaction;
using core::TransactionType;
using core::u128;

enum class Mode { kCommit, kReplay };

// The first four bytes of a transaction id as log lines show them: [0a, 1b, 2c, 3d].
std::string short_id(const core::Hash& id) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", id.bytes[0], id.bytes[1], id.bytes[2],
                     id.bytes[3]);
}

// How a commit and a replay word the same drop; both texts take the height first.
struct Wording {
  std::string_view commit;
  std::string_view replay;
};

constexpr Wording kBadDividend = {
    "Block {}: dropping invalid dividend (not a vault-owned epoch-boundary payout)",
    "Replay height {}: skipping invalid dividend (not a vault-owned epoch-boundary payout)"};
constexpr Wording kBadRewardUnlock = {
    "Block {}: dropping invalid reward-unlock (not beneficiary's LOCK_MARKER)",
    "Replay height {}: skipping invalid reward-unlock (not beneficiary's LOCK_MARKER)"};
constexpr Wording kBadVoucher = {
    "Block {}: dropping invalid step-unlock request (bad voucher)",
    "Replay height {}: skipping invalid step-unlock request (bad voucher)"};
constexpr Wording kBadReport = {
    "Block {}: dropping invalid activity-report (bad attestation)",
    "Replay height {}: skipping invalid activity-report (bad attestation)"};
constexpr Wording kBadActivityUnlock = {
    "Block {}: dropping invalid activity-unlock (insufficient AP)",
    "Replay height {}: skipping invalid activity-unlock (insufficient AP)"};
constexpr Wording kFrozenInput = {"Block {}: dropping tx {} (spends a frozen governance lock)",
                                  "Replay height {}: skipping tx {} (frozen governance lock)"};
constexpr Wording kUnpaidForfeit = {
    "Block {}: dropping tx {} (unpaid slashing forfeiture)",
    "Replay height {}: skipping tx {} (unpaid slashing forfeiture)"};
constexpr Wording kSpendsReservedGas = {
    "Block {}: dropping tx {} (spends coins reserved for gas)",
    "Replay height {}: skipping tx {} (spends coins reserved for gas)"};
constexpr Wording kOutputsExist = {"Block {}: dropping tx {} (its id already has outputs)",
                                   "Replay height {}: skipping tx {} (its id already has outputs)"};
constexpr Wording kCannotPrepay = {
    "Block {}: dropping contract tx {} (cannot prepay gas {} > post-value balance {})",
    "Replay height {}: skipping contract tx {} (cannot prepay gas {} > post-value balance {})"};

bool is_contract_run_kind(const TransactionType& kind) {
  return kind.is<TransactionType::ContractDeployment>() ||
         kind.is<TransactionType::ContractExecution>() ||
         kind.is<TransactionType::ContractUpgrade>();
}

// Kinds applied by their inputs and outputs after the admission checks.
bool is_ordinary_kind(const TransactionType& kind) {
  using T = TransactionType;
  return !(kind.is<T::Coinbase>() || kind.is<T::DividendDistribution>() ||
           kind.is<T::RewardUnlock>() || kind.is<T::StepUnlockRequest>() ||
           kind.is<T::ActivityReport>() || kind.is<T::ActivityUnlock>());
}

u128 sum_outputs(const Transaction& tx) {
  u128 total = 0;
  for (const auto& output : tx.outputs) total = core::saturating_add(total, output.amount.value);
  return total;
}

// The amounts of the entries the inputs name, spent or not; inputs naming nothing add nothing.
u128 sum_named_inputs(const ChainState& state, const Transaction& tx) {
  u128 total = 0;
  for (const auto& input : tx.inputs) {
    auto it = state.utxos.find(OutPoint{input.prev_tx_hash, input.output_index});
    if (it != state.utxos.end()) total = core::saturating_add(total, it->second.amount.value);
  }
  return total;
}

// `place`: the first key above every key of `id`, where all of its outputs go.
void add_own_outputs(ChainState& state, const core::Hash& id, const Transaction& tx,
                     UtxoMap::iterator place) {
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
    detail::add_output_utxo_before(state, place, id, static_cast<std::uint32_t>(i), tx.outputs[i]);
  }
}

// About how many output changes applying the block makes, as ordinary transactions make them:
// each input's entry marked, each output added and a fee output per transaction.
std::size_t outputs_touched(const core::Block& block) {
  std::size_t count = 0;
  for (const Transaction& tx : block.transactions)
    count += tx.inputs.size() + tx.outputs.size() + 1;
  return count;
}

// What the parallel prelude works out for each transaction ahead of the sequential pass.
struct TxFacts {
  core::Hash id;
  bool sender_proof_holds = false;  // only worked out for ordinary kinds, which use it
};

// Works out the facts of the transactions [begin, end) of the block. With `proof_failed`, the
// verdicts of the block's own commit, the proofs are taken from it rather than checked. With
// `encodings`, each transaction's bytes, of which its id is the hash, are kept there for the
// block's own bytes.
void work_out_facts(const core::Block& block, const DroppedSet* proof_failed,
                    std::vector<core::Bytes>* encodings, std::vector<TxFacts>& facts,
                    std::size_t begin, std::size_t end) {
  core::Bytes scratch;
  for (std::size_t i = begin; i < end; ++i) {
    const Transaction& tx = block.transactions[i];
    core::Bytes& bytes = encodings != nullptr ? (*encodings)[i] : scratch;
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(tx.encoded_size()));
    core::Writer writer(bytes);
    tx.encode(writer);
    facts[i].id = core::sha256(bytes);  // Transaction::hash, from bytes at hand
    if (!is_ordinary_kind(tx.tx_type)) continue;
    facts[i].sender_proof_holds = proof_failed != nullptr
                                      ? !proof_failed->contains(i)
                                      : verify_sender_signature(tx, facts[i].id);
  }
}

// One application of one block, in commit or replay mode.
class BlockPass {
 public:
  BlockPass(ChainState& state, const core::Block& block, Mode mode,
            const detail::AdmissionRecord* verdicts = nullptr)
      : state_(state),
        block_(block),
        mode_(mode),
        height_(block.header.height),
        day_(day_index(block.header.height)) {
    // The forfeits and the validators in force when the block was committed are not part of the
    // chain state; a replay takes the commit's verdicts from the block's record where there is
    // one. The proofs likewise: the commit checked them, and a replay of the same block would
    // only check them again.
    if (mode == Mode::kReplay) {
      std::optional<detail::AdmissionRecord> record;
      if (verdicts != nullptr) {
        record = *verdicts;
      } else {
        record = detail::recorded_admission(state, block);
      }
      if (record) {
        recorded_forfeit_refusals_ = std::move(record->forfeit_refused);
        recorded_proof_failures_ = std::move(record->proof_failed);
        recorded_voucher_refusals_ = std::move(record->voucher_refused);
      }
    }
  }

  // The coinbase rules depend on the block alone, so they are settled before anything changes:
  // a commit they refuse leaves the state as it was.
  Result<void> settle_coinbases() {
    skipped_coinbase_.assign(block_.transactions.size(), false);
    if (height_ == 0) return {};
    const core::Amount reward = core::block_reward(height_);
    std::optional<bool> canonical;
    u128 minted = 0;
    for (std::size_t i = 0; i < block_.transactions.size(); ++i) {
      const Transaction& tx = block_.transactions[i];
      if (!tx.is_coinbase()) continue;
      const core::Amount sum{sum_outputs(tx)};
      const u128 minted_with = core::saturating_add(minted, sum.value);
      if (sum > reward || minted_with > reward.value) {
        if (mode_ == Mode::kCommit) {
          return core::fail(core::CoreError::invalid_block(fmt::format(
              "coinbase over-mint {} > max reward {} at height {}", sum, reward, height_)));
        }
        state_log()->warn("Replay height {}: skipping over-minted coinbase (mint {} > max {})",
                          height_, sum, reward);
        skipped_coinbase_[i] = true;
        continue;
      }
      minted = minted_with;
      if (!canonical) canonical = is_canonical_reward_split(block_);
      if (!*canonical) {
        if (mode_ == Mode::kCommit) {
          return core::fail(core::CoreError::invalid_block(fmt::format(
              "coinbase at height {} does not match the canonical reward split", height_)));
        }
        state_log()->warn("Replay height {}: skipping coinbase with invalid reward split", height_);
        skipped_coinbase_[i] = true;
      }
    }
    return {};
  }

  // With `keep_bytes`, the transactions' encodings stay for transaction_bytes().
  // The facts are worked out on the other cores ahead of the transactions' application, which
  // takes each one's as soon as it is in: a fact depends on its transaction alone, so which
  // thread works it out, and when, changes nothing the pass does.
  // `encoded`, where given, runs once every transaction's facts are in, on whichever thread
  // finished them, with transaction_bytes() whole; it is done before this returns.
  void first_pass(bool keep_bytes = false, std::function<void()> encoded = {}) {
    const std::size_t count = block_.transactions.size();
    facts_.assign(count, TxFacts{});
    if (keep_bytes) transaction_bytes_.assign(count, core::Bytes());
    const DroppedSet* proof_failed =
        recorded_proof_failures_ ? &*recorded_proof_failures_ : nullptr;
    std::vector<core::Bytes>* encodings = keep_bytes ? &transaction_bytes_ : nullptr;
    // A proof costs far more than an id, so a few transactions already fill a thread.
    detail::WorkAhead ahead(
        count, kMinProofsPerThread,
        [this, proof_failed, encodings](std::size_t begin, std::size_t end) {
          work_out_facts(block_, proof_failed, encodings, facts_, begin, end);
        },
        std::move(encoded));
    for (std::size_t i = 0; i < count; ++i) {
      ahead.await(i);
      apply_one(i);
    }
  }

  std::span<const core::Bytes> transaction_bytes() const { return transaction_bytes_; }

  // The positions, among the kinds that need a sender proof, whose proof did not hold.
  DroppedSet proof_failures() const {
    DroppedSet failed;
    for (std::size_t i = 0; i < facts_.size(); ++i) {
      if (is_ordinary_kind(block_.transactions[i].tx_type) && !facts_[i].sender_proof_holds) {
        failed.insert(failed.end(), i);
      }
    }
    return failed;
  }

  // Runs the contracts of the transactions the first pass kept; gives the gas they burned.
  core::Amount second_pass() {
    u128 burned = 0;
    for (std::size_t i = 0; i < block_.transactions.size(); ++i) {
      const Transaction& tx = block_.transactions[i];
      if (!is_contract_run_kind(tx.tx_type)) continue;
      // Every block with a contract transaction keeps contract priors, a dropped one's included,
      // so that whoever undoes it can tell its priors are whole.
      detail::begin_contract_priors(state_);
      if (dropped_.contains(i)) {
        contract_runs_.push_back(ContractRunResult{i, RunOutcome::not_applied, {}});
        continue;
      }
      ContractTxResult result =
          execute_contract_transactions(state_, tx, block_, block_.header.proposer);
      burned = core::saturating_add(burned, result.burned.value);
      contract_runs_.push_back(ContractRunResult{i, result.outcome, std::move(result.message)});
    }
    return core::Amount{burned};
  }

  void finish() {
    state_.height = height_;
    const core::Hash block_hash = block_.header.hash();
    detail::journal_block_height(state_, block_hash);
    state_.block_heights[block_hash] = height_;
    if (!block_.zelvance_proofs.empty()) {
      state_hash_update(state_, zelvance_leaf_key(height_),
                        core::encode_zelvance_proof_list(block_.zelvance_proofs));
    }
    // Without a leaf of its own the state keeps the root it has: zero from genesis, the anchor's
    // on a node that imported a snapshot (whose leaf the snapshot does not carry), so that it
    // holds the root of a node that applied every block below the anchor.
    if (state_.zelvance_accumulator) state_.state_root = state_.zelvance_accumulator->digest;
    // Every change of the block is made, so the index by owner may take in a long queue here.
    if (state_.outputs_by_owner.queue_full()) state_.outputs_by_owner.take_in(state_.utxos);
  }

  DroppedSet take_dropped() { return std::move(dropped_); }
  ContractRuns take_contract_runs() { return std::move(contract_runs_); }
  const DroppedSet& forfeit_refused() const { return forfeit_refused_; }
  const DroppedSet& voucher_refused() const { return voucher_refused_; }

 private:
  template <class... Args>
  void warn(const Wording& wording, const Args&... args) {
    const std::string_view text = mode_ == Mode::kCommit ? wording.commit : wording.replay;
    state_log()->warn(fmt::runtime(text), height_, args...);
  }

  void drop(std::size_t position) { dropped_.insert(position); }

  // Applied transactions without inputs are remembered so that the same one cannot apply
  // twice; one with inputs cannot anyway, its inputs being spent.
  void remember(const Transaction& tx, const core::Hash& id) {
    if (!tx.inputs.empty()) return;
    detail::journal_seen_tx(state_, id);
    state_.seen_txs.insert(id);
  }

  // The four app-miner kinds are refused once applied and remembered when applied, by a replay
  // exactly as by the commit: a replay that skipped the test would count a repeated request
  // twice. Their own outputs are never created; what they pay is their payload's to decide.
  bool already_applied(const core::Hash& id) const { return state_.seen_txs.contains(id); }
  void close_system_tx(const Transaction& tx, const core::Hash& id) { remember(tx, id); }

  // Outputs are keyed by the id of the transaction that made them. A transaction whose id already
  // has outputs (a coinbase copied from an earlier block, whose split binds it to no height) would
  // write over them and mint nothing, and its undo would delete coins another block created; so
  // every kind that creates outputs is refused then, by the commit and the replay alike.
  // Otherwise gives the place of the id's outputs in the map, for add_own_outputs.
  std::optional<UtxoMap::iterator> place_unless_outputs_exist(std::size_t index,
                                                              const core::Hash& id) {
    auto it = state_.utxos.lower_bound(OutPoint{id, 0});
    if (!state_.outputs_exist(id, it)) return it;
    warn(kOutputsExist, short_id(id));
    drop(index);
    return std::nullopt;
  }
  // The outputs of a coinbase or a dividend, whose id is kept once they are spent and gone.
  void add_minted_outputs(const core::Hash& id, const Transaction& tx, UtxoMap::iterator place) {
    if (tx.outputs.empty()) return;
    detail::note_minted_outputs(state_, id);
    add_own_outputs(state_, id, tx, place);
  }
  bool refuse_if_outputs_exist(std::size_t index, const core::Hash& id) {
    return !place_unless_outputs_exist(index, id);
  }

  void apply_one(std::size_t index) {
    using T = TransactionType;
    const Transaction& tx = block_.transactions[index];
    const core::Hash& id = facts_[index].id;
    const T& kind = tx.tx_type;

    if (tx.is_coinbase()) {
      if (skipped_coinbase_[index]) return drop(index);
      const auto place = place_unless_outputs_exist(index, id);
      if (!place) return;
      add_minted_outputs(id, tx, *place);
    } else if (const auto* dividend = kind.get_if<T::DividendDistribution>()) {
      if (!check_dividend_tx(state_, tx, height_)) {
        warn(kBadDividend);
        return drop(index);
      }
      const auto place = place_unless_outputs_exist(index, id);
      if (!place) return;
      for (const auto& [hash, output_index, listed] : dividend->payload->vault_utxos) {
        detail::mark_output_spent(state_, hash, output_index);
      }
      // The place may have been one of the entries just spent, which have left the map.
      add_minted_outputs(id, tx, state_.utxos.lower_bound(OutPoint{id, 0}));
    } else if (const auto* unlock = kind.get_if<T::RewardUnlock>()) {
      if (is_reward_unlock_invalid(state_, *unlock->payload)) {
        warn(kBadRewardUnlock);
        return drop(index);
      }
      if (refuse_if_outputs_exist(index, id)) return;
      apply_reward_unlock(state_, tx);
      close_system_tx(tx, id);
    } else if (const auto* step = kind.get_if<T::StepUnlockRequest>()) {
      if (is_step_voucher_invalid(*step->payload)) {
        warn(kBadVoucher);
        return drop(index);
      }
      // The proof alone shows only that the key in the payload signed it; a voucher counts only
      // when that key is a validator's the registry holds at this height.
      const bool stranger = recorded_voucher_refusals_
                                ? recorded_voucher_refusals_->contains(index)
                                : !is_voucher_signer(state_.step_voucher_signers, *step->payload);
      if (stranger) {
        warn(kBadVoucher);
        voucher_refused_.insert(index);
        return drop(index);
      }
      if (already_applied(id)) return drop(index);
      if (step->payload->steps != 0) {
        add_pending_step_unlock(
            state_, step->payload->address,
            core::saturating_mul(step->payload->steps, core::kBaseUnitsPerCoin));
      }
      close_system_tx(tx, id);
    } else if (const auto* report = kind.get_if<T::ActivityReport>()) {
      if (is_activity_report_invalid(state_, *report->payload)) {
        warn(kBadReport);
        return drop(index);
      }
      if (already_applied(id)) return drop(index);
      apply_activity_report(state_, tx);
      close_system_tx(tx, id);
    } else if (const auto* activity_unlock = kind.get_if<T::ActivityUnlock>()) {
      const core::ActivityUnlockPayload& p = *activity_unlock->payload;
      if (is_activity_unlock_invalid(state_, p)) {
        warn(kBadActivityUnlock);
        return drop(index);
      }
      if (already_applied(id)) return drop(index);
      // The points were checked above; the daily cap may still refuse, and then nothing unlocks.
      detail::note_ledger_entry(state_, p.address);
      // An unlock that went through is marked, so that its undo gives back what it spent and the
      // undo of one the cap refused gives back nothing.
      if (state_.activity_ledger.unlock(p.address, p.amount, state_.locked_reward_totals(),
                                        p.day_index)) {
        detail::journal_report_credited(state_, id);
        state_.activity_report_credited[id] = 1;
      }
      close_system_tx(tx, id);
    } else {
      apply_ordinary(tx, index);
    }
  }

  void apply_ordinary(const Transaction& tx, std::size_t index) {
    using T = TransactionType;
    const core::Hash& id = facts_[index].id;
    // Each input's entry is looked up once; nothing below removes an entry before the last use.
    named_.clear();
    for (const auto& input : tx.inputs) {
      named_.push_back(state_.utxos.find(OutPoint{input.prev_tx_hash, input.output_index}));
    }
    for (const UtxoMap::iterator entry : named_) {
      // Under a governance or stake lock, or a locked reward: an unspent entry no payer may spend.
      if (entry != state_.utxos.end() && !entry->second.spent &&
          output_locked_at(entry->second.lock_data, height_)) {
        warn(kFrozenInput, short_id(id));
        return drop(index);
      }
    }
    const bool unpaid = recorded_forfeit_refusals_ ? recorded_forfeit_refusals_->contains(index)
                                                   : has_unpaid_forfeit(state_, tx);
    if (unpaid) {
      warn(kUnpaidForfeit, short_id(id));
      forfeit_refused_.insert(index);
      return drop(index);
    }
    if (is_tx_rejected(state_, tx, id, facts_[index].sender_proof_holds, named_)) {
      if (mode_ == Mode::kReplay) {
        state_log()->debug("Replay height {}: skipping tx {} (invalid economics)", height_,
                           short_id(id));
      }
      return drop(index);
    }
    const auto place = place_unless_outputs_exist(index, id);
    if (!place) return;
    if (is_contract_run_kind(tx.tx_type)) {
      if (!can_prepay_gas(tx, id)) return drop(index);
    } else if (spends_reserved_gas(tx)) {
      warn(kSpendsReservedGas, short_id(id));
      return drop(index);
    }

    // Summed before the entries leave the map; an input named twice counts twice, as it always
    // has, and its entry leaves once.
    const u128 named_total = sum_named_entries();
    taken_.clear();
    for (const UtxoMap::iterator entry : named_) {
      if (entry != state_.utxos.end()) taken_.push_back(&entry->second);
    }
    std::sort(taken_.begin(), taken_.end());
    const bool named_twice = std::adjacent_find(taken_.begin(), taken_.end()) != taken_.end();
    for (std::size_t i = 0; i < named_.size(); ++i) {
      const UtxoMap::iterator entry = named_[i];
      if (entry == state_.utxos.end()) continue;
      if (named_twice && std::find(named_.begin(), named_.begin() + static_cast<std::ptrdiff_t>(i),
                                   entry) != named_.begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      detail::mark_output_spent(state_, entry);
    }
    // The place may have been one of the entries just spent, which have left the map; spending
    // moves no other entry, so otherwise it is still the place.
    const bool place_spent = std::find(named_.begin(), named_.end(), *place) != named_.end();
    const UtxoMap::iterator own_place =
        place_spent ? state_.utxos.lower_bound(OutPoint{id, 0}) : *place;
    add_own_outputs(state_, id, tx, own_place);
    const u128 input_total = core::saturating_add(named_total, sum_own_named_outputs(tx, id));
    const u128 output_total = sum_outputs(tx);
    if (input_total > output_total) {
      // The fee goes to the treasury as the next output of the same transaction.
      detail::add_output_utxo_before(
          state_, own_place, id, static_cast<std::uint32_t>(tx.outputs.size()),
          core::TxOutput{detail::treasury(), core::Amount{input_total - output_total}, {}});
    }

    if (tx.sender) {
      if (tx.tx_type.is<T::GovernanceVote>()) {
        record_action(*tx.sender, core::ActivityKind::Vote, id);
      } else if (const auto* stake = tx.tx_type.get_if<T::Stake>();
                 stake != nullptr && stake->payload.amount.value >= kStakeActionMinimum) {
        record_action(*tx.sender, core::ActivityKind::Stake, id);
      } else if (tx.tx_type.is<T::Transfer>()) {
        record_action(*tx.sender, core::ActivityKind::TransferOut, id);
      }
    }
    remember(tx, id);
  }

  // record_activity_action, skipped for the actions whose day's cap this pass already saw
  // reached: nothing in a block's first pass lowers a count, so those would change nothing, and
  // a block of many transfers from few senders reaches their caps early.
  void record_action(const core::Address& sender, core::ActivityKind kind, const core::Hash& id) {
    core::ActivityActionKey key{sender, day_, static_cast<std::uint8_t>(kind)};
    if (capped_actions_.contains(key)) return;
    if (record_activity_action(state_, sender, kind, day_, id))
      capped_actions_.insert(std::move(key));
  }

  // sum_named_inputs over the entries looked up for the transaction's inputs, taken while they
  // are all still in the map.
  u128 sum_named_entries() const {
    u128 total = 0;
    for (const UtxoMap::iterator entry : named_) {
      if (entry != state_.utxos.end())
        total = core::saturating_add(total, entry->second.amount.value);
    }
    return total;
  }
  // What the inputs that named nothing at the look-up name once the transaction's own outputs are
  // added: only an input naming one of those names an entry that was not there before. (A sum
  // that saturates gives the same total whatever order its parts come in.)
  u128 sum_own_named_outputs(const Transaction& tx, const core::Hash& id) const {
    u128 total = 0;
    for (std::size_t i = 0; i < named_.size(); ++i) {
      if (named_[i] != state_.utxos.end() || tx.inputs[i].prev_tx_hash != id) continue;
      const auto entry = state_.utxos.find(OutPoint{id, tx.inputs[i].output_index});
      if (entry != state_.utxos.end())
        total = core::saturating_add(total, entry->second.amount.value);
    }
    return total;
  }

  // Whether the sender can pay the most gas the run may cost from what it can spend once this
  // transaction's own inputs are gone and its change is back, over what earlier contract
  // transactions of the block already hold for theirs. The prepayment is then held back until
  // the second pass settles it. Locks are judged at the height the settlement judges them, the
  // parent's: a lock ending at the block's own height still binds the settlement.
  bool can_prepay_gas(const Transaction& tx, const core::Hash& id) {
    const u128 prepay = core::saturating_mul(tx.gas_limit, tx.gas_price);
    if (prepay == 0) return true;
    if (!tx.sender) return false;
    const u128 held = reserved_gas(*tx.sender);
    const u128 input_total = sum_named_inputs(state_, tx);
    u128 back_to_sender = 0;
    for (const auto& output : tx.outputs) {
      if (output.recipient == *tx.sender) {
        back_to_sender = core::saturating_add(back_to_sender, output.amount.value);
      }
    }
    const u128 spendable = spendable_balance(state_, *tx.sender, state_.height);
    const u128 post_value =
        core::saturating_add(spendable > input_total ? spendable - input_total : 0, back_to_sender);
    const u128 free = post_value > held ? post_value - held : 0;
    if (free >= prepay) {
      reserved_gas_[*tx.sender] = core::saturating_add(held, prepay);
      return true;
    }
    warn(kCannotPrepay, short_id(id), core::u128_to_decimal(prepay), core::u128_to_decimal(free));
    return false;
  }

  u128 reserved_gas(const core::Address& sender) const {
    auto it = reserved_gas_.find(sender);
    return it == reserved_gas_.end() ? 0 : it->second;
  }

  // Whether a transaction of a sender whose coins the block holds for gas would leave less
  // spendable than is held: the settlement would then find nothing to draw on.
  bool spends_reserved_gas(const Transaction& tx) const {
    if (!tx.sender) return false;
    const u128 held = reserved_gas(*tx.sender);
    if (held == 0) return false;
    const std::uint64_t at = state_.height;
    u128 spent = 0;
    for (const auto& input : tx.inputs) {
      auto it = state_.utxos.find(OutPoint{input.prev_tx_hash, input.output_index});
      if (it == state_.utxos.end()) continue;
      const core::UtxoEntry& entry = it->second;
      if (entry.recipient != *tx.sender || entry.is_shielded ||
          output_locked_at(entry.lock_data, at))
        continue;
      spent = core::saturating_add(spent, entry.amount.value);
    }
    u128 back = 0;
    for (const auto& output : tx.outputs) {
      if (output.recipient != *tx.sender || output_locked_at(output.lock_data, at)) continue;
      back = core::saturating_add(back, output.amount.value);
    }
    const u128 spendable = spendable_balance(state_, *tx.sender, at);
    const u128 after = core::saturating_add(spendable > spent ? spendable - spent : 0, back);
    return after < held;
  }

  ChainState& state_;
  const core::Block& block_;
  const Mode mode_;
  const std::uint64_t height_;
  const std::uint64_t day_;
  std::vector<TxFacts> facts_;
  std::vector<core::Bytes> transaction_bytes_;
  std::vector<UtxoMap::iterator> named_;  // the entries the inputs of the transaction at hand name
  std::vector<const core::UtxoEntry*> taken_;  // those of them found, by address
  std::vector<bool> skipped_coinbase_;
  DroppedSet dropped_;
  std::optional<DroppedSet> recorded_forfeit_refusals_;
  std::optional<DroppedSet> recorded_proof_failures_;
  std::optional<DroppedSet> recorded_voucher_refusals_;
  std::map<core::Address, u128> reserved_gas_;        // prepayments held for the second pass
  std::set<core::ActivityActionKey> capped_actions_;  // reached their day's cap in this pass
  DroppedSet forfeit_refused_;
  DroppedSet voucher_refused_;
  ContractRuns contract_runs_;  // filled by the second pass
};

// Below this many transactions the index by owner is left to take in a block's changes when
// next asked: a thread costs more than that for a few.
constexpr std::size_t kMinTransactionsForWorkBeside = 256;

// Room for a commit's batch: the block, and about what the state rows of a block of that many
// transactions take (an activity entry or two for each), so that the batch grows at most once.
std::size_t batch_room(const core::Block& block, std::size_t block_size) {
  constexpr std::size_t kStateRowsBytes = std::size_t{64} * 1024;
  constexpr std::size_t kRowBytesPerTransaction = 128;
  return block_size + kStateRowsBytes + kRowBytesPerTransaction * block.transactions.size();
}

}  // namespace

core::Bytes zelvance_leaf_key(std::uint64_t height) {
  const std::string key = fmt::format("zelvance/{}", height);
  return core::Bytes(key.begin(), key.end());
}

void state_hash_update(ChainState& state, core::ByteSpan key, core::ByteSpan value) {
  StateLeaf leaf;
  leaf.key.assign(key.begin(), key.end());
  leaf.value.assign(value.begin(), value.end());
  leaf.digest = core::sha256(core::encode_byte_pair(key, value));
  state.zelvance_accumulator = std::move(leaf);
}

Result<BlockCommitOutcome> ChainState::apply_block(const core::Block& block,
                                                   const BesideWrites& beside) {
  BlockPass pass(*this, block, Mode::kCommit);
  if (auto settled = pass.settle_coinbases(); !settled) return core::fail(settled.error());
  // From here the passes change the state in place; a state the store did not take must not
  // outlive the call, or the next commit would build on a block that was never stored. Without
  // storage there is no write to fail, only the ledgers beside the state may refuse.
  std::optional<detail::StateJournal> journal;
  const std::size_t touching = outputs_touched(block);
  output_changes.reserve(touching);
  outputs_by_owner.reserve_changes(touching);
  if (storage || beside) {
    journal.emplace(*this);
    journal->reserve_outputs(touching);
  }
  auto failed = [&journal](const CoreError& error) {
    if (journal) journal->roll_back();
    return core::fail(error);
  };
  const bool work_beside = block.transactions.size() >= kMinTransactionsForWorkBeside;
  detail::PriorsRecorder priors(*this, block.header.height, !block.zelvance_proofs.empty());
  // The transactions are encoded for their ids; the block's bytes are made of those encodings.
  // The block goes into the batch, a copy of its bytes, as soon as its transactions are encoded:
  // beside the rest of the pass where other threads encoded them, as it reads nothing the pass
  // changes.
  std::optional<WriteBatch> batch_with_block;
  std::function<void()> put_block;
  if (storage) {
    auto blocks = storage->lookup_tree(kBlocksTree);
    if (!blocks) return failed(blocks.error());
    put_block = [&batch_with_block, &block, &pass, blocks = *blocks] {
      const detail::BlockBytes block_bytes(block, pass.transaction_bytes());
      batch_with_block.emplace(batch_room(block, block_bytes.size()));
      batch_with_block->put_parts(blocks, height_key(block.header.height), block_bytes.parts());
    };
  }
  pass.first_pass(storage.has_value(), std::move(put_block));
  const core::Amount gas_burned = pass.second_pass();
  pass.finish();
  priors.keep();

  // The block is stored only together with the state it led to, so a store never holds a
  // block that was refused, nor a state without its block.
  WriteBatch batch = batch_with_block ? std::move(*batch_with_block) : WriteBatch(0);
  if (storage) {
    detail::add_admission_record(*this, batch, block, pass.forfeit_refused(), pass.proof_failures(),
                                 pass.voucher_refused());
  }
  BlockCommitOutcome outcome{state_root,
                             gas_burned,
                             block.header.height,
                             pass.take_dropped(),
                             pass.forfeit_refused(),
                             pass.proof_failures(),
                             pass.voucher_refused(),
                             pass.take_contract_runs()};
  if (beside) {
    if (auto added = beside(*this, outcome, batch); !added) return failed(added.error());
  }
  const detail::ActivityPriors* touched = journal ? &journal->activity() : nullptr;
  // Without a store nothing takes the entries the journal noted: a store the state is given later
  // must be written whole. Inside another journal, that one notes them for its own write.
  if (!storage && journal && !journal->nested() && journal->touched_contracts())
    contracts_dirty = true;
  Result<void> persisted;
  {
    // The index by owner is kept in memory only: it takes in the block's changes while the store
    // writes, which reads nothing of it, rather than on the first question after the commit.
    // Should the write fail, the journal's roll-back queues its changes once this is done.
    std::optional<detail::BesideTask> indexing;
    if (storage && work_beside && outputs_by_owner.built()) {
      indexing.emplace([this] { outputs_by_owner.take_in(utxos); });
    }
    persisted =
        detail::persist_chain_state_changes(*this, std::move(batch), touched, commit_durability);
  }
  if (!persisted) return failed(persisted.error());
  return outcome;
}

namespace detail {

ReplayedBlock replay_stored_block(ChainState& state, const core::Block& block,
                                  const AdmissionRecord* verdicts) {
  BlockPass pass(state, block, Mode::kReplay, verdicts);
  (void)pass.settle_coinbases();  // a replay skips what a commit refuses, and never fails
  detail::PriorsRecorder priors(state, block.header.height, !block.zelvance_proofs.empty());
  pass.first_pass();
  const core::Amount gas_burned = pass.second_pass();
  pass.finish();
  priors.keep();
  ReplayedBlock replayed;
  replayed.gas_burned = gas_burned;
  replayed.forfeit_refused = pass.forfeit_refused();
  replayed.proof_failed = pass.proof_failures();
  replayed.voucher_refused = pass.voucher_refused();
  replayed.dropped = pass.take_dropped();
  replayed.contract_runs = pass.take_contract_runs();
  return replayed;
}

}  // namespace detail

DroppedSet ChainState::replay_block(const core::Block& block) {
  return detail::replay_stored_block(*this, block).dropped;
}

BlockCommitOutcome ChainState::replay_block_outcome(const core::Block& block) {
  detail::ReplayedBlock replayed = detail::replay_stored_block(*this, block);
  return BlockCommitOutcome{state_root,
                            replayed.gas_burned,
                            block.header.height,
                            std::move(replayed.dropped),
                            std::move(replayed.forfeit_refused),
                            std::move(replayed.proof_failed),
                            std::move(replayed.voucher_refused),
                            std::move(replayed.contract_runs)};
}

}  // namespace orvane::storage
