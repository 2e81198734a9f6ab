/*
 * Remembers what a block is about to overwrite, so the block can be undone, and moves those priors
 * between the state and the store. While a PriorsRecorder is open, the state points at its priors
 * and the note_ functions fill them just before each change; keep() files them under the block's
 * height, and restore_priors puts them back. Heights are journaled before their priors change, and
 * the journal's saved heights later choose which rows a write touches. Spent outputs live in rows
 * of their own: once written they leave memory, and bring_back_spent_outputs reads them again on
 * demand.
 */
#include "storage/detail/block_priors.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/codec/record_codec.h"
#include "core/records/utxo.h"
#include "storage/detail/spent_outputs.h"
#include "storage/detail/state_journal.h"
#include "storage/detail/stored_map.h"
#include "storage/log.h"
#include "storage/persistence.h"

namespace orvane::storage::detail {

namespace {

// The first note of a key in a block wins. With a count of 3 that goes to 4 and then 5, the first
// call stores 3 and the second returns early, so an undo lands on 3. A key the map lacks keeps an
// empty prior, which put_back reads as "erase".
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
      // An empty prior means the block created the entry, so undoing the block removes it.
      map.erase(key);
    }
  }
}

}  // namespace

// Must stand before stored_priors, the first use of the stored map with this value type. Rows take
// the row encoding, which carries the contract priors as a tail.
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

// Call before the ledger entry changes, since the current value is what gets copied. The journal
// is told on every call, the priors only while a recorder is open.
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

// Create it before the block changes anything, because the root and leaf are copied here. The
// state keeps a raw pointer to priors_, so the recorder must stay at its address until it closes.
PriorsRecorder::PriorsRecorder(ChainState& state, std::uint64_t height, bool replaces_leaf)
    : state_(state), height_(height) {
  priors_.state_root = state.state_root;
  if (replaces_leaf) priors_.leaf = state.zelvance_accumulator;
  state_.recording_priors = &priors_;
}

// Without keep() the priors are dropped and the state stops recording; changes already made to the
// state are not put back here.
PriorsRecorder::~PriorsRecorder() {
  if (!open_) return;
  state_.recording_priors = nullptr;
}

void PriorsRecorder::keep() {
  if (!open_) return;
  state_.recording_priors = nullptr;
  open_ = false;
  file_block_spends(state_, height_, {});
  BlockPriorsByHeight& kept = state_.block_priors;
  // Each height is journaled before it is erased, so that the next write of changes finds it and
  // removes its spent outputs' row.
  const auto forget = [&](BlockPriorsByHeight::iterator from, BlockPriorsByHeight::iterator to) {
    for (auto it = from; it != to; ++it) journal_block_priors(state_, it->first);
    kept.erase(from, to);
  };
  // Priors at this height or above belong to blocks this one replaces. They must go first, as
  // emplace below would leave an existing entry in place.
  forget(kept.lower_bound(height_), kept.end());
  // The check keeps the subtraction from wrapping below zero. Were the limit 100, height 250 would
  // drop everything up to 150 and leave 151 to 250, this block included.
  if (height_ >= kKeptBlockPriors)
    forget(kept.begin(), kept.upper_bound(height_ - kKeptBlockPriors));
  journal_block_priors(state_, height_);
  kept.emplace(height_, std::move(priors_));
}

// Expects the state as the block left it, so several blocks are undone from the newest down. The
// leaf flag must match the one given to the recorder: the leaf is recorded only for a block that
// replaced it.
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

namespace {

core::Bytes spent_row_key(std::uint64_t height) {
  core::Bytes key = entry_prefix(kBlockSpentKey);
  const core::Bytes encoded = encode_part(height);
  key.insert(key.end(), encoded.begin(), encoded.end());
  return key;
}

// Stored under the bare key name. Readers check that it is present and do not look at its value.
constexpr std::uint8_t kSpentRowsMark = 1;

void add_spent_row(const BlockPriors& priors, std::uint64_t height, const TreeHandle& tree,
                   WriteBatch& batch) {
  // An empty list gets no row, and bring_back_spent_outputs reads a missing row as an empty list.
  // The removal clears what another block at this height may have left.
  if (priors.spent_outputs.empty()) {
    batch.remove(tree, spent_row_key(height));
  } else {
    batch.put(tree, spent_row_key(height), core::encode_utxo_list(priors.spent_outputs));
  }
}

// Swapping with a temporary releases the vector's memory, which clear() would keep allocated.
void let_go_of_spent_outputs(BlockPriors& priors) {
  if (priors.spent_outputs_stored) return;
  std::vector<core::UtxoEntry>().swap(priors.spent_outputs);
  priors.spent_outputs_stored = true;
}

// Whether the store says its spent outputs' rows are there for every kept block; none when it
// cannot be read.
std::optional<bool> spent_rows_marked(const Storage& storage) {
  auto mark = storage.tree_get(kChainStateTree, text_bytes(kBlockSpentKey));
  if (!mark) {
    state_log()->error("chain_state key \"{}\" could not be read, keeping the replayed value: {}",
                       kBlockSpentKey, mark.error());
    return std::nullopt;
  }
  return mark->has_value();
}

}  // namespace

