// The priors a block leaves for its undo (BlockPriors): noted by the places that change the
// activity ledger, the action counts and the pending step unlocks while a block is applied, put
// back by the undo, and their bytes in tree `chain_state`.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/record_codec.h"
#include "core/records/address.h"
#include "core/records/collections.h"
#include "storage/chain_state.h"
#include "storage/detail/entry_priors.h"
#include "storage/storage.h"

namespace orvane::core {

template <>
struct RecordInfo<storage::StateLeaf> {
  static auto fields(auto& leaf) { return std::tie(leaf.key, leaf.value, leaf.digest); }
};

// The fields every stored priors value has had; the contract priors follow them in a row only
// (encode_block_priors_row).
template <>
struct RecordInfo<storage::BlockPriors> {
  static auto fields(auto& p) {
    return std::tie(p.ledger, p.action_counts, p.pending_step_unlocks, p.state_root, p.leaf);
  }
};

template <>
struct RecordInfo<storage::GasBurnRecord> {
  static auto fields(auto& r) { return std::tie(r.tx_hash, r.amount, r.block_height); }
};

template <class T>
struct RecordInfo<storage::ListPriors<T>> {
  static auto fields(auto& l) { return std::tie(l.length, l.dropped); }
};

template <>
struct RecordInfo<storage::ContractPriors> {
  static auto fields(auto& p) {
    return std::tie(p.contracts, p.storage, p.outputs, p.logs, p.burns);
  }
};

}  // namespace orvane::core

namespace orvane::storage::detail {

// Each saves the entry as it is now the first time the block touches it; nothing while no block
// is recorded (an undo, a test poking the state).
void note_ledger_entry(ChainState& state, const core::Address& address);
void note_action_count(ChainState& state, const core::ActivityActionKey& key);
void note_pending_step_unlock(ChainState& state, const core::Address& address);

// Records what the block at `height` changes while it lives; the priors then join the state's,
// replacing any of that height or above (left by a branch since abandoned) and dropping those too
// deep to keep. The entries the block spends join its priors as it spends them
// (take_spent_output).
class PriorsRecorder {
 public:
  PriorsRecorder(ChainState& state, std::uint64_t height, bool replaces_leaf);
  ~PriorsRecorder();
  PriorsRecorder(const PriorsRecorder&) = delete;
  PriorsRecorder& operator=(const PriorsRecorder&) = delete;

  // Stops recording and files the priors under the block's height.
  void keep();

 private:
  ChainState& state_;
  std::uint64_t height_;
  BlockPriors priors_;
  bool open_ = true;
};

// Puts back the entries and the root (and the leaf, when the block replaced it) that `priors`
// hold, each change told to the journal.
void restore_priors(ChainState& state, const BlockPriors& priors, bool block_replaced_leaf);
// Drops the priors of that height (an undone block's), told to the journal.
void forget_block_priors(ChainState& state, std::uint64_t height);

// The stored rows of the priors (under kBlockPriorsKey, one per height, as the activity maps keep
// theirs, the value laid out by encode_block_priors_row): all of them rewritten, any whole value
// of the earlier layout removed; or the put of each height in `touched` still kept and the
// removal of the rest.
void add_block_priors_rewrite(const ChainState& state, const TreeHandle& chain_state,
                              WriteBatch& batch);
void add_block_priors_changes(const ChainState& state, const ActivityPriors& touched,
                              const TreeHandle& chain_state, WriteBatch& batch);
// The rows of the spent outputs go with the priors rows: the put of each height's row that the
// priors hold in memory (removed where they spent nothing), the removal of each height no longer
// kept; on a rewrite every in-memory height's row and the mark that the rows are all there.
// `rewrite` says which of the two the priors rows take.
void add_spent_output_rows(const ChainState& state, const ActivityPriors* touched, bool rewrite,
                           const TreeHandle& chain_state, WriteBatch& batch);
// Once the batch holding those rows is written: the in-memory spent outputs of the heights it
// wrote are let go, their rows now holding them.
void note_spent_output_rows_written(ChainState& state, const ActivityPriors* touched, bool rewrite);
// Reads the spent outputs of the priors at `height` back from their row when only the row holds
// them, told to the journal; nothing when there are no such priors or memory holds them. A failed
// read, or a row that does not decode, is the failure and changes nothing.
Result<void> bring_back_spent_outputs(ChainState& state, const Storage& storage,
                                      std::uint64_t height);

// Replaces the priors with the stored ones, rows or the earlier whole value; a store that cannot
// be read leaves what the replay recorded. Sets `block_priors_stored` when the rows are the
// priors held. Where the store holds the spent outputs' rows, memory lets go of those the replay
// recorded; where it does not (a store written before they were kept), the replay's stay in
// memory and the next write puts every row.
void load_block_priors(ChainState& state);

// The priors of many heights as one value: the earlier layout, which holds no contract priors.
core::Bytes encode_block_priors(const BlockPriorsByHeight& priors);
core::DecodeResult<BlockPriorsByHeight> decode_block_priors(core::ByteSpan bytes);

// One height's priors as its row holds them: the fields of the earlier layout, then the contract
// priors when the block kept them. A row that ends after the earlier fields (as every row written
// before contract priors were kept does) reads as priors without them; anything else must be read
// whole or the row does not decode.
core::Bytes encode_block_priors_row(const BlockPriors& priors);
std::optional<BlockPriors> decode_block_priors_row(core::ByteSpan bytes);

}  // namespace orvane::storage::detail
