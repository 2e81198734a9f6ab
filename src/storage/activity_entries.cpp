/*
 * Loads and saves nine chain-state maps that are kept with one key per entry, and converts stores
 * that still hold each map as a single value. for_each_stored_map describes every map once, and
 * the loading, rewriting, change-saving and row-checking functions all walk that list. A mark
 * under kActivityEntriesKey tells load_activity_entries which layout to read. The outcome is left
 * in state.activity_entries_stored, which becomes true only when the entries were all read or the
 * conversion was written.
 */
#include "storage/detail/activity_entries.h"

#include <string>

#include "core/codec/record_codec.h"
#include "core/records/collections.h"
#include "storage/log.h"
#include "storage/detail/stored_map.h"
#include "storage/persistence.h"

namespace orvane::storage::detail {

namespace {

// Gives the template call a plain function name, so that the ledger's descriptor can take a
// decoder as the other descriptors do.
core::DecodeResult<core::ActivityLedger::Entries> decode_ledger_entries(core::ByteSpan bytes) {
  return core::decode_value<core::ActivityLedger::Entries>(bytes);
}

// The nine maps in the order they are written and read.
template <class Visit>
void for_each_stored_map(Visit&& visit) {
  // Each descriptor holds the store key, the matching ActivityPriors member, a reader and a setter
  // for the state, and the decoder of a whole stored value. The map types differ, so a visitor has
  // to be generic. A map left out of this list would be neither loaded nor saved by the functions
  // below.
  visit(StoredMap<core::AddressAmountMap>{
      kPendingStepUnlocksKey, &ActivityPriors::pending_step_unlocks,
      [](const ChainState& s) -> const core::AddressAmountMap& { return s.pending_step_unlocks; },
      [](ChainState& s, core::AddressAmountMap m) { s.pending_step_unlocks = std::move(m); },
      core::decode_address_amount_map});
  // The ledger is stored as its plain entries, not as the ActivityLedger object: the reader
  // exposes entries() and the setter builds a new ledger around the decoded ones.
  visit(StoredMap<core::ActivityLedger::Entries>{
      kActivityLedgerKey, &ActivityPriors::activity_ledger,
      [](const ChainState& s) -> const core::ActivityLedger::Entries& {
        return s.activity_ledger.entries();
      },
      [](ChainState& s, core::ActivityLedger::Entries m) {
        s.activity_ledger = core::ActivityLedger(std::move(m));
      },
      decode_ledger_entries});
  visit(StoredMap<core::ActivityActionCounts>{
      kActivityActionCountsKey, &ActivityPriors::activity_action_counts,
      [](const ChainState& s) -> const core::ActivityActionCounts& {
        return s.activity_action_counts;
      },
      [](ChainState& s, core::ActivityActionCounts m) { s.activity_action_counts = std::move(m); },
      core::decode_activity_action_counts});
  visit(StoredMap<core::HashU64Map>{
      kActivityReportCreditedKey, &ActivityPriors::activity_report_credited,
      [](const ChainState& s) -> const core::HashU64Map& { return s.activity_report_credited; },
      [](ChainState& s, core::HashU64Map m) { s.activity_report_credited = std::move(m); },
      core::decode_hash_u64_map});
  visit(StoredMap<StepDeviceDay>{
      kStepDeviceDayKey, &ActivityPriors::step_device_day,
      [](const ChainState& s) -> const StepDeviceDay& { return s.step_device_day; },
      [](ChainState& s, StepDeviceDay m) { s.step_device_day = std::move(m); },
      decode_step_device_day});
  visit(StoredMap<core::AppliedStepKeys>{
      kAppliedStepKeysKey, &ActivityPriors::applied_step_keys,
      [](const ChainState& s) -> const core::AppliedStepKeys& { return s.applied_step_keys; },
      [](ChainState& s, core::AppliedStepKeys m) { s.applied_step_keys = std::move(m); },
      core::decode_applied_step_keys});
  visit(StoredMap<core::InviteDevices>{
      kInviteDevicesKey, &ActivityPriors::invite_devices,
      [](const ChainState& s) -> const core::InviteDevices& { return s.invite_devices; },
      [](ChainState& s, core::InviteDevices m) { s.invite_devices = std::move(m); },
      core::decode_invite_devices});
  visit(StoredMap<core::AppliedInviteDevices>{
      kAppliedInviteDevicesKey, &ActivityPriors::applied_invite_devices,
      [](const ChainState& s) -> const core::AppliedInviteDevices& {
        return s.applied_invite_devices;
      },
      [](ChainState& s, core::AppliedInviteDevices m) { s.applied_invite_devices = std::move(m); },
      core::decode_applied_invite_devices});
  // is_tx_rejected consults this set to refuse a transaction that was already applied, so a lost
  // entry would get past that check.
  visit(StoredMap<core::HashSet>{
      kSeenTxsKey, &ActivityPriors::seen_txs,
      [](const ChainState& s) -> const core::HashSet& { return s.seen_txs; },
      [](ChainState& s, core::HashSet m) { s.seen_txs = std::move(m); }, core::decode_hash_set});
}

// Each map from its stored entries; true when every one read, so that the store and the state
// agree entry for entry.
bool load_entry_layout(ChainState& state) {
  // One failed map does not stop the walk: it keeps what the state already held while the others
  // are still replaced. The false result then leaves activity_entries_stored unset.
  bool all_read = true;
  for_each_stored_map([&](const auto& stored) {
    if (auto map = stored.read_entries(*state.storage)) {
      stored.set(state, std::move(*map));
    } else {
      all_read = false;
    }
  });
  return all_read;
}

// Each map from its whole stored value, then the store rewritten entry by entry when it held any.
void load_whole_layout(ChainState& state) {
  bool any_present = false;
  for_each_stored_map([&](const auto& stored) {
    // The same flag is passed to all nine reads, so one map found is enough to start the
    // conversion. A map that yields nothing keeps the state's content, and the rewrite works from
    // the state.
    if (auto map = stored.read_whole(*state.storage, any_present))
      stored.set(state, std::move(*map));
  });
  // With no old values there is nothing to convert, so no mark is written and
  // activity_entries_stored stays false.
  if (!any_present) return;
  auto tree = state.storage->lookup_tree(kChainStateTree);
  if (!tree) {
    state_log()->error("chain_state activity maps left in the whole-value layout: {}",
                       tree.error());
    return;
  }
  WriteBatch batch;
  // The entries and the mark travel in one batch, and the flag is set only after the synced write
  // succeeds. On failure the loaded maps stay in the state, but it does not claim that the entry
  // layout is stored.
  add_activity_rewrite(state, *tree, batch);
  if (auto written = state.storage->write(batch, Durability::kSynced); !written) {
    state_log()->error("chain_state activity maps left in the whole-value layout: {}",
                       written.error());
    return;
  }
  state.activity_entries_stored = true;
  state_log()->info(
      "chain_state activity maps rewritten with one key per entry ({} write operations)",
      batch.operation_count());
}

}  // namespace

void add_activity_rewrite(const ChainState& state, const TreeHandle& chain_state,
                          WriteBatch& batch) {
  for_each_stored_map([&](const auto& stored) { stored.add_rewrite(state, chain_state, batch); });
  // Loading tests only whether this key is present, not what its value is.
  batch.put(chain_state, text_bytes(kActivityEntriesKey), core::Bytes{1});
}

// Adds no mark, so entries saved this way are read back as entries only if the store already holds
// one.
void add_activity_changes(const ChainState& state, const ActivityPriors& touched,
                          const TreeHandle& chain_state, WriteBatch& batch) {
  for_each_stored_map(
      [&](const auto& stored) { stored.add_changes(state, touched, chain_state, batch); });
}

bool activity_row_decodes(core::ByteSpan row_key, core::ByteSpan value) {
  bool decodes = false;
  // A descriptor gives a verdict only for a row it recognises as its own, and an empty result
  // leaves the answer as it was. A key that no map claims therefore counts as not decoding.
  for_each_stored_map([&](const auto& stored) {
    if (auto read = stored.row_decodes(row_key, value)) decodes = *read;
  });
  return decodes;
}

void load_activity_entries(ChainState& state) {
  // Cleared first, so that every early return and failed load leaves it false.
  state.activity_entries_stored = false;
  auto mark = state.storage->tree_get(kChainStateTree, text_bytes(kActivityEntriesKey));
  // A failed read is kept apart from an absent mark: taking it for absent would send a store
  // already in the entry layout through the conversion.
  if (!mark) {
    state_log()->error("chain_state key \"{}\" could not be read, keeping the replayed maps: {}",
                       kActivityEntriesKey, mark.error());
    return;
  }
  if (*mark) {
    state.activity_entries_stored = load_entry_layout(state);
  } else {
    load_whole_layout(state);
  }
}

}  // namespace orvane::storage::detail
