#include "storage/detail/activity_entries.h"

#include <string>

#include "core/codec/record_codec.h"
#include "core/records/collections.h"
#include "storage/log.h"
#include "storage/detail/block_priors.h"
#include "storage/persistence.h"

namespace orvane::storage::detail {

namespace {

core::ByteSpan text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

core::Bytes entry_prefix(std::string_view name) {
  core::Bytes prefix(name.begin(), name.end());
  prefix.push_back('/');
  return prefix;
}

template <class T>
core::Bytes encode_part(const T& value) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return {};
  } else {
    return core::encode_value(value);
  }
}

// The whole of the bytes, or none: an entry is its key or value and nothing else.
template <class T>
std::optional<T> decode_part(core::ByteSpan bytes) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    if (!bytes.empty()) return std::nullopt;
    return std::monostate{};
  } else {
    core::Reader r(bytes);
    auto value = core::FieldCodec::read_value<T>(r);
    if (!value || r.remaining() != 0) return std::nullopt;
    return std::move(*value);
  }
}

// One of the nine maps: its key name, where it sits in the state and among a commit's priors, and
// how the earlier layout stored it whole.
template <class Map>
struct StoredMap {
  using Shape = MapShape<Map>;
  std::string_view name;
  EntryPriors<Map> ActivityPriors::*priors;
  const Map& (*get)(const ChainState&);
  void (*set)(ChainState&, Map);
  core::DecodeResult<Map> (*decode_whole)(core::ByteSpan);

  core::Bytes entry_key(const typename Shape::Key& key) const {
    core::Bytes out = entry_prefix(name);
    const core::Bytes encoded = encode_part(key);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
  }

  template <class Pair>
  static const auto& value_of(const Pair& pair) {
    if constexpr (std::is_same_v<typename Shape::Value, std::monostate>) {
      static constexpr std::monostate kNone{};
      return kNone;
    } else {
      return pair.second;
    }
  }
  template <class Item>
  static const auto& key_of(const Item& item) {
    if constexpr (std::is_same_v<typename Shape::Value, std::monostate>) {
      return item;
    } else {
      return item.first;
    }
  }

  void add_rewrite(const ChainState& state, const TreeHandle& tree, WriteBatch& batch) const {
    batch.remove(tree, text_bytes(name));
    const core::Bytes first = entry_prefix(name);
    core::Bytes last = first;
    ++last.back();  // '0' sorts right after '/', so this bounds every entry key of the map
    batch.remove_range(tree, first, last);
    for (const auto& item : get(state)) {
      batch.put(tree, entry_key(key_of(item)), encode_part(value_of(item)));
    }
  }

  void add_changes(const ChainState& state, const ActivityPriors& touched, const TreeHandle& tree,
                   WriteBatch& batch) const {
    const Map& map = get(state);
    for (const auto& [key, prior] : (touched.*priors).saved()) {
      if (auto now = Shape::find(map, key)) {
        batch.put(tree, entry_key(key), encode_part(*now));
      } else {
        batch.remove(tree, entry_key(key));
      }
    }
  }

  // Whether a row under this map's prefix reads as one of its entries; none when it is not
  // under the prefix.
  std::optional<bool> row_decodes(core::ByteSpan row_key, core::ByteSpan value) const {
    const core::Bytes prefix = entry_prefix(name);
    if (row_key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), row_key.begin())) {
      return std::nullopt;
    }
    return decode_part<typename Shape::Key>(row_key.subspan(prefix.size())).has_value() &&
           decode_part<typename Shape::Value>(value).has_value();
  }

  // The stored entries as a map, or none (with an error line) when they cannot be read.
  std::optional<Map> read_entries(const Storage& storage) const {
    const core::Bytes prefix = entry_prefix(name);
    auto entries = storage.scan_entries(kChainStateTree, prefix);
    if (!entries) {
      state_log()->error("chain_state entries of \"{}\" could not be read, keeping the replayed value: {}",
                         name, entries.error());
      return std::nullopt;
    }
    Map map;
    for (const auto& [stored_key, stored_value] : *entries) {
      auto key = decode_part<typename Shape::Key>(core::ByteSpan(stored_key).subspan(prefix.size()));
      auto value = decode_part<typename Shape::Value>(stored_value);
      if (!key || !value) {
        state_log()->error("chain_state entry of \"{}\" does not decode, keeping the replayed value", name);
        return std::nullopt;
      }
      Shape::put(map, *key, std::move(*value));
    }
    return map;
  }

  // The map stored whole in the earlier layout; none where absent or unreadable. `present` tells
  // whether the key was there at all.
  std::optional<Map> read_whole(const Storage& storage, bool& present) const {
    auto stored = storage.tree_get(kChainStateTree, text_bytes(name));
    if (!stored) {
      state_log()->error("chain_state key \"{}\" could not be read, keeping the replayed value: {}",
                         name, stored.error());
      return std::nullopt;
    }
    if (!*stored) return std::nullopt;
    present = true;
    auto decoded = decode_whole(**stored);
    if (!decoded) {
      state_log()->error("chain_state key \"{}\" does not decode, keeping the replayed value: {}", name,
                         decoded.error().text);
      return std::nullopt;
    }
    return std::move(*decoded);
  }
};

core::DecodeResult<core::ActivityLedger::Entries> decode_ledger_entries(core::ByteSpan bytes) {
  return core::decode_value<core::ActivityLedger::Entries>(bytes);
}

