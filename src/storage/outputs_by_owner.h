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

#include <cstddef>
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
  OutputsByOwnerOf(OutputsByOwnerOf&&) = default;
  OutputsByOwnerOf& operator=(OutputsByOwnerOf&&) = default;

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

  // Called before the output under `key` changes, with the entry there now (null: none).
  void note(const Key& key, const core::UtxoEntry* before) {
    if (!built_) return;
    queued_.emplace_back(key, before != nullptr && !before->spent ? std::optional(before->recipient) : std::nullopt);
  }

  bool queue_full() const { return queued_.size() >= kMaxQueuedOwnerChanges; }

  // Takes in the queued changes, every one of which the map now holds. A key changed more than
  // once is filed under the owner of its first change's `before`, which is the one the index
  // holds, so taking it out of every owner named and then filing it by what the map holds now
  // gives the index of the map as it is.
  void take_in(const Map& outputs) {
    for (const auto& [key, owner] : queued_) {
      if (!owner) continue;
      auto it = by_owner_.find(*owner);
      if (it == by_owner_.end()) continue;
      it->second.erase(key);
      if (it->second.empty()) by_owner_.erase(it);
    }
    for (const auto& [key, owner] : queued_) {
      auto entry = outputs.find(key);
      if (entry != outputs.end() && !entry->second.spent) by_owner_[entry->second.recipient].insert_or_assign(key, entry);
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
  // Each change's key with the owner it was filed under before it (none: not filed).
  std::vector<std::pair<Key, std::optional<core::Address>>> queued_;
  bool built_ = false;
};

}  // namespace orvane::storage
