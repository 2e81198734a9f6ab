// Hostile snapshot requests and chunk streams: a request reads without reserving beyond its
// bytes, and a stream of chunks cut from the input never makes the assembler hold more than the
// announcements allow or complete a file of another length than announced.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "network/sync_records.h"
#include "node/daemon/snapshot_exchange.h"

using namespace orvane;

namespace {

std::uint64_t take(const std::uint8_t*& data, std::size_t& size, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes && size > 0; ++i, ++data, --size)
    value |= std::uint64_t{*data} << (8 * i);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const node::SnapshotRequest request = node::SnapshotRequest::read(core::ByteSpan(data, size));
  if (size >= 20 && request.missing_chunks.size() > (size - 20) / 4) std::abort();
  if (size < 20 && !request.missing_chunks.empty()) std::abort();

  // Small announcements, so that whole files can complete: heights 1..4, up to 3 chunks.
  node::SnapshotAssembler assembler;
  node::SnapshotTime now{};
  while (size >= 4) {
    network::SnapshotChunk chunk;
    chunk.snapshot_height = 1 + take(data, size, 1) % 4;
    chunk.total_chunks = static_cast<std::uint32_t>(take(data, size, 1) % 4);
    chunk.chunk_index = static_cast<std::uint32_t>(take(data, size, 1) % 4);
    const std::uint64_t last = 1 + take(data, size, 1) % 8;
    chunk.total_bytes =
        chunk.total_chunks == 0 ? last : (chunk.total_chunks - 1) * node::kChunkBytes + last;
    const bool last_chunk = chunk.chunk_index + 1 == chunk.total_chunks;
    chunk.data.assign(last_chunk ? last : node::kChunkBytes, 0x5A);
    now += std::chrono::seconds(take(data, size, 1) % 64);
    const auto outcome = assembler.accept(chunk, 0, now);
    if (outcome.kind == node::SnapshotAssembler::Outcome::Kind::Completed &&
        outcome.bytes.size() != chunk.total_bytes) {
      std::abort();
    }
    if (assembler.assemblies() > node::kMaxAssemblies ||
        assembler.held_bytes() > node::kMaxAssemblyBytes) {
      std::abort();
    }
    assembler.drop_stale(0, now);
  }
  return 0;
}
