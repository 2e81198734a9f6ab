/*
 * Defines the field order, encoding and decoding of the block-sync and snapshot records. Three
 * record types list their fields in RecordInfo specialisations and are handed to a codec macro,
 * while SnapshotRequestPayload is written and read by hand. The decode functions at the end wrap
 * the core decoder and turn its errors into network errors. Peers must agree on this layout, so
 * changing a field's order or width breaks the exchange.
 */
#include "network/sync_records.h"

#include <tuple>
#include <utility>

#include "core/codec/record_codec.h"

namespace orvane::core {

// The specialisations belong in core, where the template lives, and must come before the codec
// first uses them.
template <>
struct RecordInfo<network::BlockSyncRequest> {
  static auto fields(auto& q) { return std::tie(q.start_height, q.count); }
};

template <>
struct RecordInfo<network::BlockSyncResponse> {
  static auto fields(auto& s) { return std::tie(s.blocks, s.total_height); }
};

template <>
struct RecordInfo<network::SnapshotChunk> {
  static auto fields(auto& c) {
    // The fixed fields take 8 + 4 + 4 + 8 = 24 bytes; the other 8 of the 32 beside the data hold
    // its length.
    return std::tie(c.snapshot_height, c.total_chunks, c.chunk_index, c.total_bytes, c.data);
  }
};

}  // namespace orvane::core

namespace orvane::network {

using core::DecodeResult;
using core::Reader;
using core::Writer;

ORVANE_RECORD_CODEC_MEMBERS(BlockSyncRequest)
ORVANE_RECORD_CODEC_MEMBERS(BlockSyncResponse)
ORVANE_RECORD_CODEC_MEMBERS(SnapshotChunk)

void BlockSyncResponse::encode_into(core::Bytes& out) const {
  // Counts what the buffer already holds, so that appending this record need not make it grow
  // again.
  out.reserve(out.size() + static_cast<std::size_t>(encoded_size()));
  Writer w(out);
  encode(w);
}

void SnapshotChunk::encode_into(core::Bytes& out) const {
  out.reserve(out.size() + static_cast<std::size_t>(encoded_size()));
  Writer w(out);
  encode(w);
}

void SnapshotRequestPayload::encode(Writer& w) const {
  w.u64(requester_height);
  w.u64(snapshot_height);
  w.u32(static_cast<std::uint32_t>(missing_chunks.size()));
  for (std::uint32_t i : missing_chunks) w.u32(i);
}

DecodeResult<SnapshotRequestPayload> SnapshotRequestPayload::decode(Reader& r) {
  SnapshotRequestPayload p;
  auto requester = r.u64();
  if (!requester) return std::unexpected(requester.error());
  auto snapshot = r.u64();
  if (!snapshot) return std::unexpected(snapshot.error());
  auto n = r.u32();
  if (!n) return std::unexpected(n.error());
  // Widened to 64 bits because a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass.
  // A count larger than the input can hold fails here, before the reserve.
  if (static_cast<std::uint64_t>(*n) * 4 > r.remaining()) return std::unexpected(core::eof_error());
  p.requester_height = *requester;
  p.snapshot_height = *snapshot;
  p.missing_chunks.reserve(*n);
  // Each read can be dereferenced unchecked because the test above proved that 4 bytes per index
  // remain.
  for (std::uint32_t i = 0; i < *n; ++i) p.missing_chunks.push_back(*r.u32());
  return p;
}

namespace {

template <class T>
NetResult<T> decode_payload(core::ByteSpan bytes) {
  auto record = core::from_bytes<T>(bytes);
  if (!record) return net_fail(record.error().text);
  // The move hands over the decoded vectors; returning the plain value would copy them.
  return std::move(*record);
}

}  // namespace

NetResult<BlockSyncRequest> decode_block_sync_request(core::ByteSpan bytes) {
  return decode_payload<BlockSyncRequest>(bytes);
}

NetResult<BlockSyncResponse> decode_block_sync_response(core::ByteSpan bytes) {
  return decode_payload<BlockSyncResponse>(bytes);
}

NetResult<SnapshotChunk> decode_snapshot_chunk(core::ByteSpan bytes) {
  return decode_payload<SnapshotChunk>(bytes);
}

std::size_t held_beyond_bytes(const BlockSyncResponse& response) {
  // Capacity rather than size, since spare slots take memory too: 3 blocks in a vector with room
  // for 4 count as 4.
  std::size_t held = response.blocks.capacity() * sizeof(core::Block);
  for (const core::Block& block : response.blocks) {
    held += block.transactions.capacity() * sizeof(core::Transaction) +
            block.zelvance_proofs.capacity() * sizeof(core::ZelvanceProof) +
            block.attestations.capacity() * sizeof(core::Attestation);
    for (const core::Transaction& tx : block.transactions) {
      held += tx.inputs.capacity() * sizeof(core::TxInput) +
              tx.outputs.capacity() * sizeof(core::TxOutput);
    }
  }
  return held;
}

}  // namespace orvane::network
