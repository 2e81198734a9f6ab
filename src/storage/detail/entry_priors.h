// The entries of the activity and step maps (and of the other maps stored entry by entry) that one
// commit changed, each with the value it had before the commit first touched it. The commit
// journal puts these back when the write fails, and persistence writes exactly these keys: a
// block touches a handful of entries of maps that grow with the whole chain, so neither a copy
// nor a rewrite of the maps may cost a commit.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <variant>

#include "core/records/collections.h"
#include "core/rules/activity_ledger.h"
#include "storage/chain_state.h"

namespace orvane::storage::detail {

// A map's key and value; a set's members are keys with nothing beside them.
template <class Map>
struct MapShape;

template <class K, class V, class C, class A>
struct MapShape<std::map<K, V, C, A>> {
  using Key = K;
  using Value = V;
  static std::optional<V> find(const std::map<K, V, C, A>& map, const K& key) {
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional<V>(it->second);
  }
  static void put(std::map<K, V, C, A>& map, const K& key, V value) {
    map.insert_or_assign(key, std::move(value));
  }
  static bool holds(const std::map<K, V, C, A>& map, const K& key, const std::optional<V>& value) {
    auto it = map.find(key);
    return it == map.end() ? !value : value && it->second == *value;
  }
};

template <class K, class C, class A>
struct MapShape<std::set<K, C, A>> {
  using Key = K;
  using Value = std::monostate;
  static std::optional<std::monostate> find(const std::set<K, C, A>& set, const K& key) {
    return set.contains(key) ? std::optional<std::monostate>(std::monostate{}) : std::nullopt;
  }
  static void put(std::set<K, C, A>& set, const K& key, std::monostate) { set.insert(key); }
  static bool holds(const std::set<K, C, A>& set, const K& key,
                    const std::optional<std::monostate>& value) {
    return set.contains(key) == value.has_value();
  }
};

template <class Map>
class EntryPriors {
 public:
  using Shape = MapShape<Map>;
  using Key = typename Shape::Key;
  using Value = typename Shape::Value;

  // Called before the entry under the key changes; only the first call per key saves.
  void save(const Map& map, const Key& key) {
    auto [it, added] = saved_.try_emplace(key);  // one walk: a block saves the same keys often
    if (added) it->second = Shape::find(map, key);
  }

  // Forgets the key's saved entry when the map holds it as it was before the first change again
  // (a change undone): putting it back or writing it would change nothing, and the copy would
  // be held for nothing.
  void forget_if_unchanged(const Map& map, const Key& key) {
    auto it = saved_.find(key);
    if (it != saved_.end() && Shape::holds(map, key, it->second)) saved_.erase(it);
  }

  // Every saved entry back as it was before its first change.
  void put_back(Map& map) const {
    for (const auto& [key, prior] : saved_) {
      if (prior) {
        Shape::put(map, key, *prior);
      } else {
        map.erase(key);
      }
    }
  }

  const std::map<Key, std::optional<Value>>& saved() const { return saved_; }

 private:
  std::map<Key, std::optional<Value>> saved_;
};

struct ActivityPriors {
  EntryPriors<core::AddressAmountMap> pending_step_unlocks;
  EntryPriors<core::ActivityLedger::Entries> activity_ledger;
  EntryPriors<core::ActivityActionCounts> activity_action_counts;
  EntryPriors<core::HashU64Map> activity_report_credited;
  EntryPriors<StepDeviceDay> step_device_day;
  EntryPriors<core::AppliedStepKeys> applied_step_keys;
  EntryPriors<core::InviteDevices> invite_devices;
  EntryPriors<core::AppliedInviteDevices> applied_invite_devices;
  EntryPriors<core::HashSet> seen_txs;
  EntryPriors<AmountByTx> reward_unlock_deductions;  // not persisted, but grows like the others
  // Not activity maps, but stored and changed entry by entry like them. The contract maps are
  // written from here only while the store holds them as they were before (`contracts_dirty`
  // clear).
  EntryPriors<BlockPriorsByHeight> block_priors;
  EntryPriors<ContractMap> contracts;
  EntryPriors<ContractStorageMap> contract_storage;
  // What is kept of spent outputs; like the outputs themselves, rebuilt by a replay, not stored.
  EntryPriors<SpendsByHeight> recent_spends;
  EntryPriors<core::HashSet> minted_output_ids;
  EntryPriors<core::HashSet> pruned_minted_ids;
};

}  // namespace orvane::storage::detail