// The maps in the order they are written and read: the nine activity and step maps, then the
// priors kept for the undo of recent blocks, whose commits each add one and let one go.
template <class Visit>
void for_each_stored_map(Visit&& visit) {
  visit(StoredMap<core::AddressAmountMap>{
      kPendingStepUnlocksKey, &ActivityPriors::pending_step_unlocks,
      [](const ChainState& s) -> const core::AddressAmountMap& { return s.pending_step_unlocks; },
      [](ChainState& s, core::AddressAmountMap m) { s.pending_step_unlocks = std::move(m); },
      core::decode_address_amount_map});
  visit(StoredMap<core::ActivityLedger::Entries>{
      kActivityLedgerKey, &ActivityPriors::activity_ledger,
      [](const ChainState& s) -> const core::ActivityLedger::Entries& { return s.activity_ledger.entries(); },
      [](ChainState& s, core::ActivityLedger::Entries m) { s.activity_ledger = core::ActivityLedger(std::move(m)); },
      decode_ledger_entries});
  visit(StoredMap<core::ActivityActionCounts>{
      kActivityActionCountsKey, &ActivityPriors::activity_action_counts,
      [](const ChainState& s) -> const core::ActivityActionCounts& { return s.activity_action_counts; },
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
      [](ChainState& s, StepDeviceDay m) { s.step_device_day = std::move(m); }, decode_step_device_day});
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
      [](const ChainState& s) -> const core::AppliedInviteDevices& { return s.applied_invite_devices; },
      [](ChainState& s, core::AppliedInviteDevices m) { s.applied_invite_devices = std::move(m); },
      core::decode_applied_invite_devices});
  visit(StoredMap<core::HashSet>{
      kSeenTxsKey, &ActivityPriors::seen_txs,
      [](const ChainState& s) -> const core::HashSet& { return s.seen_txs; },
      [](ChainState& s, core::HashSet m) { s.seen_txs = std::move(m); }, core::decode_hash_set});
  visit(StoredMap<BlockPriorsByHeight>{
      kBlockPriorsKey, &ActivityPriors::block_priors,
      [](const ChainState& s) -> const BlockPriorsByHeight& { return s.block_priors; },
      [](ChainState& s, BlockPriorsByHeight m) { s.block_priors = std::move(m); }, decode_block_priors});
}

// Each map from its stored entries; true when every one read, so that the store and the state
// agree entry for entry. A map that joined the entry layout after the store took it may still be
// held whole: it is read whole and rewritten entry by entry at once.
bool load_entry_layout(ChainState& state) {
  bool all_read = true;
  WriteBatch rewrites;
  std::vector<std::string_view> rewritten;
  std::optional<TreeHandle> tree;
  for_each_stored_map([&](const auto& stored) {
    bool held_whole = false;
    auto whole = stored.read_whole(*state.storage, held_whole);
    if (held_whole) {
      if (whole) stored.set(state, std::move(*whole));
      if (!tree) {
        auto found = state.storage->lookup_tree(kChainStateTree);
        if (!found) {
          all_read = false;
          return;
        }
        tree = *found;
      }
      stored.add_rewrite(state, *tree, rewrites);
      rewritten.push_back(stored.name);
      return;
    }
    if (auto map = stored.read_entries(*state.storage)) {
      stored.set(state, std::move(*map));
    } else {
      all_read = false;
    }
  });
  if (rewritten.empty()) return all_read;
  if (auto written = state.storage->write(rewrites, Durability::kSynced); !written) {
    state_log()->error("chain_state maps left in the whole-value layout: {}", written.error());
    return false;
  }
  for (std::string_view name : rewritten) {
    state_log()->info("chain_state map \"{}\" rewritten with one key per entry", name);
  }
  return all_read;
}

// Each map from its whole stored value, then the store rewritten entry by entry when it held any.
void load_whole_layout(ChainState& state) {
  bool any_present = false;
  for_each_stored_map([&](const auto& stored) {
    if (auto map = stored.read_whole(*state.storage, any_present)) stored.set(state, std::move(*map));
  });
  if (!any_present) return;
  auto tree = state.storage->lookup_tree(kChainStateTree);
  if (!tree) {
    state_log()->error("chain_state activity maps left in the whole-value layout: {}", tree.error());
    return;
  }
  WriteBatch batch;
  add_activity_rewrite(state, *tree, batch);
  if (auto written = state.storage->write(batch, Durability::kSynced); !written) {
    state_log()->error("chain_state activity maps left in the whole-value layout: {}", written.error());
    return;
  }
  state.activity_entries_stored = true;
  state_log()->info("chain_state activity maps rewritten with one key per entry ({} write operations)",
                    batch.operation_count());
}

}  // namespace

void add_activity_rewrite(const ChainState& state, const TreeHandle& chain_state, WriteBatch& batch) {
  for_each_stored_map([&](const auto& stored) { stored.add_rewrite(state, chain_state, batch); });
  batch.put(chain_state, text_bytes(kActivityEntriesKey), core::Bytes{1});
}

void add_activity_changes(const ChainState& state, const ActivityPriors& touched,
                          const TreeHandle& chain_state, WriteBatch& batch) {
  for_each_stored_map([&](const auto& stored) { stored.add_changes(state, touched, chain_state, batch); });
}

bool activity_row_decodes(core::ByteSpan row_key, core::ByteSpan value) {
  bool decodes = false;
  for_each_stored_map([&](const auto& stored) {
    if (auto read = stored.row_decodes(row_key, value)) decodes = *read;
  });
  return decodes;
}

void load_activity_entries(ChainState& state) {
  state.activity_entries_stored = false;
  auto mark = state.storage->tree_get(kChainStateTree, text_bytes(kActivityEntriesKey));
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
