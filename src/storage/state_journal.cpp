#include "storage/detail/state_journal.h"

#include <utility>

namespace orvane::storage::detail {

namespace {

// The journaled maps, moved out of a state for as long as this lives and moved back after.
class SetAside {
 public:
  explicit SetAside(ChainState& state) : state_(state) { swap(); }
  ~SetAside() { swap(); }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

  UtxoMap utxos;
  core::HashSet seen_txs;
  BlockHeightMap block_heights;

 private:
  void swap() {
    utxos.swap(state_.utxos);
    seen_txs.swap(state_.seen_txs);
    block_heights.swap(state_.block_heights);
  }
  ChainState& state_;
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

StateJournal::StateJournal(ChainState& state) : state_(state) {
  {
    SetAside aside(state_);
    other_parts_ = state_.clone();
  }
  state_.journal = this;
}

StateJournal::~StateJournal() {
  if (open_) state_.journal = nullptr;
}

void StateJournal::save_output(const OutPoint& key) { save(outputs_, state_.utxos, key); }

void StateJournal::save_seen_tx(const core::Hash& id) { seen_txs_.emplace_back(id, state_.seen_txs.contains(id)); }

void StateJournal::save_block_height(const core::Hash& block_hash) {
  save(block_heights_, state_.block_heights, block_hash);
}

void StateJournal::roll_back() {
  if (!open_) return;
  UtxoMap utxos;
  core::HashSet seen_txs;
  BlockHeightMap block_heights;
  utxos.swap(state_.utxos);
  seen_txs.swap(state_.seen_txs);
  block_heights.swap(state_.block_heights);
  put_back(utxos, outputs_);
  put_back(block_heights, block_heights_);
  for (auto change = seen_txs_.rbegin(); change != seen_txs_.rend(); ++change) {
    const auto& [id, was_there] = *change;
    if (was_there) {
      seen_txs.insert(id);
    } else {
      seen_txs.erase(id);
    }
  }
  // The copy has no journal open, so this closes it.
  state_ = std::move(other_parts_);
  state_.utxos.swap(utxos);
  state_.seen_txs.swap(seen_txs);
  state_.block_heights.swap(block_heights);
  open_ = false;
}

}  // namespace orvane::storage::detail
