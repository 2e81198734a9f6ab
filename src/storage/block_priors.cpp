#include "storage/detail/block_priors.h"

#include <tuple>
#include <utility>

#include "core/codec/record_codec.h"
#include "storage/detail/state_journal.h"

namespace orvane::storage::detail {

namespace {

template <class Priors, class Map>
void note(Priors& priors, const Map& map, const typename Map::key_type& key) {
  if (priors.contains(key)) return;
  auto it = map.find(key);
  priors.emplace(key, it == map.end() ? std::nullopt : std::optional(it->second));
}

template <class Map, class Priors>
void put_back(Map& map, const Priors& priors) {
  for (const auto& [key, prior] : priors) {
    if (prior) {
      map.insert_or_assign(key, *prior);
    } else {
      map.erase(key);
    }
  }
}

}  // namespace

void note_ledger_entry(ChainState& state, const core::Address& address) {
  journal_ledger_entry(state, address);
  if (state.recording_priors == nullptr) return;
  note(state.recording_priors->ledger, state.activity_ledger.entries(), address);
}

void note_action_count(ChainState& state, const core::ActivityActionKey& key) {
  journal_action_count(state, key);
  if (state.recording_priors == nullptr) return;
  note(state.recording_priors->action_counts, state.activity_action_counts, key);
}

void note_pending_step_unlock(ChainState& state, const core::Address& address) {
  journal_pending_step_unlock(state, address);
  if (state.recording_priors == nullptr) return;
  note(state.recording_priors->pending_step_unlocks, state.pending_step_unlocks, address);
}

PriorsRecorder::PriorsRecorder(ChainState& state, std::uint64_t height, bool replaces_leaf)
    : state_(state), height_(height) {
  priors_.state_root = state.state_root;
  if (replaces_leaf) priors_.leaf = state.zelvance_accumulator;
  state_.recording_priors = &priors_;
}

PriorsRecorder::~PriorsRecorder() {
  if (open_) state_.recording_priors = nullptr;
}

void PriorsRecorder::keep() {
  if (!open_) return;
  state_.recording_priors = nullptr;
  open_ = false;
  BlockPriorsByHeight& kept = state_.block_priors;
  // Each entry that goes or comes is journaled first: a commit writes exactly these.
  const auto replaced = kept.lower_bound(height_);
  for (auto it = replaced; it != kept.end(); ++it) journal_block_priors(state_, it->first);
  kept.erase(replaced, kept.end());
  if (height_ >= kKeptBlockPriors) {
    const auto too_deep = kept.upper_bound(height_ - kKeptBlockPriors);
    for (auto it = kept.begin(); it != too_deep; ++it) journal_block_priors(state_, it->first);
    kept.erase(kept.begin(), too_deep);
  }
  journal_block_priors(state_, height_);
  kept.emplace(height_, std::move(priors_));
}

void restore_priors(ChainState& state, const BlockPriors& priors, bool block_replaced_leaf) {
  core::ActivityLedger::Entries entries = state.activity_ledger.entries();
  put_back(entries, priors.ledger);
  state.activity_ledger = core::ActivityLedger(std::move(entries));
  put_back(state.activity_action_counts, priors.action_counts);
  put_back(state.pending_step_unlocks, priors.pending_step_unlocks);
  if (block_replaced_leaf) state.zelvance_accumulator = priors.leaf;
  state.state_root = priors.state_root;
}

core::Bytes encode_block_priors(const BlockPriorsByHeight& priors) { return core::encode_value(priors); }

core::DecodeResult<BlockPriorsByHeight> decode_block_priors(core::ByteSpan bytes) {
  return core::decode_value<BlockPriorsByHeight>(bytes);
}

}  // namespace orvane::storage::detail
