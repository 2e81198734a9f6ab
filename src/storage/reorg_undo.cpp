#include "storage/reorg_undo.h"

#include <algorithm>
#include <optional>

#include "core/records/transaction.h"
#include "core/rules/activity_ledger.h"
#include "core/rules/activity_points.h"
#include "core/rules/lock_data.h"
#include "storage/detail/activity_entries.h"
#include "storage/detail/activity_rules.h"
#include "storage/detail/admission_record.h"
#include "storage/detail/block_apply.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/contract_changes.h"
#include "storage/detail/spent_outputs.h"
#include "storage/block_reads.h"
#include "storage/outputs.h"
#include "storage/log.h"
#include "storage/persistence.h"
#include "storage/detail/state_journal.h"
#include "storage/detail/system_tx.h"

namespace orvane::storage {

namespace {

using core::TransactionType;

void remove_outputs(ChainState& state, const core::Hash& tx_hash, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto it = state.utxos.find(OutPoint{tx_hash, static_cast<std::uint32_t>(i)});
    if (it == state.utxos.end()) continue;
    detail::journal_output(state, it->first, &it->second);
    state.utxos.erase(it);
  }
}

// Takes the entry under the key out of the map, telling the journal first (`journal` is one of
// the journal_* hooks for that map).
template <class Map, class Journal>
std::optional<typename Map::mapped_type> take(ChainState& state, Map& map,
                                              const typename Map::key_type& key, Journal journal) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  journal(state, key);
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}

// Takes back `count` actions of `kind` credited to `address` on `day`, with their points.
void take_back_actions(ChainState& state, const core::Address& address, core::ActivityKind kind,
                       std::uint64_t day, std::uint64_t count) {
  if (count != 0) {
    const core::u128 points = core::activity_points(kind, count);
    if (points != 0) {
      detail::journal_ledger_entry(state, address);
      state.activity_ledger.take_back_credit(address, points);
    }
  }
  const core::ActivityActionKey key{address, day, static_cast<std::uint8_t>(kind)};
  auto it = state.activity_action_counts.find(key);
  if (it == state.activity_action_counts.end()) return;
  detail::journal_action_count(state, key);
  it->second = it->second > count ? it->second - count : 0;
}

void undo_dividend(ChainState& state, const core::Transaction& t, const core::Hash& h,
                   const core::DividendPayload& p) {
  remove_outputs(state, h, t.outputs.size());
  detail::forget_minted_outputs(state, h);
  // The vault outputs the dividend spent come back as they were; the amounts the payload lists
  // are the payer's word, not what the chain held.
  for (const auto& [tx_hash, index, listed] : p.vault_utxos) {
    auto it = state.utxos.find(OutPoint{tx_hash, index});
    if (it == state.utxos.end() || !it->second.spent) continue;
    detail::journal_spent_flag(state, it, it->second.recipient);
    it->second.spent = false;
  }
}

void undo_reward_unlock(ChainState& state, const core::Hash& h,
                        const core::RewardUnlockPayload& p) {
  remove_outputs(state, h, reward_unlock_outputs(p).size());
  const core::Bytes locked(core::ORVANE_LOCKED_REWARD.begin(), core::ORVANE_LOCKED_REWARD.end());
  for (const auto& [tx_hash, index, amount] : p.spent) {
    core::TxOutput output;
    output.recipient = p.address;
    output.amount = core::Amount{amount};
    output.lock_data = locked;
    add_output_utxo(state, tx_hash, index, output);
  }
  // Without a record (after a restart: the deductions are not persisted) the whole amount is
  // given back.
  const core::u128 taken =
      take(state, state.reward_unlock_deductions, h, detail::journal_reward_unlock_deduction)
          .value_or(p.amount);
  add_pending_step_unlock(state, p.address, taken);
}

void undo_step_unlock(ChainState& state, const core::StepUnlockRequestPayload& p) {
  if (p.steps == 0) return;
  const core::u128 amount = core::saturating_mul(p.steps, core::kBaseUnitsPerCoin);
  auto it = state.pending_step_unlocks.find(p.address);
  if (it == state.pending_step_unlocks.end()) return;
  detail::journal_pending_step_unlock(state, p.address);
  if (it->second > amount) {
    it->second -= amount;
  } else {
    state.pending_step_unlocks.erase(it);
  }
}

