// The records carried inside the block-sync and snapshot messages, in the chain's record layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records/block.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "network/error.h"

namespace orvane::network {

// A request for `count` blocks from `start_height` on; always 16 bytes.
struct BlockSyncRequest {
  std::uint64_t start_height = 0;
  std::uint64_t count = 0;

  static constexpr std::uint64_t kEncodedSize = 16;

  std::uint64_t encoded_size() const;  // kEncodedSize
  void encode(core::Writer& w) const;
  static core::DecodeResult<BlockSyncRequest> decode(core::Reader& r);

  friend bool operator==(const BlockSyncRequest&, const BlockSyncRequest&) = default;
};

// Blocks answering a sync request (u64 count, then each block), then the sender's height.
struct BlockSyncResponse {
  std::vector<core::Block> blocks;
  std::uint64_t total_height = 0;

  std::uint64_t encoded_size() const;
  void encode(core::Writer& w) const;
  void encode_into(core::Bytes& out) const;
  static core::DecodeResult<BlockSyncResponse> decode(core::Reader& r);

  friend bool operator==(const BlockSyncResponse&, const BlockSyncResponse&) = default;
};

// One slice of a snapshot file; 32 + data length bytes.
struct SnapshotChunk {
  std::uint64_t snapshot_height = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_index = 0;
  std::uint64_t total_bytes = 0;
  core::Bytes data;

  std::uint64_t encoded_size() const;  // 32 + data length
  void encode(core::Writer& w) const;
  void encode_into(core::Bytes& out) const;
  static core::DecodeResult<SnapshotChunk> decode(core::Reader& r);

  friend bool operator==(const SnapshotChunk&, const SnapshotChunk&) = default;
};

// What a node asks for a snapshot with: its height, the snapshot height it resumes (0 for a fresh
// snapshot), then a u32 count and the u32 indices of the chunks it still lacks. 20 + 4n bytes.
struct SnapshotRequestPayload {
  std::uint64_t requester_height = 0;
  std::uint64_t snapshot_height = 0;
  std::vector<std::uint32_t> missing_chunks;

  std::uint64_t encoded_size() const { return 20 + 4 * missing_chunks.size(); }
  void encode(core::Writer& w) const;
  // The count is checked against the bytes left before anything is reserved.
  static core::DecodeResult<SnapshotRequestPayload> decode(core::Reader& r);

  friend bool operator==(const SnapshotRequestPayload&, const SnapshotRequestPayload&) = default;
};

// The payloads of the block-sync and snapshot-chunk events, read from the start of the bytes
// (trailing bytes ignored). A failure reads "deserialize: {the decoder's message}".
NetResult<BlockSyncRequest> decode_block_sync_request(core::ByteSpan bytes);
NetResult<BlockSyncResponse> decode_block_sync_response(core::ByteSpan bytes);
NetResult<SnapshotChunk> decode_snapshot_chunk(core::ByteSpan bytes);

// What the decoded response holds in memory beyond the bytes it was decoded from: the records
// themselves (blocks, transactions, their inputs and outputs, proofs, attestations), each of
// which the encoding may carry in a few bytes.
std::size_t held_beyond_bytes(const BlockSyncResponse& response);

}  // namespace orvane::network
