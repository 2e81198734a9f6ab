// GET /snapshot/info and GET /snapshot/chunk?i=N: the cached snapshot file in 1 MiB pieces, for
// nodes that sync over HTTP. The server never builds a snapshot; it serves what the main loop
// cached, and 503 until there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/rpc_state.h"

namespace orvane::rpc {

inline constexpr std::uint64_t kSnapshotHttpChunkSize = 1'048'576;
inline constexpr std::string_view kSnapshotUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\n\r\n";

// The complete answer to a request whose text begins with "GET ".
std::string serve_snapshot_get(std::string_view request_text, const RpcState& state);

// The first "i=" (else "index=") piece of the query that holds an unsigned decimal number.
std::optional<std::uint64_t> parse_chunk_index(std::string_view query);

}  // namespace orvane::rpc
