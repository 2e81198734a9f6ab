// OutputChanges: which outputs of a chain state changed since its readers last took the list, so
// that what they derive from the outputs (the RPC balance views) follows a block by the outputs it
// touched instead of by a walk over all of them. It changes no consensus byte: nothing of it is
// stored, hashed or sent.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/utxo.h"

namespace orvane::storage {

// Past this many changes not taken the list stops growing and says `whole` instead: a reader that
// has not looked for so long rebuilds from the map, and a state nobody reads holds a bounded list.
inline constexpr std::size_t kMaxOutputChanges = 1 << 16;

class OutputChanges {
 public:
  using Key = std::pair<core::Hash, std::uint32_t>;  // the OutPoint of the output map
  struct Change {
    Key key;
    std::optional<core::UtxoEntry> before;  // none: there was no entry under the key
  };

  OutputChanges() = default;
  // A copy is another state: it gets its own epoch and no changes, so no reader of the original
  // takes the copy's changes for its own (and copying a state copies no list). A move carries
  // the epoch and the list and leaves the source a fresh epoch.
  OutputChanges(const OutputChanges&) {}
  OutputChanges& operator=(const OutputChanges&) {
    reset_as_new();
    return *this;
  }
  OutputChanges(OutputChanges&& other) noexcept
      : changes_(std::move(other.changes_)), whole_(other.whole_), epoch_(other.epoch_) {
    other.reset_as_new();
  }
  OutputChanges& operator=(OutputChanges&& other) noexcept {
    changes_ = std::move(other.changes_);
    whole_ = other.whole_;
    epoch_ = other.epoch_;
    other.reset_as_new();
    return *this;
  }

  // Called before the output under `key` changes, with the entry there now (null: none).
  void note(const Key& key, const core::UtxoEntry* before) {
    if (whole_) return;
    if (changes_.size() >= kMaxOutputChanges) return note_whole();
    changes_.push_back(Change{key, before != nullptr ? std::optional(*before) : std::nullopt});
  }
  // Room for this many more changes, as many as a block about to be applied makes: the list is
  // taken whole by its readers, so it would otherwise grow from nothing at every block.
  // The room grows by doubling, not to the exact sum: a list nobody takes for a while (a follower
  // that is catching up, whose balance views nobody asked for) was otherwise moved to new storage
  // at every block, so that each block cost the whole list.
  void reserve(std::size_t count) {
    if (whole_) return;
    const std::size_t wanted = std::min(kMaxOutputChanges, changes_.size() + count);
    if (wanted <= changes_.capacity()) return;
    changes_.reserve(std::min(kMaxOutputChanges, std::max(wanted, 2 * changes_.capacity())));
  }
  // The whole map was replaced or emptied.
  void note_whole() {
    changes_.clear();
    changes_.shrink_to_fit();
    whole_ = true;
  }

  // The changes since the last take, oldest first (a key may come more than once; its first
  // change holds the entry the reader last saw), and whether the whole map changed instead.
  // Leaves the list empty.
  struct Taken {
    std::vector<Change> changes;
    bool whole = false;
  };
  Taken take() {
    Taken taken{std::move(changes_), whole_};
    changes_.clear();
    whole_ = false;
    return taken;
  }

  // For a list kept on a copy of `original`'s state, which has not changed since the copy was
  // made, and which is to take that state's place: the list takes `original`'s epoch, with the
  // changes `original` holds untaken before its own, so that a reader of the original follows the
  // copy as further changes of the state it knows. `original` is left a fresh epoch.
  void continue_from(OutputChanges& original) {
    if (whole_ || original.whole_ ||
        original.changes_.size() + changes_.size() > kMaxOutputChanges) {
      note_whole();
    } else {
      std::vector<Change> own = std::move(changes_);
      changes_ = std::move(original.changes_);
      changes_.insert(changes_.end(), std::make_move_iterator(own.begin()),
                      std::make_move_iterator(own.end()));
    }
    epoch_ = original.epoch_;
    original.reset_as_new();
  }

  // Which state object the changes belong to: unique in the process for each state.
  std::uint64_t epoch() const { return epoch_; }

 private:
  static std::uint64_t next_epoch() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }
  void reset_as_new() {
    changes_.clear();
    whole_ = false;
    epoch_ = next_epoch();
  }

  std::vector<Change> changes_;
  bool whole_ = false;
  std::uint64_t epoch_ = next_epoch();
};

}  // namespace orvane::storage
