#include "storage/detail/spent_outputs.h"

#include <iterator>
#include <utility>

#include "storage/detail/state_journal.h"

namespace orvane::storage::detail {

namespace {

// The entry leaves the map if it is still there and spent; the id of a coinbase or dividend
// stays known as one that made outputs.
void let_go_of_spent_output(ChainState& state, const OutPoint& key) {
  auto it = state.utxos.find(key);
  if (it == state.utxos.end() || !it->second.spent) return;
  journal_output(state, it->first, &it->second);
  state.utxos.erase(it);
  const core::Hash& id = key.first;
  if (state.minted_output_ids.contains(id) && !state.pruned_minted_ids.contains(id)) {
    journal_pruned_minted_id(state, id);
    state.pruned_minted_ids.insert(id);
  }
}

}  // namespace

void take_spent_output(ChainState& state, UtxoMap::iterator entry) {
  if (state.recording_priors == nullptr) {
    journal_spent_flag(state, entry, std::nullopt);
    entry->second.spent = true;
    return;
  }
  // The entry leaves its node, which files nothing after: the index needs no look-up for it.
  journal_output(state, entry->first, &entry->second, OutputsByOwner::After{entry, std::nullopt});
  state.recording_priors->spent_outputs.push_back(std::move(entry->second));
  state.utxos.erase(entry);
}

void put_back_spent_outputs(ChainState& state, const BlockPriors& priors) {
  for (const core::UtxoEntry& spent : priors.spent_outputs) {
    auto [it, added] = state.utxos.try_emplace(OutPoint{spent.tx_hash, spent.output_index});
    journal_output(state, it->first, added ? nullptr : &it->second,
                   OutputsByOwner::After{it, spent.recipient});
    it->second = spent;
    it->second.spent = false;
  }
}

void file_block_spends(ChainState& state, std::uint64_t height, std::vector<OutPoint> spends) {
  SpendsByHeight& kept = state.recent_spends;
  // Spent outputs the state still holds, whichever block spent them: they go with this block's.
  for (auto it = kept.lower_bound(height); it != kept.end();) {
    spends.insert(spends.end(), it->second.begin(), it->second.end());
    journal_recent_spends(state, it->first);
    it = kept.erase(it);
  }
  if (height >= kKeptBlockPriors) {
    const auto deepest_kept = kept.upper_bound(height - kKeptBlockPriors);
    for (auto it = kept.begin(); it != deepest_kept;) {
      for (const OutPoint& key : it->second) let_go_of_spent_output(state, key);
      journal_recent_spends(state, it->first);
      it = kept.erase(it);
    }
  }
  if (spends.empty()) return;
  journal_recent_spends(state, height);
  kept.emplace(height, std::move(spends));
}

void forget_block_spends(ChainState& state, std::uint64_t height) {
  if (!state.recent_spends.contains(height)) return;
  journal_recent_spends(state, height);
  state.recent_spends.erase(height);
}

void note_minted_outputs(ChainState& state, const core::Hash& id) {
  if (state.minted_output_ids.contains(id)) return;
  journal_minted_output_id(state, id);
  state.minted_output_ids.insert(id);
}

void forget_minted_outputs(ChainState& state, const core::Hash& id) {
  if (!state.minted_output_ids.contains(id)) return;
  journal_minted_output_id(state, id);
  state.minted_output_ids.erase(id);
  if (state.pruned_minted_ids.contains(id)) {
    journal_pruned_minted_id(state, id);
    state.pruned_minted_ids.erase(id);
  }
}

}  // namespace orvane::storage::detail