void undo_activity_report(ChainState& state, const core::Hash& h,
                          const core::ActivityReportPayload& p) {
  const std::uint64_t credited =
      take(state, state.activity_report_credited, h, detail::journal_report_credited).value_or(0);
  if (p.kind == core::ActivityKind::Step || p.kind == core::ActivityKind::Invite) {
    if (auto guard = take(state, state.applied_step_keys, h, detail::journal_applied_step_key)) {
      detail::journal_step_device_day(state, *guard);
      state.step_device_day.erase(*guard);
    }
  }
  // A device is taken only by the invite that credited it, so it is free again without it: kept
  // taken, the same invite on the branch that wins would be refused here and credited elsewhere.
  if (auto device =
          take(state, state.applied_invite_devices, h, detail::journal_applied_invite_device)) {
    detail::journal_invite_device(state, *device);
    state.invite_devices.erase(*device);
  }
  take_back_actions(state, p.address, p.kind, p.day_index, credited);
}

void undo_activity_unlock(ChainState& state, const core::Hash& h,
                          const core::ActivityUnlockPayload& p) {
  // Only an unlock the daily cap let through spent points, and block application marked it.
  if (!take(state, state.activity_report_credited, h, detail::journal_report_credited)) return;
  const std::uint64_t holders = state.locked_reward_totals();
  detail::journal_ledger_entry(state, p.address);
  state.activity_ledger.refund_points(p.address, core::activity_unlock_cost(p.amount, holders));
}

// The action an ordinary transaction recorded for its sender, if its kind records one.
std::optional<core::ActivityKind> recorded_action(const core::Transaction& t) {
  if (t.tx_type.is<TransactionType::Transfer>()) return core::ActivityKind::TransferOut;
  if (t.tx_type.is<TransactionType::GovernanceVote>()) return core::ActivityKind::Vote;
  if (const auto* stake = t.tx_type.get_if<TransactionType::Stake>();
      stake && stake->payload.amount.value >= kStakeActionMinimum) {
    return core::ActivityKind::Stake;
  }
  return std::nullopt;
}

void undo_ordinary(ChainState& state, const core::Transaction& t, const core::Hash& h,
                   std::uint64_t day) {
  // One more than the outputs: the treasury's fee output follows them.
  remove_outputs(state, h, std::uint64_t{t.outputs.size()} + 1);
  for (const core::TxInput& input : t.inputs) {
    auto it = state.utxos.find(OutPoint{input.prev_tx_hash, input.output_index});
    if (it == state.utxos.end() || !it->second.spent) continue;
    detail::journal_spent_flag(state, it, it->second.recipient);
    it->second.spent = false;
  }
  const std::optional<core::ActivityKind> kind = recorded_action(t);
  if (!kind || !t.sender) return;
  const std::optional<std::uint64_t> credited =
      take(state, state.activity_report_credited, h, detail::journal_report_credited);
  if (credited && *credited != 0) take_back_actions(state, *t.sender, *kind, day, *credited);
}

// Block application remembers the transactions without inputs it applies, those it mints or pays
// out aside.
bool was_remembered(const core::Transaction& t) {
  return t.inputs.empty() && !t.is_coinbase() &&
         !t.tx_type.is<TransactionType::DividendDistribution>();
}

void undo_transaction(ChainState& state, const core::Transaction& t, const core::Hash& h,
                      std::uint64_t day) {
  if (t.is_coinbase()) {
    remove_outputs(state, h, t.outputs.size());
    detail::forget_minted_outputs(state, h);
  } else if (const auto* dividend = t.tx_type.get_if<TransactionType::DividendDistribution>()) {
    undo_dividend(state, t, h, *dividend->payload);
  } else if (const auto* unlock = t.tx_type.get_if<TransactionType::RewardUnlock>()) {
    undo_reward_unlock(state, h, *unlock->payload);
  } else if (const auto* steps = t.tx_type.get_if<TransactionType::StepUnlockRequest>()) {
    undo_step_unlock(state, *steps->payload);
  } else if (const auto* report = t.tx_type.get_if<TransactionType::ActivityReport>()) {
    undo_activity_report(state, h, *report->payload);
  } else if (const auto* activity_unlock = t.tx_type.get_if<TransactionType::ActivityUnlock>()) {
    undo_activity_unlock(state, h, *activity_unlock->payload);
  } else {
    undo_ordinary(state, t, h, day);
  }
}

}  // namespace

