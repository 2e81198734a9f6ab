// Block application: moving the chain state from one block to the next. The commit
// (ChainState::apply_block) and the replay of stored blocks (ChainState::replay_block) share one
// set of per-kind rules and reach the same state from the same block; they differ only in what a
// commit refuses and a replay skips (an over-minted coinbase), in their log texts and in the
// commit's write.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "storage/chain_state.h"

namespace orvane::storage {

// A Stake of at least this many base units (1,000 coins) counts as a Stake activity action.
inline constexpr core::u128 kStakeActionMinimum = core::u128{1'000} * core::kBaseUnitsPerCoin;

// The key of the state leaf of the block at a height: "zelvance/{height}".
core::Bytes zelvance_leaf_key(std::uint64_t height);

namespace detail {

// What a replay of a stored block dropped, and which of those it dropped for a forfeit or a
// voucher key (the block's admission record, which a rebuild writes again with the block).
struct ReplayedBlock {
  DroppedSet dropped;
  core::Amount gas_burned;
  DroppedSet forfeit_refused;
  DroppedSet proof_failed;  // positions whose sender proof did not hold
  DroppedSet voucher_refused;
  ContractRuns contract_runs;
};
struct AdmissionRecord;
// With `verdicts`, the replay honours those instead of the block's stored record (a block brought
// through elsewhere, whose commit judged it under the ledgers of its own branch).
ReplayedBlock replay_stored_block(ChainState& state, const core::Block& block,
                                  const AdmissionRecord* verdicts = nullptr);

}  // namespace detail

// Replaces the state leaf with {key, value, SHA-256 of the pair encoded}. The digest does not
// depend on any earlier leaf.
void state_hash_update(ChainState& state, core::ByteSpan key, core::ByteSpan value);

}  // namespace orvane::storage
