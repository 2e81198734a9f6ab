#include "storage/detail/admission_record.h"

#include "core/codec/codec.h"
#include "storage/block_reads.h"

namespace orvane::storage::detail {

core::Bytes encode_admission_record(const AdmissionRecord& record) {
  core::Bytes out;
  core::Writer w(out);
  w.bytes32(record.block_hash.bytes);
  w.count(record.forfeit_refused.size());
  for (const std::size_t position : record.forfeit_refused) w.u64(position);
  return out;
}

std::optional<AdmissionRecord> decode_admission_record(core::ByteSpan bytes) {
  core::Reader r(bytes);
  AdmissionRecord record;
  auto hash = r.bytes32();
  auto count = r.count();
  if (!hash || !count) return std::nullopt;
  record.block_hash.bytes = *hash;
  // Eight bytes per position: a count the bytes cannot hold is refused before anything is read.
  if (*count != r.remaining() / 8 || r.remaining() % 8 != 0) return std::nullopt;
  std::optional<std::uint64_t> previous;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto position = r.u64();
    if (!position || (previous && *position <= *previous)) return std::nullopt;
    previous = *position;
    record.forfeit_refused.insert(record.forfeit_refused.end(), static_cast<std::size_t>(*position));
  }
  return record;
}

std::optional<DroppedSet> recorded_forfeit_refusals(const ChainState& state, const core::Block& block) {
  if (!state.storage) return std::nullopt;
  auto stored = state.storage->tree_get(kBlockHashesTree, height_key(block.header.height));
  if (!stored || !*stored) return std::nullopt;
  auto record = decode_admission_record(**stored);
  if (!record || record->block_hash != block.header.hash()) return std::nullopt;
  return std::move(record->forfeit_refused);
}

void add_admission_record(const ChainState& state, WriteBatch& batch, const core::Block& block,
                          const DroppedSet& forfeit_refused) {
  if (!state.storage) return;
  auto tree = state.storage->lookup_tree(kBlockHashesTree);
  if (!tree) return;
  batch.put(*tree, height_key(block.header.height),
            encode_admission_record(AdmissionRecord{block.header.hash(), forfeit_refused}));
}

void add_admission_record_removal(const ChainState& state, WriteBatch& batch, std::uint64_t height) {
  if (!state.storage) return;
  auto tree = state.storage->lookup_tree(kBlockHashesTree);
  if (tree) batch.remove(*tree, height_key(height));
}

}  // namespace orvane::storage::detail