void undo_block(ChainState& state, const core::Block& block, const DroppedSet& dropped) {
  const std::uint64_t h = block.header.height;
  const std::uint64_t day = day_index(h);
  const auto priors = state.block_priors.find(h);
  const BlockPriors* kept = priors != state.block_priors.end() ? &priors->second : nullptr;
  const bool runs_restored = kept != nullptr && kept->contract.has_value();
  // The contract runs came after every other transaction of the block, so they go back first:
  // the outputs their transfers took are back where the rules below look for them.
  if (runs_restored) detail::restore_contract_priors(state, *kept->contract);
  // Every output the block spent is back before its transactions are undone, the way it stood
  // before the block; a transaction that made one of them takes it out again below. (Entries an
  // earlier state image kept with `spent` set get their flag cleared by the undo of their
  // spender instead.)
  if (kept != nullptr) {
    if (kept->spent_outputs_stored) {
      state_log()->error(
          "Undo of block {}: the outputs it spent are in the store, not brought back; they stay "
          "spent",
          h);
    }
    detail::put_back_spent_outputs(state, *kept);
  }
  for (std::size_t position = block.transactions.size(); position-- > 0;) {
    // A dropped double spend names outputs an earlier block spent; a dropped repeat shares its id,
    // and so its outputs and credits, with the earlier application.
    if (dropped.contains(position)) continue;
    const core::Transaction& tx = block.transactions[position];
    const core::Hash id = tx.hash();
    undo_transaction(state, tx, id, day);
    // Forgotten, so that the branch that wins may carry it again, as a node that never saw this
    // block would let it. It was not there before: what is remembered is refused a second time.
    if (was_remembered(tx)) {
      detail::journal_seen_tx(state, id);
      state.seen_txs.erase(id);
    }
  }

  detail::forget_block_spends(state, h);
  state.height = h > 0 ? h - 1 : 0;
  const core::Hash block_hash = block.header.hash();
  if (auto it = state.block_heights.find(block_hash);
      it != state.block_heights.end() && it->second == h) {
    detail::journal_block_height(state, block_hash);
    state.block_heights.erase(block_hash);
  }
  if (kept != nullptr) {
    // What the rules above cannot take back exactly, as it stood before the block.
    detail::restore_priors(state, *kept, !block.zelvance_proofs.empty());
    detail::forget_block_priors(state, h);
  } else {
    state.state_root =
        state.zelvance_accumulator ? state.zelvance_accumulator->digest : core::Hash{};
  }
  if (!runs_restored) detail::take_back_burn_records_from(state, h);
  if (state.outputs_by_owner.queue_full()) state.outputs_by_owner.take_in(state.utxos);
}

Result<void> revert_block(ChainState& state, const core::Block& block, const DroppedSet& dropped) {
  detail::StateJournal journal(state);
  const std::uint64_t h = block.header.height;
  if (state.storage) {
    if (auto brought = detail::bring_back_spent_outputs(state, *state.storage, h); !brought) {
      journal.roll_back();
      return brought;
    }
  }
  undo_block(state, block, dropped);

  WriteBatch batch;
  if (state.storage) {
    // Left stored, the block would be replayed on top of the persisted undo at the next start.
    if (auto blocks = state.storage->lookup_tree(kBlocksTree)) batch.remove(*blocks, height_key(h));
    detail::add_admission_record_removal(state, batch, h);
  }
  auto persisted =
      detail::persist_chain_state_changes(state, std::move(batch), &journal.activity());
  if (!persisted) journal.roll_back();
  return persisted;
}

}  // namespace orvane::storage
