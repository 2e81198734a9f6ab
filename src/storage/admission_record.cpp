/*
 * Keeps the verdicts a block's commit reached, so that a replay of the same block can take them
 * over instead of working them out again. A record is the block hash followed by up to three lists
 * of transaction positions, and the decoder must read them in the order the encoder wrote them.
 * Records are stored by height, added or removed through the caller's batch, and come back only
 * when they decode fully and carry the hash of the block asked about.
 */
#include "storage/detail/admission_record.h"

#include "core/codec/codec.h"
#include "storage/block_reads.h"

namespace orvane::storage::detail {

core::Bytes encode_admission_record(const AdmissionRecord& record) {
  // The hash first, the counted lists after it.
  core::Bytes out(record.block_hash.bytes.begin(), record.block_hash.bytes.end());
  core::Writer w(out);
  w.count(record.forfeit_refused.size());
  for (const std::size_t position : record.forfeit_refused) w.u64(position);
  // A later list needs the earlier ones in place: a voucher list follows a proof list, if empty.
  if (record.proof_failed || record.voucher_refused) {
    const DroppedSet none;
    const DroppedSet& failed = record.proof_failed ? *record.proof_failed : none;
    w.count(failed.size());
    for (const std::size_t position : failed) w.u64(position);
  }
  if (record.voucher_refused) {
    w.count(record.voucher_refused->size());
    for (const std::size_t position : *record.voucher_refused) w.u64(position);
  }
  return out;
}

namespace {

// `count` ascending u64 positions, each checked against the bytes left before it is read.
std::optional<DroppedSet> read_positions(core::Reader& r, std::uint64_t count) {
  // Dividing the bytes left, rather than multiplying the count, cannot overflow: 20 bytes left
  // admit at most 2 positions.
  if (count > r.remaining() / 8) return std::nullopt;
  DroppedSet positions;
  std::optional<std::uint64_t> previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto position = r.u64();
    // Equal or falling positions, such as 5 then 3, refuse the whole list; the rising order also
    // makes the end the right insertion hint below.
    if (!position || (previous && *position <= *previous)) return std::nullopt;
    previous = *position;
    positions.insert(positions.end(), static_cast<std::size_t>(*position));
  }
  return positions;
}

}  // namespace

std::optional<AdmissionRecord> decode_admission_record(core::ByteSpan bytes) {
  core::Reader r(bytes);
  AdmissionRecord record;
  auto hash = r.bytes32();
  auto count = r.count();
  if (!hash || !count) return std::nullopt;
  record.block_hash.bytes = *hash;
  auto refused = read_positions(r, *count);
  if (!refused) return std::nullopt;
  record.forfeit_refused = std::move(*refused);
  // A record may end here. The later lists then stay unset, which differs from empty: a replay
  // checks the proofs itself instead of taking it that none failed.
  if (r.remaining() == 0) return record;
  auto failed_count = r.count();
  if (!failed_count) return std::nullopt;
  auto failed = read_positions(r, *failed_count);
  if (!failed) return std::nullopt;
  record.proof_failed = std::move(*failed);
  if (r.remaining() == 0) return record;
  auto voucher_count = r.count();
  if (!voucher_count) return std::nullopt;
  auto vouchers = read_positions(r, *voucher_count);
  if (!vouchers || r.remaining() != 0) return std::nullopt;
  record.voucher_refused = std::move(*vouchers);
  return record;
}

std::optional<AdmissionRecord> recorded_admission(const ChainState& state,
                                                  const core::Block& block) {
  if (!state.storage) return std::nullopt;
  auto stored = state.storage->tree_get(kBlockHashesTree, height_key(block.header.height));
  if (!stored || !*stored) return std::nullopt;
  auto record = decode_admission_record(**stored);
  // The key is the height alone, so the hash keeps another block at that height from taking over
  // these verdicts.
  if (!record || record->block_hash != block.header.hash()) return std::nullopt;
  return record;
}

void add_admission_record(const ChainState& state, WriteBatch& batch, const core::Block& block,
                          const DroppedSet& forfeit_refused, const DroppedSet& proof_failed,
                          const DroppedSet& voucher_refused) {
  if (!state.storage) return;
  auto tree = state.storage->lookup_tree(kBlockHashesTree);
  if (!tree) return;
  // All three sets are passed, so even empty ones are written as recorded verdicts.
  batch.put(*tree, height_key(block.header.height),
            encode_admission_record(AdmissionRecord{block.header.hash(), forfeit_refused,
                                                    proof_failed, voucher_refused}));
}

void add_admission_record_removal(const ChainState& state, WriteBatch& batch,
                                  std::uint64_t height) {
  if (!state.storage) return;
  auto tree = state.storage->lookup_tree(kBlockHashesTree);
  if (tree) batch.remove(*tree, height_key(height));
}

}  // namespace orvane::storage::detail
