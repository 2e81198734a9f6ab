/*
 * Feeds raw HTTP request text to serve_snapshot_get and compares the complete answers, headers
 * included. The state's snapshot cache decides the outcome: before anything is cached the snapshot
 * paths answer 503, afterwards they serve a description and chunks of one mebibyte. The helpers
 * write requests and rebuild the expected chunk answers from the same bytes that were cached. A
 * last test reads chunk indexes directly from query strings.
 */
#include "rpc/snapshot_endpoint.h"

#include <gtest/gtest.h>

#include "rpc/connection.h"

namespace orvane::rpc {
namespace {

constexpr std::size_t kMiB = 1'048'576;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: n\r\n\r\n";
}

// The snapshot bytes: byte i is i mod 251, so a chunk's position shows in its bytes.
core::Bytes pattern(std::size_t size) {
  // 251 does not divide the chunk size, so the chunks start on different bytes: 0, then 149, then
  // 47. A chunk served from the wrong offset would not match.
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// The end is clamped to the snapshot's size: of 2097153 bytes, chunk 2 runs from 2097152 to
// 2097153 and has length 1. The index must lie within the snapshot, or begin would pass the end.
std::string chunk_answer(std::uint64_t height, std::uint64_t index, std::uint64_t total,
                         const core::Bytes& all) {
  const std::size_t begin = index * kMiB;
  const std::size_t end = std::min(begin + kMiB, all.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Snapshot-Height: " +
         std::to_string(height) + "\r\nX-Chunk-Index: " + std::to_string(index) +
         "\r\nX-Total-Chunks: " + std::to_string(total) +
         "\r\nContent-Length: " + std::to_string(end - begin) +
         "\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
         std::string(all.begin() + static_cast<std::ptrdiff_t>(begin),
                     all.begin() + static_cast<std::ptrdiff_t>(end));
}

// Without a snapshot even a missing or unreadable index gets 503, so the cache is consulted before
// the query is judged. Other paths are still not found.
TEST(SnapshotEndpoints, AreUnavailableUntilTheMainLoopCachesASnapshot) {
  const RpcState state;
  const std::string unavailable =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\n\r\n";
  for (const auto* target :
       {"/snapshot/info", "/snapshot/chunk?i=0", "/snapshot/chunk", "/snapshot/chunk?i=x"}) {
    EXPECT_EQ(serve_snapshot_get(get(target), state), unavailable) << target;
  }
  EXPECT_EQ(serve_snapshot_get(get("/"), state), kNotFound);
}

TEST(SnapshotEndpoints, ServeTwoMebibytesAndOneByteAsThreeChunks) {
  const RpcState state;
  const core::Bytes bytes = pattern(2 * kMiB + 1);
  state.snapshot_cache->set(CachedSnapshot{bytes, 77, std::chrono::steady_clock::now()});

  // Content-Length is the byte count of the JSON body, so a value with more or fewer digits
  // changes the 70 as well.
  const std::string info =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Snapshot-Height: 77\r\nX-Total-Chunks: 3\r\n"
      "Content-Length: 70\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
      R"({"height":77,"totalChunks":3,"chunkSize":1048576,"totalBytes":2097153})";
  EXPECT_EQ(serve_snapshot_get(get("/snapshot/info"), state), info);
  EXPECT_EQ(serve_snapshot_get("GET /snapshot/info?x=1 HTTP/1.1\r\n\r\n", state), info);

  std::string reassembled;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::string answer =
        serve_snapshot_get(get("/snapshot/chunk?i=" + std::to_string(i)), state);
    EXPECT_EQ(answer, chunk_answer(77, i, 3, bytes)) << i;
    // The first blank line ends the headers; the 4 skips its "\r\n\r\n", leaving only the body.
    reassembled += answer.substr(answer.find("\r\n\r\n") + 4);
  }
  EXPECT_EQ(reassembled, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(chunk_answer(77, 2, 3, bytes)
                .substr(chunk_answer(77, 2, 3, bytes).find("\r\n\r\n") + 4)
                .size(),
            1u);

  // The first readable index wins, so "abc" is passed over for the 0 after it. No value here means
  // not found: 3 is past the last chunk, and a missing index does not default to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> queries = {
      {"/snapshot/chunk?index=2", 2},
      {"/snapshot/chunk?i=2&i=3", 2},
      {"/snapshot/chunk?x=1&i=1", 1},
      {"/snapshot/chunk?i=abc&i=0", 0},
      {"/snapshot/chunk?i=+1", 1},
      {"/snapshot/chunk?i=3", std::nullopt},
      {"/snapshot/chunk?i=", std::nullopt},
      {"/snapshot/chunk", std::nullopt},
      {"/snapshot/chunk?i=-1", std::nullopt},
  };
  for (const auto& [target, index] : queries) {
    EXPECT_EQ(serve_snapshot_get(get(target), state),
              index ? chunk_answer(77, *index, 3, bytes) : std::string(kNotFound))
        << target;
  }
  // Paths must match exactly, including case and the lack of a trailing slash.
  for (const auto* target :
       {"/", "/snapshot", "/snapshot/info/", "/Snapshot/info", "/snapshot/chunks?i=0"}) {
    EXPECT_EQ(serve_snapshot_get(get(target), state), kNotFound) << target;
  }
  EXPECT_EQ(serve_snapshot_get("GET\r\n", state), kNotFound);
}

TEST(SnapshotEndpoints, AnExactMultipleOfTheChunkSizeHasNoShortChunk) {
  const RpcState state;
  state.snapshot_cache->set(CachedSnapshot{pattern(2 * kMiB), 5, {}});
  const std::string info = serve_snapshot_get(get("/snapshot/info"), state);
  EXPECT_NE(info.find("X-Total-Chunks: 2\r\n"), std::string::npos);
  EXPECT_NE(info.find(R"("totalChunks":2,)"), std::string::npos);
  EXPECT_EQ(serve_snapshot_get(get("/snapshot/chunk?i=2"), state), kNotFound);

  // Replaces the earlier snapshot. An empty one still counts as cached, so info answers with zero
  // chunks instead of 503, and even chunk 0 is not found.
  state.snapshot_cache->set(CachedSnapshot{{}, 6, {}});
  EXPECT_NE(serve_snapshot_get(get("/snapshot/info"), state)
                .find(R"({"height":6,"totalChunks":0,"chunkSize":1048576,"totalBytes":0})"),
            std::string::npos);
  EXPECT_EQ(serve_snapshot_get(get("/snapshot/chunk?i=0"), state), kNotFound);
}

TEST(SnapshotEndpoints, ChunkIndexReading) {
  EXPECT_EQ(parse_chunk_index("i=7"), 7u);
  EXPECT_EQ(parse_chunk_index("index=9&i=4"), 9u);  // pieces are read in order
  EXPECT_EQ(parse_chunk_index("index=9"), 9u);
  // The largest 64-bit value is still read; one more yields nothing rather than wrapping round to
  // 0.
  EXPECT_EQ(parse_chunk_index("i=18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_chunk_index("i=18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_chunk_index("i=0x1"), std::nullopt);
  EXPECT_EQ(parse_chunk_index("ii=1&index="), std::nullopt);
  EXPECT_EQ(parse_chunk_index(""), std::nullopt);
}

}  // namespace
}  // namespace orvane::rpc
