// OutputsByOwner: the keys of the unspent outputs of each recipient, so that what a contract run
// asks about one address (its balance, the outputs a transfer or a gas settlement pays from)
// costs that address's outputs rather than a walk over every output of the chain.
//
// It is built from the output map the first time a contract run needs it, and from then on told
// of every change of the map by the hook that tells the journal (journal_output), before the
// change. The notes are only queued: the index takes them in when next asked (or when the queue
// grows long, between blocks), so a commit of ordinary transfers pays one queued key per output
// it touches and nothing before the first contract run. Whatever replaces or empties the map
// drops the index, to be built again when next needed. Nothing of it is stored or hashed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto/keyed_hash.h"
#include "core/records/address.h"
#include "core/records/utxo.h"

namespace orvane::storage {

// Past this many queued changes the index takes them in at the next point where no change is
// half made (the end of a block), so the queue stays bounded whoever never asks.
inline constexpr std::size_t kMaxQueuedOwnerChanges = 1 << 16;

// Each filed output is kept with its place in the output map, so that what reads it or takes it
// out walks no part of the map: a place stays good until its entry is removed, and whatever
// removes or replaces an entry notes its key first, so the index files it anew before anyone
// reads it. A copy of the index would hold places in another map: it starts unbuilt instead.
template <class Key, class Less, class Map>
class OutputsByOwnerOf {
 public:
  using Keys = std::map<Key, typename Map::const_iterator, Less>;

  OutputsByOwnerOf() = default;
  OutputsByOwnerOf(const OutputsByOwnerOf&) {}
  OutputsByOwnerOf& operator=(const OutputsByOwnerOf&) {
    drop();
    return *this;
  }
  OutputsByOwnerOf(OutputsByOwnerOf&&) noexcept = default;
  OutputsByOwnerOf& operator=(OutputsByOwnerOf&&) noexcept = default;

  bool built() const { return built_; }

  // Files every unspent output of the map under its recipient.
  void build(const Map& outputs) {
    by_owner_.clear();
    queued_.clear();
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
      if (it->second.spent) continue;
      Keys& keys = by_owner_[it->second.recipient];
      keys.emplace_hint(keys.end(), it->first, it);  // the map goes in key order
    }
    built_ = true;
  }

  // The map was replaced or emptied: nothing is kept until the next build.
  void drop() {
    by_owner_.clear();
    queued_.clear();
    queued_.shrink_to_fit();
    built_ = false;
  }

  // What a change that puts an entry or changes one in place leaves, where its caller knows it:
  // the node that holds the key's entry once the change is made, and the entry's owner then (none:
  // the entry is spent).
  struct After {
    typename Map::const_iterator node;
    std::optional<core::Address> owner;
  };

  // Called before the output under `key` changes, with the entry there now (null: none), which
  // is the entry in its node of the map, and what the change leaves where the caller knows it.
  void note(const Key& key, const core::UtxoEntry* before, const std::optional<After>& after = {}) {
    if (!built_) return;
    queued_.push_back(Change{
        key, before != nullptr && !before->spent ? std::optional(before->recipient) : std::nullopt,
        after, address_of(before), after ? address_of(&after->node->second) : 0});
  }

  bool queue_full() const { return queued_.size() >= kMaxQueuedOwnerChanges; }
  // Room for this many more queued changes, as many as a block about to be applied makes.
  void reserve_changes(std::size_t count) {
    if (built_) queued_.reserve(std::min(kMaxQueuedOwnerChanges, queued_.size() + count));
  }

  // Takes in the queued changes, every one of which the map now holds. A key changed more than
  // once is filed under the owner of its first change's `before`, which is the one the index
  // holds, so taking it out of every owner named and then filing it by what the map holds now
  // gives the index of the map as it is.
  //
  // What the map holds now is what a change said it leaves, without a look-up from the map's
  // root or a read of the node (most of what taking in a block's changes costs), unless some other
  // change was noted on the entry of that node: that change came later and may have changed or
  // removed the entry, or (the node's memory taken again) the entry is another key's. Every change
  // of an entry in place or of its removal is noted with the entry as it stood in its node, so a
  // node named by no later note holds what the change that named it left there. A removal that
  // names its node and no owner leaves nothing to file, and needs no look-up either.
  void take_in(const Map& outputs) {
    for (const Change& change : queued_) {
      if (!change.owner) continue;
      auto it = by_owner_.find(*change.owner);
      if (it == by_owner_.end()) continue;
      it->second.erase(change.key);
      if (it->second.empty()) by_owner_.erase(it);
    }
    // Each node an entry was changed or removed at, with the position of the last such change.
    std::vector<std::pair<std::uintptr_t, std::size_t>> changed_in_place;
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      if (queued_[i].before != 0) changed_in_place.emplace_back(queued_[i].before, i);
    }
    std::sort(changed_in_place.begin(), changed_in_place.end());
    // Only a change after this one can have changed what it left: one before it named the node's
    // earlier entry (this key's, or another's whose memory the node took again).
    const auto changed_later = [&](const Change& change, std::size_t position) {
      const auto last =
          std::upper_bound(changed_in_place.begin(), changed_in_place.end(),
                           std::pair{change.after_at, std::numeric_limits<std::size_t>::max()});
      return last != changed_in_place.begin() && std::prev(last)->first == change.after_at &&
             std::prev(last)->second > position;
    };
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      const Change& change = queued_[i];
      if (change.after && !changed_later(change, i)) {
        if (change.after->owner)
          by_owner_[*change.after->owner].insert_or_assign(change.key, change.after->node);
        continue;
      }
      const auto entry = outputs.find(change.key);
      if (entry != outputs.end() && !entry->second.spent) {
        by_owner_[entry->second.recipient].insert_or_assign(change.key, entry);
      }
    }
    queued_.clear();
  }

  // The owner's unspent outputs in key order; built() and no change queued.
  const Keys& unspent_of(const core::Address& owner) const {
    static const Keys kNone;
    auto it = by_owner_.find(owner);
    return it == by_owner_.end() ? kNone : it->second;
  }

  // Owners and filed keys, for the memory the index costs.
  std::size_t owners() const { return by_owner_.size(); }
  std::size_t keys() const {
    std::size_t count = 0;
    for (const auto& [owner, keys] : by_owner_) count += keys.size();
    return count;
  }

 private:
  // Found twice for every change it takes in: a hash map under a keyed hash, since a sender picks
  // its outputs' recipients and could otherwise make them collide. Its order is never read.
  std::unordered_map<core::Address, Keys, core::AddressKeyedHash> by_owner_;
  struct Change {
    Key key;
    std::optional<core::Address> owner;  // the owner it was filed under before it (none: not filed)
    std::optional<After> after;
    // Where the entry before the change and the entry the change leaves stood in memory (0:
    // none), as numbers: by the time they are compared, those nodes may be gone.
    std::uintptr_t before;
    std::uintptr_t after_at;
  };
  static std::uintptr_t address_of(const core::UtxoEntry* entry) {
    return reinterpret_cast<std::uintptr_t>(entry);
  }
  std::vector<Change> queued_;
  bool built_ = false;
};

}  // namespace orvane::storage
