// The admission record of a stored block: which of its transactions the commit refused for an
// unpaid slashing forfeit, whose sender proofs it found not to hold, and which step vouchers it
// refused because their key was no registered validator's. Forfeits come from the slashing
// ledger and the validators from the consensus registry, both outside the chain state and
// changing over time; a replay of the block (start-up, rebuild) honours the record instead of
// judging the block by the ledgers of its own day, so it drops exactly what the commit dropped.
// The proofs are the commit's own checks, which a replay takes from the record instead of
// checking every signature of the chain again.
//
// Kept in tree `block_hashes` under the block's 8-byte height key, written in the same batch as
// the block and removed with it: the block's hash (32 bytes, raw), then a u64 count and that many
// u64 positions in `Block::transactions`, ascending, all little-endian; then, in records that
// carry the proof verdicts, a second such list: the positions whose proof failed; then, in
// records that carry the voucher verdicts, a third: the refused step vouchers. A record without
// a list (written before it was kept) leaves the replay to judge that itself. A record is
// honoured only for the block whose hash it carries.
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
  std::optional<DroppedSet> proof_failed;     // among the kinds that need a sender proof
  std::optional<DroppedSet> voucher_refused;  // step vouchers whose key was no validator's

  friend bool operator==(const AdmissionRecord&, const AdmissionRecord&) = default;
};

core::Bytes encode_admission_record(const AdmissionRecord& record);
// None for bytes of any other layout: too short, a count the bytes do not hold, trailing bytes,
// or positions out of order.
std::optional<AdmissionRecord> decode_admission_record(core::ByteSpan bytes);

// The stored record of this very block; none without storage, without a record for its height,
// or with a record of another block.
std::optional<AdmissionRecord> recorded_admission(const ChainState& state,
                                                  const core::Block& block);

// Adds the put of the block's record to `batch`; nothing without storage.
void add_admission_record(const ChainState& state, WriteBatch& batch, const core::Block& block,
                          const DroppedSet& forfeit_refused, const DroppedSet& proof_failed,
                          const DroppedSet& voucher_refused);
// Adds the removal of the record of that height to `batch`; nothing without storage.
void add_admission_record_removal(const ChainState& state, WriteBatch& batch, std::uint64_t height);

}  // namespace orvane::storage::detail
