/*
 * Answers the two snapshot requests with a whole HTTP/1.1 response held in one string. The target
 * is taken from the request line and split at the first '?', and its path must match exactly; the
 * query matters only for a chunk. Both answers are built inside the cache's read callback, so the
 * height, counts and bytes in one response describe the same cached snapshot. Separate requests
 * may meet different snapshots, and the height header lets a client notice.
 */
#include "rpc/snapshot_endpoint.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "rpc/connection.h"
#include "rpc/detail/text.h"

namespace orvane::rpc {
namespace {

// Rounds up by testing the remainder, since adding to `bytes` first could overflow: 1,048,577
// bytes give 1 + 1 = 2 chunks, and 0 bytes give 0.
std::uint64_t chunk_count(std::uint64_t bytes) {
  return bytes / kSnapshotHttpChunkSize + (bytes % kSnapshotHttpChunkSize != 0 ? 1 : 0);
}

// The second word of the request line, or empty text.
std::string_view request_target(std::string_view request_text) {
  std::string_view line = request_text.substr(0, request_text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto word_start = std::find_if_not(line.begin(), line.end(), is_space);
  auto word_end = std::find_if(word_start, line.end(), is_space);
  // When a word is missing the searches stop at line.end(), and the result is empty text, which
  // matches neither path.
  word_start = std::find_if_not(word_end, line.end(), is_space);
  word_end = std::find_if(word_start, line.end(), is_space);
  return std::string_view(word_start, word_end);
}

std::optional<std::uint64_t> offered_index(std::string_view piece, std::string_view name) {
  if (!piece.starts_with(name) || piece.size() <= name.size()) return std::nullopt;
  return detail::parse_unsigned(piece.substr(name.size()), 10);
}

}  // namespace

// Pieces are tried from left to right and one without a usable number is passed over, so both
// "i=x&index=3" and "index=3&i=5" give 3.
std::optional<std::uint64_t> parse_chunk_index(std::string_view query) {
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (auto index = offered_index(piece, "i=")) return index;
    if (!(piece.starts_with("i=") && piece.size() > 2)) {
      if (auto index = offered_index(piece, "index=")) return index;
    }
    // The exit must come before remove_prefix: npos + 1 wraps to 0, and the loop would read the
    // same piece for ever.
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string serve_snapshot_get(std::string_view request_text, const RpcState& state) {
  const std::string_view target = request_target(request_text);
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (path == "/snapshot/info") {
    return state.snapshot_cache->read([](const std::optional<CachedSnapshot>& cache) {
      if (!cache) return std::string(kSnapshotUnavailable);
      const std::uint64_t total = cache->bytes.size();
      const std::uint64_t chunks = chunk_count(total);
      const std::string body =
          fmt::format(R"({{"height":{},"totalChunks":{},"chunkSize":{},"totalBytes":{}}})",
                      cache->height, chunks, kSnapshotHttpChunkSize, total);
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Snapshot-Height: {}\r\nX-Total-Chunks: {}\r\n"
          "Content-Length: {}\r\nAccess-Control-Allow-Origin: *\r\n\r\n{}",
          cache->height, chunks, body.size(), body);
    });
  }
  if (path == "/snapshot/chunk") {
    const auto index = parse_chunk_index(query);
    // The chunk is copied out under the read lock, so a slow client never holds up the main loop
    // when it replaces the cache.
    return state.snapshot_cache->read([&](const std::optional<CachedSnapshot>& cache) {
      if (!cache) return std::string(kSnapshotUnavailable);
      const std::uint64_t total = cache->bytes.size();
      const std::uint64_t chunks = chunk_count(total);
      // An index below `chunks` also keeps the product below `total`, so the multiplication cannot
      // overflow. An empty snapshot has 0 chunks and refuses every index.
      if (!index || *index >= chunks) return std::string(kNotFound);
      const std::uint64_t begin = *index * kSnapshotHttpChunkSize;
      // The last chunk may be short: of 2,500,000 bytes, chunk 2 begins at 2,097,152 and ends at
      // 2,500,000, so 402,848 bytes are sent.
      const std::uint64_t end = std::min(begin + kSnapshotHttpChunkSize, total);
      std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Snapshot-Height: {}\r\nX-Chunk-Index: {}\r\n"
          "X-Total-Chunks: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: *\r\n\r\n",
          cache->height, *index, chunks, end - begin);
      answer.append(reinterpret_cast<const char*>(cache->bytes.data() + begin), end - begin);
      return answer;
    });
  }
  return std::string(kNotFound);
}

}  // namespace orvane::rpc
