// The snapshot exchange's rules: requests read from short payloads, the cooldown of full answers,
// when the cache is reused or refreshed, impossible announcements, and reassembly that stays
// within what the announcement allows, keeps interleaved heights apart and drops stalled work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "node/daemon/snapshot_exchange.h"

namespace orvane::node {
namespace {

using namespace std::chrono_literals;
using Kind = SnapshotAssembler::Outcome::Kind;

const SnapshotTime kStart = SnapshotTime{} + 10'000s;

core::Bytes le_bytes(std::uint64_t value, int width) {
  core::Bytes bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return bytes;
}

core::Bytes request_payload(std::uint64_t requester, std::uint64_t resume, std::uint32_t count,
                            const std::vector<std::uint32_t>& indices) {
  core::Bytes payload = le_bytes(requester, 8);
  for (auto part : {le_bytes(resume, 8), le_bytes(count, 4)})
    payload.insert(payload.end(), part.begin(), part.end());
  for (std::uint32_t i : indices) {
    const auto part = le_bytes(i, 4);
    payload.insert(payload.end(), part.begin(), part.end());
  }
  return payload;
}

TEST(SnapshotRequestRead, ShortPayloadsAreReadAsFarAsTheyGo) {
  const core::Bytes whole = request_payload(700, 650, 3, {4, 9, 1});
  const SnapshotRequest full = SnapshotRequest::read(whole);
  EXPECT_EQ(full.requester_height, 700u);
  EXPECT_EQ(full.resume_height, 650u);
  EXPECT_EQ(full.missing_chunks, (std::vector<std::uint32_t>{4, 9, 1}));
  EXPECT_TRUE(full.is_resume());

  struct Case {
    std::size_t keep;
    std::uint64_t requester, resume;
    std::vector<std::uint32_t> indices;
  };
  // The count claims 3 indices; cut payloads give what is whole of them.
  for (const Case& c :
       {Case{0, 0, 0, {}}, Case{7, 0, 0, {}}, Case{8, 700, 0, {}}, Case{19, 700, 650, {}},
        Case{20, 700, 650, {}}, Case{27, 700, 650, {4}}, Case{31, 700, 650, {4, 9}}}) {
    const SnapshotRequest r = SnapshotRequest::read(core::ByteSpan(whole).first(c.keep));
    EXPECT_EQ(r.requester_height, c.requester) << c.keep;
    EXPECT_EQ(r.resume_height, c.resume) << c.keep;
    EXPECT_EQ(r.missing_chunks, c.indices) << c.keep;
  }
  // A count far beyond the bytes reserves nothing beyond them.
  EXPECT_EQ(SnapshotRequest::read(request_payload(1, 2, 0xFFFFFFFF, {7})).missing_chunks,
            (std::vector<std::uint32_t>{7}));
  // A height without indices, or indices without a height, is a full request.
  EXPECT_FALSE(SnapshotRequest::read(request_payload(1, 650, 0, {})).is_resume());
  EXPECT_FALSE(SnapshotRequest::read(request_payload(1, 0, 1, {3})).is_resume());
}

TEST(FullSnapshotRequests, TheCooldownCountsWholeSecondsAndLowNodesDoNotServe) {
  using V = FullRequestVerdict::Kind;
  struct Case {
    std::chrono::milliseconds since_last;
    std::uint64_t tip, requester;
    V verdict;
    std::uint64_t left;
  };
  for (const Case& c :
       {Case{30'000ms, 500, 0, V::Throttled, 30}, Case{59'500ms, 500, 0, V::Throttled, 1},
        Case{60'000ms, 500, 0, V::Serve, 0}, Case{61'000ms, 99, 0, V::Ignored, 0},
        Case{61'000ms, 100, 0, V::Serve, 0}, Case{61'000ms, 500, 501, V::Ignored, 0},
        Case{61'000ms, 500, 500, V::Serve, 0}}) {
    const FullRequestVerdict v =
        judge_full_request(kStart + c.since_last, kStart, c.tip, c.requester);
    EXPECT_EQ(v.kind, c.verdict) << c.since_last.count() << " " << c.tip;
    EXPECT_EQ(v.seconds_left, c.left) << c.since_last.count();
  }
  EXPECT_EQ(judge_full_request(kStart + 30s, kStart, 500, 0).log_text(),
            "Snapshot request from peer throttled (cooldown 30s left)");
}

TEST(SnapshotCacheRules, ServingAndWarmingDrawTheLineDifferently) {
  const rpc::CachedSnapshot cache{{1, 2, 3}, 1000, kStart};
  // Serving: at most 2000 behind, not above the tip, under 600 whole seconds.
  EXPECT_TRUE(cache_serves(cache, 3000, kStart + 10s));
  EXPECT_FALSE(cache_serves(cache, 3001, kStart + 10s));
  EXPECT_FALSE(cache_serves(cache, 999, kStart + 10s));
  EXPECT_TRUE(cache_serves(cache, 1500, kStart + 599'900ms));
  EXPECT_FALSE(cache_serves(cache, 1500, kStart + 600s));

  // Warming: only a cache older than 600 s or more than 2000 behind, from tip 100, 60 s apart.
  const SnapshotTime long_ago = kStart - 1000s;
  EXPECT_FALSE(cache_needs_warm(cache, 1500, kStart + 600s, long_ago));
  EXPECT_TRUE(cache_needs_warm(cache, 1500, kStart + 600'100ms, long_ago));
  EXPECT_TRUE(cache_needs_warm(cache, 3001, kStart + 10s, long_ago));
  EXPECT_FALSE(cache_needs_warm(cache, 3001, kStart + 10s, kStart - 49s));
  EXPECT_TRUE(cache_needs_warm(std::nullopt, 100, kStart, long_ago));
  EXPECT_FALSE(cache_needs_warm(std::nullopt, 99, kStart, long_ago));
  // Above the tip after a reset: serving exports afresh, warming leaves it for now.
  EXPECT_FALSE(cache_serves(cache, 500, kStart + 10s));
  EXPECT_FALSE(cache_needs_warm(cache, 500, kStart + 10s, long_ago));
}

network::SnapshotChunk chunk(std::uint64_t height, std::uint32_t total, std::uint32_t index,
                             std::uint64_t total_bytes, std::size_t data, std::uint8_t fill = 0) {
  return network::SnapshotChunk{height, total, index, total_bytes,
                                core::Bytes(data, static_cast<std::uint8_t>(fill + index))};
}

TEST(SnapshotChunkAnnouncement, ImpossibleSizesAreBogus) {
  constexpr std::uint64_t MiB = kChunkBytes;
  struct Case {
    std::uint32_t total;
    std::uint64_t bytes;
    std::size_t data;
    bool bogus;
  };
  // 4 GiB in 1 MiB chunks is 4096 of them, so with the byte bound no count near 5120 is possible.
  for (const Case& c :
       {Case{0, 10, 10, true}, Case{5121, 5121 * MiB, 1, true}, Case{5120, 5120 * MiB, 1, true},
        Case{4097, 4'294'967'297ULL, 1, true}, Case{4096, 4'294'967'296ULL, 1, false},
        Case{3, 2'097'152, 1, true}, Case{3, 2'097'153, 1, false}, Case{3, 3 * MiB + 1, 1, true},
        Case{1, 100, 1'114'113, true}, Case{1, 100, 1'114'112, false}}) {
    const auto warning = bogus_announcement(chunk(500, c.total, 0, c.bytes, c.data));
    EXPECT_EQ(warning.has_value(), c.bogus) << c.total << " " << c.bytes << " " << c.data;
    if (warning) {
      EXPECT_EQ(*warning, "Snapshot chunk rejected: bogus announcement (chunks=" +
                              std::to_string(c.total) + ", total_bytes=" + std::to_string(c.bytes) +
                              ", data=" + std::to_string(c.data) + ")");
    }
  }
}

// A file of 2 MiB + 5 bytes in three chunks.
constexpr std::uint64_t kFileBytes = 2 * kChunkBytes + 5;

std::vector<network::SnapshotChunk> file_chunks(std::uint64_t height, std::uint8_t fill = 0) {
  return {chunk(height, 3, 0, kFileBytes, kChunkBytes, fill),
          chunk(height, 3, 1, kFileBytes, kChunkBytes, fill),
          chunk(height, 3, 2, kFileBytes, 5, fill)};
}

TEST(SnapshotAssembly, APartialAssemblyNamesExactlyItsMissingChunksAndCompletesInOrder) {
  SnapshotAssembler assembler;
  auto parts = file_chunks(600);
  EXPECT_EQ(assembler.accept(parts[2], 100, kStart).kind, Kind::Stored);
  ASSERT_TRUE(assembler.partial().has_value());
  EXPECT_EQ(assembler.partial()->height, 600u);
  EXPECT_EQ(assembler.partial()->missing, (std::vector<std::uint32_t>{0, 1}));
  // A duplicate changes nothing.
  EXPECT_EQ(assembler.accept(parts[2], 100, kStart).kind, Kind::Ignored);
  EXPECT_EQ(assembler.accept(parts[0], 100, kStart).kind, Kind::Stored);
  EXPECT_EQ(assembler.partial()->missing, (std::vector<std::uint32_t>{1}));
  const auto done = assembler.accept(parts[1], 100, kStart + 1s);
  ASSERT_EQ(done.kind, Kind::Completed);
  EXPECT_EQ(done.height, 600u);
  ASSERT_EQ(done.bytes.size(), kFileBytes);
  EXPECT_EQ(done.bytes[0], 0);
  EXPECT_EQ(done.bytes[kChunkBytes], 1);
  EXPECT_EQ(done.bytes[2 * kChunkBytes], 2);
  EXPECT_EQ(assembler.assemblies(), 0u);
  EXPECT_FALSE(assembler.partial().has_value());
}

TEST(SnapshotAssembly, ChunksHoldNoMoreThanTheirAnnouncementAllows) {
  SnapshotAssembler assembler;
  // Wrong sizes for their place, an index past the count, a height at the tip: nothing is kept.
  for (const auto& c :
       {chunk(600, 3, 0, kFileBytes, kChunkBytes - 1), chunk(600, 3, 2, kFileBytes, 6),
        chunk(600, 3, 2, kFileBytes, kChunkBytes), chunk(600, 3, 3, kFileBytes, 5),
        chunk(100, 3, 0, kFileBytes, kChunkBytes)}) {
    EXPECT_EQ(assembler.accept(c, 100, kStart).kind, Kind::Ignored);
  }
  EXPECT_EQ(assembler.accept(chunk(600, 0, 0, 0, 0), 100, kStart).kind, Kind::Rejected);
  EXPECT_EQ(assembler.assemblies(), 0u);
  EXPECT_EQ(assembler.held_bytes(), 0u);
}

TEST(SnapshotAssembly, InterleavedHeightsBothCompleteAndTheLatestAnnouncementWins) {
  SnapshotAssembler assembler;
  const auto low = file_chunks(500, 0x10);
  const auto high = file_chunks(600, 0x20);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(assembler.accept(low[i], 100, kStart).kind, Kind::Stored);
    EXPECT_EQ(assembler.accept(high[i], 100, kStart).kind, Kind::Stored);
  }
  EXPECT_EQ(assembler.assemblies(), 2u);
  const auto low_done = assembler.accept(low[2], 100, kStart);
  const auto high_done = assembler.accept(high[2], 100, kStart);
  ASSERT_EQ(low_done.kind, Kind::Completed);
  ASSERT_EQ(high_done.kind, Kind::Completed);
  EXPECT_EQ(low_done.bytes[0], 0x10);
  EXPECT_EQ(high_done.bytes[0], 0x20);

  // Another announcement for a height restarts it: the chunks of the old one are gone.
  EXPECT_EQ(assembler.accept(high[0], 100, kStart).kind, Kind::Stored);
  EXPECT_EQ(assembler.accept(chunk(600, 1, 0, 40, 40), 100, kStart).kind, Kind::Completed);
  EXPECT_EQ(assembler.assemblies(), 0u);

  // A third height makes the assembly that progressed least recently give way.
  EXPECT_EQ(assembler.accept(low[0], 100, kStart).kind, Kind::Stored);
  EXPECT_EQ(assembler.accept(high[0], 100, kStart + 1s).kind, Kind::Stored);
  EXPECT_EQ(assembler.accept(file_chunks(700)[0], 100, kStart + 2s).kind, Kind::Stored);
  EXPECT_EQ(assembler.assemblies(), 2u);
  EXPECT_EQ(assembler.accept(low[1], 100, kStart + 3s).kind, Kind::Stored);  // starts 500 again
  EXPECT_EQ(assembler.partial()->missing, (std::vector<std::uint32_t>{0, 2}));
}

TEST(SnapshotAssembly, StalledAssembliesAndThoseTheTipPassedAreDropped) {
  SnapshotAssembler assembler;
  EXPECT_EQ(assembler.accept(file_chunks(500)[0], 100, kStart).kind, Kind::Stored);
  EXPECT_EQ(assembler.accept(file_chunks(600)[0], 100, kStart + 100s).kind, Kind::Stored);
  EXPECT_EQ(assembler.drop_stale(100, kStart + 119s), std::vector<std::uint64_t>{});
  EXPECT_EQ(assembler.drop_stale(100, kStart + 120s), std::vector<std::uint64_t>{500});
  EXPECT_EQ(assembler.assemblies(), 1u);
  // The tip reached the other one: dropped, though not stalled.
  EXPECT_EQ(assembler.drop_stale(600, kStart + 121s), std::vector<std::uint64_t>{});
  EXPECT_EQ(assembler.assemblies(), 0u);
}

}  // namespace
}  // namespace orvane::node