// A rewrite covers every kept height; otherwise only the journaled heights are visited, and
// touched must not be null.
void add_spent_output_rows(const ChainState& state, const ActivityPriors* touched, bool rewrite,
                           const TreeHandle& chain_state, WriteBatch& batch) {
  if (rewrite) {
    const bool any_stored = std::ranges::any_of(
        state.block_priors, [](const auto& kept) { return kept.second.spent_outputs_stored; });
    // Rows only the store holds stay; otherwise none is left of heights no longer kept.
    if (!any_stored) {
      // The range runs from the prefix to the prefix with its last byte raised by one, which spans
      // the keys that begin with it. It is queued ahead of the puts below so that it does not take
      // the new rows with it.
      const core::Bytes first = entry_prefix(kBlockSpentKey);
      core::Bytes last = first;
      ++last.back();
      batch.remove_range(chain_state, first, last);
    }
    // An entry marked as stored has an empty list in memory; writing it would remove the row that
    // holds its outputs.
    for (const auto& [height, priors] : state.block_priors) {
      if (!priors.spent_outputs_stored) add_spent_row(priors, height, chain_state, batch);
    }
    batch.put(chain_state, text_bytes(kBlockSpentKey), core::Bytes{kSpentRowsMark});
    return;
  }
  for (const auto& [height, prior] : touched->block_priors.saved()) {
    const auto now = state.block_priors.find(height);
    if (now == state.block_priors.end()) {
      batch.remove(chain_state, spent_row_key(height));
    } else if (!now->second.spent_outputs_stored) {
      add_spent_row(now->second, height, chain_state, batch);
    }
  }
}

// Call after the batch is written, with the same arguments as add_spent_output_rows, because it
// discards the copies in memory that a failed write would still need.
void note_spent_output_rows_written(ChainState& state, const ActivityPriors* touched,
                                    bool rewrite) {
  if (rewrite) {
    for (auto& [height, priors] : state.block_priors) let_go_of_spent_outputs(priors);
    return;
  }
  for (const auto& [height, prior] : touched->block_priors.saved()) {
    if (auto now = state.block_priors.find(height); now != state.block_priors.end())
      let_go_of_spent_outputs(now->second);
  }
}

// Nothing in the state changes until the row has been read and decoded, so a failure leaves the
// entry marked as stored.
Result<void> bring_back_spent_outputs(ChainState& state, const Storage& storage,
                                      std::uint64_t height) {
  const auto kept = state.block_priors.find(height);
  if (kept == state.block_priors.end() || !kept->second.spent_outputs_stored) return {};
  auto row = storage.tree_get(kChainStateTree, spent_row_key(height));
  if (!row) return core::fail(row.error());
  std::vector<core::UtxoEntry> spent;
  if (*row) {
    auto decoded = core::decode_utxo_list(**row);
    if (!decoded) {
      return core::fail(core::CoreError::serialization_error(fmt::format(
          "spent outputs of block {} do not decode: {}", height, decoded.error().text)));
    }
    spent = std::move(*decoded);
  }
  // Journaling the height and clearing the mark make the next write of changes put this row again.
  journal_block_priors(state, height);
  kept->second.spent_outputs = std::move(spent);
  kept->second.spent_outputs_stored = false;
  return {};
}

// Replaces the replayed priors with the stored ones. If the priors or the mark cannot be read, the
// replayed ones stay and block_priors_stored remains false.
void load_block_priors(ChainState& state) {
  state.block_priors_stored = false;
  const StoredMap<BlockPriorsByHeight> stored = stored_priors();
  // What the replay recorded stays for the spent outputs a store written before holds no row of.
  bool whole_present = false;
  std::optional<BlockPriorsByHeight> whole = stored.read_whole(*state.storage, whole_present);
  std::optional<BlockPriorsByHeight> rows;
  if (!whole_present) rows = stored.read_entries(*state.storage);
  // The earlier layout: the next write puts them in rows and removes the whole value.
  std::optional<BlockPriorsByHeight>& read = whole_present ? whole : rows;
  if (!read) return;
  const std::optional<bool> marked = spent_rows_marked(*state.storage);
  if (!marked) return;
  for (auto& [height, priors] : *read) {
    if (*marked) {
      // The outputs stay in the store until bring_back_spent_outputs asks for them.
      priors.spent_outputs_stored = true;
    } else if (auto at = state.block_priors.find(height); at != state.block_priors.end()) {
      // With no mark, a missing row proves nothing, so the outputs come from the replay, before
      // its map is overwritten below.
      priors.spent_outputs = std::move(at->second.spent_outputs);
    }
  }
  state.block_priors = std::move(*read);
  // Without the rows of the spent outputs every row is written again, theirs with them.
  state.block_priors_stored = !whole_present && *marked;
}

core::Bytes encode_block_priors(const BlockPriorsByHeight& priors) {
  return core::encode_value(priors);
}

core::DecodeResult<BlockPriorsByHeight> decode_block_priors(core::ByteSpan bytes) {
  return core::decode_value<BlockPriorsByHeight>(bytes);
}

// The contract follows with no flag or length of its own, so a row without one is just the plain
// encoding.
core::Bytes encode_block_priors_row(const BlockPriors& priors) {
  core::Bytes out = core::encode_value(priors);
  if (priors.contract) {
    const core::Bytes contract = core::encode_value(*priors.contract);
    out.insert(out.end(), contract.begin(), contract.end());
  }
  return out;
}

// Leftover bytes are what signal a contract. They must decode as one and be used up exactly; a few
// stray bytes make the whole row unreadable.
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
