// A snapshot file streamed to disk as it is encoded, signed and checksummed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/chunk_relay.h"
#include "core/base/error.h"
#include "core/crypto/keys.h"

namespace orvane::node::detail {

// A snapshot's body in the two runs around the signature's field.
struct SnapshotBodySource {
  // Every byte before the signature's field.
  std::function<void(core::ChunkRelay&)> before_signature;
  // The signature's field holding `signature` (the record's own when none is given), then every
  // byte after it.
  std::function<void(core::ChunkRelay&, std::optional<core::ByteSpan> signature)> from_signature;
};

// Writes the file of the body (checksum, then body) through a ReplacingFile and gives its length.
// With a secret the body is signed: the signature hashes the whole signing form (the body with an
// empty signature) twice over, one hash behind the other. The first pass takes the body from the
// source and writes the run before the signature's field to the file as it goes; the second
// reads that run back from the file and asks the source for the rest again. A second pass that is
// not byte for byte the first (the file changed by another hand meanwhile, a source that says
// otherwise) fails the write and leaves no signature anywhere. The file never exists whole in
// memory: what is held at any time is a few relay chunks.
[[nodiscard]] core::Result<std::uint64_t> write_streamed_snapshot(const std::filesystem::path& path,
                                                                  const SnapshotBodySource& body,
                                                                  const core::SecretKey* secret);

}  // namespace orvane::node::detail
