#include "storage/detail/block_priors.h"

#include <utility>

#include "core/codec/record_codec.h"
#include "storage/detail/spent_outputs.h"
#include "storage/detail/state_journal.h"
#include "storage/detail/stored_map.h"
#include "storage/log.h"
#include "storage/persistence.h"

namespace orvane::storage::detail {

namespace {

template <class Priors, class Map>
void note(Priors& priors, const Map& map, const typename Map::key_type& key) {
  auto [noted, added] = priors.try_emplace(key);
  if (!added) return;
  if (auto it = map.find(key); it != map.end()) noted->second = it->second;
}

// Puts back each entry the priors hold, telling the journal first.
template <class Map, class Priors, class Journal>
void put_back(ChainState& state, Map& map, const Priors& priors, Journal journal) {
  for (const auto& [key, prior] : priors) {
    journal(state, key);
    if (prior) {
      map.insert_or_assign(key, *prior);
    } else {
      map.erase(key);
    }
  }
}

}  // namespace

template <>
struct RowValue<BlockPriors> {
  static core::Bytes encode(const BlockPriors& priors) { return encode_block_priors_row(priors); }
  static std::optional<BlockPriors> decode(core::ByteSpan bytes) {
    return decode_block_priors_row(bytes);
  }
};

namespace {

// The priors under their key name, one row per height.
StoredMap<BlockPriorsByHeight> stored_priors() {
  return StoredMap<BlockPriorsByHeight>{
      kBlockPriorsKey, &ActivityPriors::block_priors,
      [](const ChainState& s) -> const BlockPriorsByHeight& { return s.block_priors; },
      [](ChainState& s, BlockPriorsByHeight m) { s.block_priors = std::move(m); },
      decode_block_priors};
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
  state_.recording_spends = &spends_;
}

PriorsRecorder::~PriorsRecorder() {
  if (!open_) return;
  state_.recording_priors = nullptr;
  state_.recording_spends = nullptr;
}

void PriorsRecorder::keep() {
  if (!open_) return;
  state_.recording_priors = nullptr;
  state_.recording_spends = nullptr;
  open_ = false;
  file_block_spends(state_, height_, std::move(spends_));
  BlockPriorsByHeight& kept = state_.block_priors;
  const auto forget = [&](BlockPriorsByHeight::iterator from, BlockPriorsByHeight::iterator to) {
    for (auto it = from; it != to; ++it) journal_block_priors(state_, it->first);
    kept.erase(from, to);
  };
  forget(kept.lower_bound(height_), kept.end());
  if (height_ >= kKeptBlockPriors)
    forget(kept.begin(), kept.upper_bound(height_ - kKeptBlockPriors));
  journal_block_priors(state_, height_);
  kept.emplace(height_, std::move(priors_));
}

void restore_priors(ChainState& state, const BlockPriors& priors, bool block_replaced_leaf) {
  for (const auto& [address, prior] : priors.ledger) {
    journal_ledger_entry(state, address);
    state.activity_ledger.restore_entry(address, prior);
  }
  put_back(state, state.activity_action_counts, priors.action_counts, journal_action_count);
  put_back(state, state.pending_step_unlocks, priors.pending_step_unlocks,
           journal_pending_step_unlock);
  if (block_replaced_leaf) state.zelvance_accumulator = priors.leaf;
  state.state_root = priors.state_root;
}

void forget_block_priors(ChainState& state, std::uint64_t height) {
  if (!state.block_priors.contains(height)) return;
  journal_block_priors(state, height);
  state.block_priors.erase(height);
}

void add_block_priors_rewrite(const ChainState& state, const TreeHandle& chain_state,
                              WriteBatch& batch) {
  stored_priors().add_rewrite(state, chain_state, batch);
}

void add_block_priors_changes(const ChainState& state, const ActivityPriors& touched,
                              const TreeHandle& chain_state, WriteBatch& batch) {
  stored_priors().add_changes(state, touched, chain_state, batch);
}

void load_block_priors(ChainState& state) {
  state.block_priors_stored = false;
  const StoredMap<BlockPriorsByHeight> stored = stored_priors();
  bool whole_present = false;
  std::optional<BlockPriorsByHeight> whole = stored.read_whole(*state.storage, whole_present);
  if (whole_present) {
    // The earlier layout: the next write puts them in rows and removes the whole value.
    if (whole) state.block_priors = std::move(*whole);
    return;
  }
  if (auto rows = stored.read_entries(*state.storage)) {
    state.block_priors = std::move(*rows);
    state.block_priors_stored = true;
  }
}

core::Bytes encode_block_priors(const BlockPriorsByHeight& priors) {
  return core::encode_value(priors);
}

core::DecodeResult<BlockPriorsByHeight> decode_block_priors(core::ByteSpan bytes) {
  return core::decode_value<BlockPriorsByHeight>(bytes);
}

core::Bytes encode_block_priors_row(const BlockPriors& priors) {
  core::Bytes out = core::encode_value(priors);
  if (priors.contract) {
    const core::Bytes contract = core::encode_value(*priors.contract);
    out.insert(out.end(), contract.begin(), contract.end());
  }
  return out;
}

std::optional<BlockPriors> decode_block_priors_row(core::ByteSpan bytes) {
  core::Reader r(bytes);
  auto priors = core::FieldCodec::read_value<BlockPriors>(r);
  if (!priors) return std::nullopt;
  if (r.remaining() == 0) return std::move(*priors);
  auto contract = core::FieldCodec::read_value<ContractPriors>(r);
  if (!contract || r.remaining() != 0) return std::nullopt;
  priors->contract = std::move(*contract);
  return std::move(*priors);
}

}  // namespace orvane::storage::detail
