#include "network/sync_records.h"

#include <utility>

namespace orvane::network {

using core::DecodeResult;
using core::Reader;
using core::Writer;

void BlockSyncRequest::encode(Writer& w) const {
  w.u64(start_height);
  w.u64(count);
}

DecodeResult<BlockSyncRequest> BlockSyncRequest::decode(Reader& r) {
  auto start = r.u64();
  if (!start) return std::unexpected(start.error());
  auto n = r.u64();
  if (!n) return std::unexpected(n.error());
  return BlockSyncRequest{*start, *n};
}

std::uint64_t BlockSyncResponse::encoded_size() const {
  std::uint64_t n = core::encoded_size::kCount + core::encoded_size::kU64;
  for (const auto& b : blocks) n += b.encoded_size();
  return n;
}

void BlockSyncResponse::encode(Writer& w) const {
  w.count(blocks.size());
  for (const auto& b : blocks) b.encode(w);
  w.u64(total_height);
}

void BlockSyncResponse::encode_into(core::Bytes& out) const {
  out.reserve(out.size() + static_cast<std::size_t>(encoded_size()));
  Writer w(out);
  encode(w);
}

DecodeResult<BlockSyncResponse> BlockSyncResponse::decode(Reader& r) {
  auto blocks = core::read_list<core::Block>(r, [](Reader& rr) { return core::Block::decode(rr); });
  if (!blocks) return std::unexpected(blocks.error());
  auto height = r.u64();
  if (!height) return std::unexpected(height.error());
  return BlockSyncResponse{std::move(*blocks), *height};
}

void SnapshotChunk::encode(Writer& w) const {
  w.u64(snapshot_height);
  w.u32(total_chunks);
  w.u32(chunk_index);
  w.u64(total_bytes);
  w.byte_string(data);
}

void SnapshotChunk::encode_into(core::Bytes& out) const {
  out.reserve(out.size() + static_cast<std::size_t>(encoded_size()));
  Writer w(out);
  encode(w);
}

DecodeResult<SnapshotChunk> SnapshotChunk::decode(Reader& r) {
  SnapshotChunk c;
  auto height = r.u64();
  if (!height) return std::unexpected(height.error());
  auto total = r.u32();
  if (!total) return std::unexpected(total.error());
  auto index = r.u32();
  if (!index) return std::unexpected(index.error());
  auto bytes = r.u64();
  if (!bytes) return std::unexpected(bytes.error());
  auto data = r.byte_string();
  if (!data) return std::unexpected(data.error());
  c.snapshot_height = *height;
  c.total_chunks = *total;
  c.chunk_index = *index;
  c.total_bytes = *bytes;
  c.data = std::move(*data);
  return c;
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
  if (static_cast<std::uint64_t>(*n) * 4 > r.remaining()) return std::unexpected(core::eof_error());
  p.requester_height = *requester;
  p.snapshot_height = *snapshot;
  p.missing_chunks.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) p.missing_chunks.push_back(*r.u32());
  return p;
}

}  // namespace orvane::network
