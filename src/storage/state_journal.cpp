#include "storage/detail/state_journal.h"

#include <utility>

namespace orvane::storage::detail {

namespace {

// The parts that are not copied when a journal opens, moved out of a state (or into it) by a
// swap, which costs nothing whatever their size.
struct Uncopied {
  UtxoMap utxos;
  core::HashSet seen_txs;
  core::AddressAmountMap pending_step_unlocks;
  core::ActivityLedger activity_ledger;
  core::ActivityActionCounts activity_action_counts;
  core::HashU64Map activity_report_credited;
  StepDeviceDay step_device_day;
  core::AppliedStepKeys applied_step_keys;
  core::InviteDevices invite_devices;
  core::AppliedInviteDevices applied_invite_devices;
  AmountByTx reward_unlock_deductions;
  BlockHeightMap block_heights;
  ContractMap contracts;
  ContractStorageMap contract_storage;
  std::deque<core::ContractLog> contract_logs;
  std::deque<GasBurnRecord> gas_burn_records;
  AnchorBaseline anchor_baseline;

  void swap_with(ChainState& state) {
    utxos.swap(state.utxos);
    seen_txs.swap(state.seen_txs);
    pending_step_unlocks.swap(state.pending_step_unlocks);
    std::swap(activity_ledger, state.activity_ledger);
    activity_action_counts.swap(state.activity_action_counts);
    activity_report_credited.swap(state.activity_report_credited);
    step_device_day.swap(state.step_device_day);
    applied_step_keys.swap(state.applied_step_keys);
    invite_devices.swap(state.invite_devices);
    applied_invite_devices.swap(state.applied_invite_devices);
    reward_unlock_deductions.swap(state.reward_unlock_deductions);
    block_heights.swap(state.block_heights);
    contracts.swap(state.contracts);
    contract_storage.swap(state.contract_storage);
    contract_logs.swap(state.contract_logs);
    gas_burn_records.swap(state.gas_burn_records);
    std::swap(anchor_baseline, state.anchor_baseline);
  }
};

template <class Journal, class Map>
void save(Journal& journal, const Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  journal.emplace_back(key, it == map.end() ? std::nullopt : std::optional(it->second));
}

// Newest first, so that a key changed more than once ends with the value it had before the first.
template <class Map, class Journal>
void put_back(Map& map, Journal& journal) {
  for (auto change = journal.rbegin(); change != journal.rend(); ++change) {
    auto& [key, prior] = *change;
    if (prior) {
      map.insert_or_assign(key, std::move(*prior));
    } else {
      map.erase(key);
    }
  }
}

}  // namespace

StateJournal::StateJournal(ChainState& state, Scope scope) : state_(state) {
  Uncopied aside;
  aside.swap_with(state_);
  other_parts_ = state_.clone();
  aside.swap_with(state_);
  if (scope == Scope::kUndo) {
    activity_copies_ = ActivityCopies{state_.pending_step_unlocks,   state_.activity_ledger,
                                      state_.activity_action_counts, state_.activity_report_credited,
                                      state_.step_device_day,        state_.applied_step_keys,
                                      state_.invite_devices,         state_.applied_invite_devices,
                                      state_.reward_unlock_deductions};
  }
  state_.journal = this;
}

StateJournal::~StateJournal() {
  if (open_) state_.journal = nullptr;
}

void StateJournal::save_output(const OutPoint& key, const core::UtxoEntry* entry) {
  outputs_.emplace_back(key, entry == nullptr ? std::nullopt : std::optional(*entry));
}

void StateJournal::save_block_height(const core::Hash& block_hash) {
  save(block_heights_, state_.block_heights, block_hash);
}

void StateJournal::save_contract_parts() {
  if (contract_parts_) return;
  contract_parts_ = ContractParts{state_.contracts, state_.contract_storage, state_.contract_logs,
                                  state_.gas_burn_records};
}

void StateJournal::roll_back() {
  if (!open_) return;
  Uncopied now;
  now.swap_with(state_);
  put_back(now.utxos, outputs_);
  put_back(now.block_heights, block_heights_);
  activity_.seen_txs.put_back(now.seen_txs);
  activity_.pending_step_unlocks.put_back(now.pending_step_unlocks);
  if (!activity_.activity_ledger.saved().empty()) {
    // Only a failed write gets here, so a copy of the entries costs no commit anything.
    core::ActivityLedger::Entries entries = now.activity_ledger.entries();
    activity_.activity_ledger.put_back(entries);
    now.activity_ledger = core::ActivityLedger(std::move(entries));
  }
  activity_.activity_action_counts.put_back(now.activity_action_counts);
  activity_.activity_report_credited.put_back(now.activity_report_credited);
  activity_.step_device_day.put_back(now.step_device_day);
  activity_.applied_step_keys.put_back(now.applied_step_keys);
  activity_.invite_devices.put_back(now.invite_devices);
  activity_.applied_invite_devices.put_back(now.applied_invite_devices);
  activity_.reward_unlock_deductions.put_back(now.reward_unlock_deductions);
  if (activity_copies_) {
    ActivityCopies& copies = *activity_copies_;
    now.pending_step_unlocks = std::move(copies.pending_step_unlocks);
    now.activity_ledger = std::move(copies.activity_ledger);
    now.activity_action_counts = std::move(copies.activity_action_counts);
    now.activity_report_credited = std::move(copies.activity_report_credited);
    now.step_device_day = std::move(copies.step_device_day);
    now.applied_step_keys = std::move(copies.applied_step_keys);
    now.invite_devices = std::move(copies.invite_devices);
    now.applied_invite_devices = std::move(copies.applied_invite_devices);
    now.reward_unlock_deductions = std::move(copies.reward_unlock_deductions);
  }
  if (contract_parts_) {
    now.contracts = std::move(contract_parts_->contracts);
    now.contract_storage = std::move(contract_parts_->contract_storage);
    now.contract_logs = std::move(contract_parts_->contract_logs);
    now.gas_burn_records = std::move(contract_parts_->gas_burn_records);
  }
  // The copy has no journal open, so this closes it.
  state_ = std::move(other_parts_);
  now.swap_with(state_);
  open_ = false;
}

}  // namespace orvane::storage::detail
