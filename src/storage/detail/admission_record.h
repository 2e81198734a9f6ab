// The admission record of a stored block: which of its transactions the commit refused for an
// unpaid slashing forfeit. Forfeits come from the slashing ledger, outside the chain state, and
// change over time; a replay of the block (start-up, rebuild) honours the record instead of
// judging the block by the forfeits of its own day, so it drops exactly what the commit dropped.
//
// Kept in tree `block_hashes` under the block's 8-byte height key, written in the same batch as
// the block and removed with it: the block's hash (32 bytes, raw), then a u64 count and that many
// u64 positions in `Block::transactions`, ascending, all little-endian. A record is honoured only
// for the block whose hash it carries.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage::detail {

struct AdmissionRecord {
  core::Hash block_hash;
  DroppedSet forfeit_refused;

  friend bool operator==(const AdmissionRecord&, const AdmissionRecord&) = default;
};

core::Bytes encode_admission_record(const AdmissionRecord& record);
// None for bytes of any other layout: too short, a count the bytes do not hold, trailing bytes,
// or positions out of order.
std::optional<AdmissionRecord> decode_admission_record(core::ByteSpan bytes);

// The positions the commit of this very block refused for a forfeit, as its stored record says;
// none without storage, without a record for its height, or with a record of another block.
std::optional<DroppedSet> recorded_forfeit_refusals(const ChainState& state, const core::Block& block);

// Adds the put of the block's record to `batch`; nothing without storage.
void add_admission_record(const ChainState& state, WriteBatch& batch, const core::Block& block,
                          const DroppedSet& forfeit_refused);
// Adds the removal of the record of that height to `batch`; nothing without storage.
void add_admission_record_removal(const ChainState& state, WriteBatch& batch, std::uint64_t height);

}  // namespace orvane::storage::detail
