/*
 * Sorts a transaction by kind and runs that kind's checks against the state without changing it,
 * stopping at the first that fails. Four system kinds have a payload check followed by a test for
 * an earlier application, and pass with a fee of 0. The rest go through check_ordinary, which
 * works out the fee last. Amount sums saturate, so an overflow stays at the maximum instead of
 * wrapping to a small number.
 */
#include "storage/pending_check.h"

#include "storage/admission.h"
#include "storage/detail/system_tx.h"
#include "storage/outputs.h"

namespace orvane::storage {

namespace {

using core::TransactionType;
using core::u128;

bool is_contract_run_kind(const TransactionType& kind) {
  return kind.is<TransactionType::ContractDeployment>() ||
         kind.is<TransactionType::ContractExecution>() ||
         kind.is<TransactionType::ContractUpgrade>();
}

bool has_outputs(const ChainState& state, const core::Hash& id) {
  // Index 0 is the lowest, so lower_bound lands on the id's first output in the map, even where
  // output 0 itself is gone.
  return state.outputs_exist(id, state.utxos.lower_bound(OutPoint{id, 0}));
}

u128 named_input_total(const ChainState& state, const core::Transaction& tx) {
  u128 total = 0;
  for (const auto& input : tx.inputs) {
    auto it = state.utxos.find(OutPoint{input.prev_tx_hash, input.output_index});
    // An input without an entry counts as zero and the spent flag is not read; check_ordinary
    // calls is_tx_rejected before it takes this sum.
    if (it != state.utxos.end()) total = core::saturating_add(total, it->second.amount.value);
  }
  return total;
}

u128 output_total(const core::Transaction& tx) {
  u128 total = 0;
  for (const auto& output : tx.outputs) total = core::saturating_add(total, output.amount.value);
  return total;
}

// The prepayment test of a contract transaction alone in its block: what the sender can spend
// once this transaction's inputs are gone and its change is back must cover the most gas the
// run may cost. Earlier contract transactions of the same block may still hold the sender's
// coins; that only the block itself can tell.
bool can_prepay_gas(const ChainState& state, const core::Transaction& tx, u128 input_total) {
  const u128 prepay = core::saturating_mul(tx.gas_limit, tx.gas_price);
  // A zero gas limit or price leaves nothing to prepay, so not even a sender is needed.
  if (prepay == 0) return true;
  if (!tx.sender) return false;
  u128 back_to_sender = 0;
  for (const auto& output : tx.outputs) {
    if (output.recipient == *tx.sender) {
      back_to_sender = core::saturating_add(back_to_sender, output.amount.value);
    }
  }
  const u128 spendable = spendable_balance(state, *tx.sender, state.height);
  // With 100 spendable, inputs of 60 and 15 back to the sender, 55 is left, which covers a
  // prepayment of 50 but not of 60. The comparison keeps the unsigned subtraction from wrapping
  // when the inputs exceed the spendable balance.
  const u128 post_value =
      core::saturating_add(spendable > input_total ? spendable - input_total : 0, back_to_sender);
  return post_value >= prepay;
}

PendingCheck refused(PendingRefusal refusal) { return PendingCheck{refusal, 0}; }

PendingCheck check_ordinary(const ChainState& state, const core::Transaction& tx,
                            const core::Hash& tx_hash, bool sender_proof_holds) {
  const std::uint64_t next_height = state.height + 1;
  for (const auto& input : tx.inputs) {
    if (input_under_gov_lock(state, input, next_height) ||
        input_under_stake_lock(state, input, next_height) || input_is_locked_reward(state, input)) {
      return refused(PendingRefusal::Locked);
    }
  }
  // The first failing check names the refusal, so a transaction that is both locked and in forfeit
  // reports Locked.
  if (has_unpaid_forfeit(state, tx)) return refused(PendingRefusal::UnpaidForfeit);
  if (is_tx_rejected(state, tx, tx_hash, sender_proof_holds)) {
    return refused(PendingRefusal::Rejected);
  }
  if (has_outputs(state, tx_hash)) return refused(PendingRefusal::OutputsExist);
  const u128 inputs = named_input_total(state, tx);
  if (is_contract_run_kind(tx.tx_type) && !can_prepay_gas(state, tx, inputs)) {
    return refused(PendingRefusal::CannotPrepayGas);
  }
  const u128 outputs = output_total(tx);
  // Inputs of 50 and outputs of 47 give a fee of 3; outputs at or above the inputs give 0.
  return PendingCheck{PendingRefusal::None, inputs > outputs ? inputs - outputs : 0};
}

}  // namespace

std::string_view pending_refusal_name(PendingRefusal refusal) {
  switch (refusal) {
    case PendingRefusal::None: return "";
    case PendingRefusal::Rejected: return "rejected";
    case PendingRefusal::Locked: return "locked input";
    case PendingRefusal::UnpaidForfeit: return "unpaid forfeit";
    case PendingRefusal::InvalidPayload: return "invalid payload";
    case PendingRefusal::AlreadyApplied: return "already applied";
    case PendingRefusal::OutputsExist: return "outputs exist";
    case PendingRefusal::CannotPrepayGas: return "cannot prepay gas";
    case PendingRefusal::NotPending: return "not a pending kind";
  }
  return "unknown";
}

PendingCheck check_pending_transaction(const ChainState& state, const core::Transaction& tx,
                                       const core::Hash& tx_hash, bool sender_proof_holds,
                                       const std::set<core::Address>& voucher_signers) {
  using T = TransactionType;
  const T& kind = tx.tx_type;
  if (tx.is_coinbase() || kind.is<T::DividendDistribution>()) {
    return refused(PendingRefusal::NotPending);
  }
  if (const auto* unlock = kind.get_if<T::RewardUnlock>()) {
    if (is_reward_unlock_invalid(state, *unlock->payload))
      return refused(PendingRefusal::InvalidPayload);
    // An earlier application is looked for through outputs under the id, where the three kinds
    // below use seen_txs.
    if (has_outputs(state, tx_hash)) return refused(PendingRefusal::OutputsExist);
    return {};
  }
  if (const auto* step = kind.get_if<T::StepUnlockRequest>()) {
    // Two conditions share one refusal: the voucher's own validity, tested without the state, and
    // its signer's place in the caller's set.
    if (is_step_voucher_invalid(*step->payload) ||
        !is_voucher_signer(voucher_signers, *step->payload)) {
      return refused(PendingRefusal::InvalidPayload);
    }
    if (state.seen_txs.contains(tx_hash)) return refused(PendingRefusal::AlreadyApplied);
    return {};
  }
  if (const auto* report = kind.get_if<T::ActivityReport>()) {
    if (is_activity_report_invalid(state, *report->payload)) {
      return refused(PendingRefusal::InvalidPayload);
    }
    if (state.seen_txs.contains(tx_hash)) return refused(PendingRefusal::AlreadyApplied);
    return {};
  }
  if (const auto* activity_unlock = kind.get_if<T::ActivityUnlock>()) {
    if (is_activity_unlock_invalid(state, *activity_unlock->payload)) {
      return refused(PendingRefusal::InvalidPayload);
    }
    if (state.seen_txs.contains(tx_hash)) return refused(PendingRefusal::AlreadyApplied);
    return {};
  }
  // Any kind without a branch above lands here, including one added later.
  return check_ordinary(state, tx, tx_hash, sender_proof_holds);
}

}  // namespace orvane::storage
