#include "storage/detail/state_journal.h"

#include <utility>

namespace orvane::storage::detail {

namespace {

// The parts that are not copied when a journal opens, moved out of a state (or into it) by a
// swap, which costs nothing whatever their size.
struct Uncopied {
  UtxoMap utxos;
  core::HashSet seen_txs;
  BlockHeightMap block_heights;
  ContractMap contracts;
  ContractStorageMap contract_storage;
  std::deque<core::ContractLog> contract_logs;
  std::deque<GasBurnRecord> gas_burn_records;
  AnchorBaseline anchor_baseline;

  void swap_with(ChainState& state) {
    utxos.swap(state.utxos);
    seen_txs.swap(state.seen_txs);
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

StateJournal::StateJournal(ChainState& state) : state_(state) {
  Uncopied aside;
  aside.swap_with(state_);
  other_parts_ = state_.clone();
  aside.swap_with(state_);
  state_.journal = this;
}

StateJournal::~StateJournal() {
  if (open_) state_.journal = nullptr;
}

void StateJournal::save_output(const OutPoint& key, const core::UtxoEntry* entry) {
  outputs_.emplace_back(key, entry == nullptr ? std::nullopt : std::optional(*entry));
}

void StateJournal::save_seen_tx(const core::Hash& id) { seen_txs_.emplace_back(id, state_.seen_txs.contains(id)); }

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
  for (auto change = seen_txs_.rbegin(); change != seen_txs_.rend(); ++change) {
    const auto& [id, was_there] = *change;
    if (was_there) {
      now.seen_txs.insert(id);
    } else {
      now.seen_txs.erase(id);
    }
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
