// The snapshot exchange in the main loop: the announcement limits and the bounds of a
// reassembly, serving from the cache the HTTP endpoints read, the request duty's full and resume
// requests, and the installation of what arrives.
#include <gtest/gtest.h>

#include <cstdlib>

#include "loop_fakes.h"
#include "network/sync_records.h"
#include "node/daemon/loop_snapshots.h"
#include "rpc/snapshot_endpoint.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;
using Kind = network::NetworkEvent::Kind;

core::Bytes encoded_chunk(std::uint64_t height, std::uint32_t total_chunks, std::uint32_t index,
                          std::uint64_t total_bytes, core::Bytes data) {
  network::SnapshotChunk chunk{height, total_chunks, index, total_bytes, std::move(data)};
  core::Bytes out;
  chunk.encode_into(out);
  return out;
}

NetworkEvent chunk_event(core::Bytes encoded) {
  return NetworkEvent{Kind::SnapshotChunk, "peer-s", std::move(encoded), 0};
}

// A snapshot file of the given height; `padding` bytes of tip block make it span several chunks.
core::Bytes snapshot_file(std::uint64_t height, std::size_t padding = 0) {
  ChainSnapshot snapshot;
  snapshot.height = height;
  snapshot.tip_block.assign(padding, 0x5A);
  return encode_snapshot_file(snapshot);
}

// The file cut into the chunks a serving node sends.
std::vector<core::Bytes> chunks_of(const core::Bytes& file, std::uint64_t height) {
  const auto total = static_cast<std::uint32_t>((file.size() + kChunkBytes - 1) / kChunkBytes);
  std::vector<core::Bytes> out;
  for (std::uint32_t i = 0; i < total; ++i) {
    const std::size_t begin = i * kChunkBytes;
    const std::size_t end = std::min<std::size_t>(begin + kChunkBytes, file.size());
    out.push_back(encoded_chunk(height, total, i, file.size(),
                                core::Bytes(file.begin() + begin, file.begin() + end)));
  }
  return out;
}

NetworkEvent snapshot_request(std::string peer, std::uint64_t requester, std::uint64_t resume = 0,
                              std::vector<std::uint32_t> missing = {}) {
  const network::SnapshotRequestPayload payload{requester, resume, std::move(missing)};
  return NetworkEvent{Kind::SnapshotRequest, std::move(peer), core::to_bytes(payload), 0};
}

ChainSnapshot exported_at(std::uint64_t height) {
  ChainSnapshot s;
  s.height = height;
  return s;
}

TEST(LoopSnapshots, AnnouncementsOutsideTheLimitsAreRejectedBeforeAnyAssembly) {
  struct Case {
    std::uint32_t chunks;
    std::uint64_t total_bytes;
    std::size_t data;
    bool accepted;
  };
  const Case cases[] = {
      {0, 1000, 10, false},
      {5121, 5121ull * kChunkBytes, 10, false},
      {4097, 4'294'967'297ULL, 10, false},
      {3, 2'097'152, 10, false},
      {3, 2'097'153, 10, true},
      {4096, 4'294'967'296ULL, 10, true},
      {5120, 5120ull * kChunkBytes, 10, false},  // past 4 GiB
      {1, 100, kMaxChunkData + 1, false},
  };
  for (const Case& c : cases) {
    LoopRig rig;
    rig.network.push(chunk_event(encoded_chunk(500, c.chunks, 0, c.total_bytes, core::Bytes(c.data, 1))));
    rig.pass();
    const std::string bogus = fmt::format(
        "Snapshot chunk rejected: bogus announcement (chunks={}, total_bytes={}, data={})", c.chunks,
        c.total_bytes, c.data);
    EXPECT_EQ(logged_part(rig.log, bogus), !c.accepted) << bogus;
    EXPECT_EQ(rig.loop->state().snapshot_assemblies.size(), c.accepted ? 1u : 0u) << bogus;
  }
}

TEST(LoopSnapshots, UndecodableChunksAndChunksAtOrBelowTheTipLeaveNoAssembly) {
  LoopRig rig({}, true, fixtures::account(0x42), 500);
  rig.network.push(chunk_event(core::Bytes{1, 2, 3}));
  rig.network.push(chunk_event(encoded_chunk(500, 1, 0, 10, core::Bytes(10, 1))));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Snapshot chunk decode failed: deserialize: "));
  EXPECT_TRUE(rig.loop->state().snapshot_assemblies.empty());
}

TEST(LoopSnapshots, ChunksOfTwoHeightsInterleavedBothComplete) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  rig.runtime.on_import = [](const ChainSnapshot&) -> core::Result<void> { return {}; };
  const auto low = chunks_of(snapshot_file(500, 2'500'000), 500);
  const auto high = chunks_of(snapshot_file(600, 2'500'000), 600);
  ASSERT_EQ(low.size(), 3u);
  for (std::size_t i = 0; i < low.size(); ++i) {
    rig.network.push(chunk_event(low[i]));
    rig.network.push(chunk_event(high[i]));
  }
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Applied P2P snapshot (chunked) at height 500"));
  EXPECT_TRUE(logged_part(rig.log, "Applied P2P snapshot (chunked) at height 600"));
  EXPECT_EQ(rig.runtime.snapshot_column_writes, 2);
  EXPECT_TRUE(rig.loop->state().snapshot_assemblies.empty());
}

TEST(LoopSnapshots, ACompleteChunkSetIsInstalledOnceAndTheNodeTurnsSnapshotNode) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  rig.network.sync_manager.best_height = 200;
  const auto chunks = chunks_of(snapshot_file(500, 1'500'000), 500);
  for (const auto& c : chunks) rig.network.push(chunk_event(c));
  rig.network.push(chunk_event(chunks.back()));  // the last one again, now at the tip
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Applied P2P snapshot (chunked) at height 500"));
  ASSERT_EQ(rig.runtime.imported_snapshots.size(), 1u);
  EXPECT_EQ(rig.runtime.snapshot_column_writes, 1);
  EXPECT_EQ(rig.network.sync_manager.applied_height, 500u);
  EXPECT_EQ(rig.network.sync_manager.best_height, 500u);
  EXPECT_TRUE(rig.loop->state().snapshot_assemblies.empty());
}

TEST(LoopSnapshots, ARefusedImportAndAShortReassemblyAreReported) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  rig.runtime.on_import = [](const ChainSnapshot&) -> core::Result<void> {
    return core::fail(core::CoreError::invalid_signature());
  };
  for (const auto& c : chunks_of(snapshot_file(500), 500)) rig.network.push(chunk_event(c));
  // Two chunks that hold less than they announced.
  rig.network.push(chunk_event(encoded_chunk(700, 2, 0, kChunkBytes + 10, core::Bytes(100, 1))));
  rig.network.push(chunk_event(encoded_chunk(700, 2, 1, kChunkBytes + 10, core::Bytes(10, 1))));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "P2P snapshot (chunked) rejected: "));
  EXPECT_TRUE(logged_part(rig.log, fmt::format("Snapshot reassembly mismatch: got 110 bytes, announced {}",
                                               kChunkBytes + 10)));
  EXPECT_EQ(rig.runtime.snapshot_column_writes, 0);
  EXPECT_EQ(rig.runtime.record.height, 10u);
}

TEST(LoopSnapshots, AnAssemblyNeverHoldsMoreThanItsAnnouncedTotal) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  const std::uint64_t total = kChunkBytes + 1000;
  rig.network.push(chunk_event(encoded_chunk(500, 2, 1, total, core::Bytes(60'000, 1))));
  rig.network.push(chunk_event(encoded_chunk(500, 2, 0, total, core::Bytes(kChunkBytes, 1))));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Snapshot chunk rejected: chunk 0 would pass the announced"));
  const SnapshotAssembly& a = rig.loop->state().snapshot_assemblies.at(500);
  EXPECT_EQ(a.received, 1u);
  EXPECT_EQ(a.held_bytes, 60'000u);
  EXPECT_LE(a.held_bytes, total);
}

TEST(LoopSnapshots, TheLatestAnnouncementForAHeightReplacesTheAssembly) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  rig.network.push(chunk_event(encoded_chunk(500, 3, 0, 2 * kChunkBytes + 5, core::Bytes(10, 1))));
  rig.network.push(chunk_event(encoded_chunk(500, 4, 2, 3 * kChunkBytes + 5, core::Bytes(10, 1))));
  rig.pass();
  const SnapshotAssembly& a = rig.loop->state().snapshot_assemblies.at(500);
  EXPECT_EQ(a.total_chunks, 4u);
  EXPECT_EQ(a.missing(), (std::vector<std::uint32_t>{0, 1, 3}));
}

TEST(LoopSnapshots, AThirdHeightEvictsTheAssemblyThatWaitedLongest) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  for (std::uint64_t h : {500, 600}) {
    rig.network.push(chunk_event(encoded_chunk(h, 2, 0, kChunkBytes + 5, core::Bytes(10, 1))));
    rig.pass(std::chrono::milliseconds(1000));
  }
  rig.network.push(chunk_event(encoded_chunk(700, 2, 0, kChunkBytes + 5, core::Bytes(10, 1))));
  rig.pass();
  const auto& assemblies = rig.loop->state().snapshot_assemblies;
  EXPECT_EQ(assemblies.size(), kMaxSnapshotAssemblies);
  EXPECT_FALSE(assemblies.contains(500));
  EXPECT_TRUE(assemblies.contains(600) && assemblies.contains(700));
}

TEST(LoopSnapshots, APartialAssemblyAsksForExactlyItsMissingChunksUntilItStalls) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  rig.network.sync_manager.best_height = 600;
  for (std::uint32_t i : {0u, 2u, 4u}) {
    rig.network.push(chunk_event(encoded_chunk(500, 5, i, 4 * kChunkBytes + 5, core::Bytes(10, 1))));
  }
  rig.pass(std::chrono::seconds(31));
  ASSERT_EQ(rig.network.snapshot_requests.size(), 1u);
  EXPECT_EQ(rig.network.snapshot_requests[0],
            (network::SnapshotRequestPayload{10, 500, {1, 3}}));
  EXPECT_TRUE(logged_part(rig.log, "Requesting 2 missing snapshot chunk(s) at height 500 (resume)"));
  // Every 30 s the same resume, never a full request, until no chunk came for 180 s.
  for (int i = 0; i < 5; ++i) rig.pass(std::chrono::seconds(31));
  for (const auto& r : rig.network.snapshot_requests) EXPECT_EQ(r.snapshot_height, 500u);
  EXPECT_EQ(rig.network.snapshot_requests.size(), 6u);
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Dropping stalled snapshot reassembly at height 500 (3 of 5 chunk(s), none for "));
  EXPECT_TRUE(rig.loop->state().snapshot_assemblies.empty());
  ASSERT_EQ(rig.network.snapshot_requests.size(), 7u);
  EXPECT_EQ(rig.network.snapshot_requests.back(), (network::SnapshotRequestPayload{10, 0, {}}));
}

TEST(LoopSnapshots, TheFullRequestFollowsColdStartStallAndGap) {
  struct Case {
    std::uint64_t tip, best;
    bool sent;
  };
  for (const Case c : {Case{99, 100, true}, Case{100, 10'099, false}, Case{100, 10'100, true},
                       Case{0, 0, false}}) {
    LoopRig rig({}, true, fixtures::account(0x42), c.tip);
    rig.network.sync_manager.best_height = c.best;
    rig.pass();
    EXPECT_EQ(rig.network.snapshot_requests.size(), c.sent ? 1u : 0u) << c.tip << " " << c.best;
    if (c.sent) {
      EXPECT_EQ(rig.network.snapshot_requests[0], (network::SnapshotRequestPayload{c.tip, 0, {}}));
      EXPECT_TRUE(logged_part(rig.log, fmt::format("Requesting chain-state snapshot (peer best {}, gap {}, "
                                                   "cold_start={} stalled=false far_behind={})",
                                                   c.best, c.best - c.tip, c.tip < 100, c.tip >= 100)));
    }
  }
  // A tip that has not moved for 600 s counts as stalled; requests are 30 s apart.
  LoopRig rig({}, true, fixtures::account(0x42), 100);
  rig.network.sync_manager.best_height = 101;
  rig.pass(std::chrono::seconds(595));
  EXPECT_TRUE(rig.network.snapshot_requests.empty());
  rig.pass(std::chrono::seconds(10));
  rig.pass(std::chrono::seconds(10));
  EXPECT_EQ(rig.network.snapshot_requests.size(), 1u);
  EXPECT_TRUE(logged_part(rig.log, "cold_start=false stalled=true far_behind=false)"));
}

TEST(LoopSnapshots, NoRequestAsASnapshotNodeWithNoSnapshotOrWhileTheHttpPullRuns) {
  LoopSettings no_snapshot;
  no_snapshot.no_snapshot = true;
  LoopRig off(no_snapshot);
  off.network.sync_manager.best_height = 500;
  off.pass();
  EXPECT_TRUE(off.network.snapshot_requests.empty());

  LoopRig http({}, true, fixtures::account(0x42), 0, {"http://127.0.0.1:1"});
  http.network.sync_manager.best_height = 500;
  http.cells.http_snapshot_active->store(true);
  http.pass();
  EXPECT_TRUE(http.cells.http_snapshot_wanted->load());
  EXPECT_TRUE(http.network.snapshot_requests.empty());
  // The wish follows the conditions, also back to false.
  http.network.sync_manager.best_height = 0;
  http.pass(std::chrono::seconds(31));
  EXPECT_FALSE(http.cells.http_snapshot_wanted->load());
}

TEST(LoopSnapshots, TheHttpInboxIsDrainedFiftyChunksAPass) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  for (std::uint32_t i = 0; i < 60; ++i) {
    core::Bytes c = encoded_chunk(500, 60, i, 59 * kChunkBytes + 1, core::Bytes(10, 1));
    ASSERT_TRUE(rig.cells.http_snapshot_inbox->try_push(c));
  }
  rig.pass();
  EXPECT_EQ(rig.cells.http_snapshot_inbox->size(), 10u);
  EXPECT_EQ(rig.loop->state().snapshot_assemblies.at(500).received, 50u);
  rig.pass();
  EXPECT_EQ(rig.cells.http_snapshot_inbox->size(), 0u);
}

TEST(LoopSnapshots, AWholeSnapshotAboveTheTipIsInstalledAndOneAtTheTipDropped) {
  LoopRig rig({}, true, fixtures::account(0x42), 300);
  rig.network.push({Kind::SnapshotResponse, "p", snapshot_file(300), 0});
  rig.network.push({Kind::SnapshotResponse, "p", core::Bytes{}, 0});
  rig.pass();
  EXPECT_TRUE(rig.runtime.imported_snapshots.empty());
  rig.runtime.on_import = [](const ChainSnapshot&) -> core::Result<void> {
    return core::fail(core::CoreError::invalid_signature());
  };
  rig.network.push({Kind::SnapshotResponse, "p", snapshot_file(400), 0});
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "P2P snapshot rejected: "));
  rig.runtime.on_import = nullptr;
  rig.network.push({Kind::SnapshotResponse, "p", snapshot_file(400), 0});
  rig.network.push({Kind::SnapshotResponse, "p", snapshot_file(450), 0});  // a snapshot node now
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Applied P2P snapshot at height 400"));
  EXPECT_EQ(rig.runtime.imported_snapshots.size(), 2u);
  EXPECT_EQ(rig.runtime.record.height, 400u);
}

TEST(LoopSnapshots, AFullRequestIsAnsweredToItsRequesterAndThrottledFor60Seconds) {
  LoopRig rig({}, true, fixtures::account(0x42), 150);
  rig.runtime.on_export = [] { return core::Result<ChainSnapshot>(exported_at(150)); };
  rig.network.push(snapshot_request("peer-a", 100));
  rig.pass(std::chrono::seconds(30));
  ASSERT_EQ(rig.network.sent_chunks.size(), 1u);
  EXPECT_EQ(rig.network.sent_chunks[0].peer, "peer-a");
  EXPECT_FALSE(rig.network.sent_chunks[0].indices.has_value());
  EXPECT_EQ(rig.network.sent_chunks[0].snapshot, encode_snapshot_file(exported_at(150)));
  EXPECT_TRUE(logged_part(rig.log, "Responded to snapshot request at height 150"));

  rig.network.push(snapshot_request("peer-b", 100));
  rig.pass(std::chrono::milliseconds(29'500));
  EXPECT_TRUE(logged_part(rig.log, "Snapshot request from peer throttled (cooldown 30s left)"));
  rig.network.push(snapshot_request("peer-b", 100));
  rig.pass(std::chrono::milliseconds(500));
  EXPECT_TRUE(logged_part(rig.log, "Snapshot request from peer throttled (cooldown 1s left)"));
  EXPECT_EQ(rig.network.sent_chunks.size(), 1u);
  // 60 s on, it is served from the cache the first answer filled.
  const int exports = rig.runtime.snapshot_exports;
  rig.network.push(snapshot_request("peer-b", 100));
  rig.pass();
  ASSERT_EQ(rig.network.sent_chunks.size(), 2u);
  EXPECT_EQ(rig.network.sent_chunks[1].peer, "peer-b");
  EXPECT_EQ(rig.runtime.snapshot_exports, exports);
}

TEST(LoopSnapshots, RequestsBelowHeight100OrFromAHigherNodeKeepTheCooldown) {
  LoopRig rig({}, true, fixtures::account(0x42), 99);
  rig.runtime.on_export = [&] { return core::Result<ChainSnapshot>(exported_at(rig.runtime.record.height)); };
  rig.network.push(snapshot_request("peer-a", 0));
  rig.pass(std::chrono::seconds(1));
  EXPECT_TRUE(rig.network.sent_chunks.empty());
  rig.runtime.record.height = 100;
  rig.network.push(snapshot_request("peer-a", 101));
  rig.pass(std::chrono::seconds(1));
  EXPECT_TRUE(rig.network.sent_chunks.empty());
  rig.network.push(snapshot_request("peer-a", 100));
  rig.pass();
  EXPECT_EQ(rig.network.sent_chunks.size(), 1u);
  EXPECT_FALSE(logged_part(rig.log, "throttled"));
}

TEST(LoopSnapshots, ResumeRequestsAreServedFromTheCacheOfTheirHeightOnly) {
  // Below height 100, so that no warm-up touches the cache.
  LoopRig rig({}, true, fixtures::account(0x42), 99);
  rig.network.push(snapshot_request("peer-a", 10, 150, {1, 3}));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Resume request for height 150 but cache is empty — ignoring (requester will retry)"));
  rig.runtime.record.rpc->snapshot_cache->set(rpc::CachedSnapshot{core::Bytes(10, 1), 120, rig.clock.now()});
  rig.network.push(snapshot_request("peer-a", 10, 150, {1, 3}));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Resume request for height 150 but cache is 120 — ignoring"));
  EXPECT_TRUE(rig.network.sent_chunks.empty());
  rig.network.push(snapshot_request("peer-a", 10, 120, {1, 3, 9}));
  rig.pass();
  ASSERT_EQ(rig.network.sent_chunks.size(), 1u);
  EXPECT_EQ(rig.network.sent_chunks[0].peer, "peer-a");
  EXPECT_EQ(rig.network.sent_chunks[0].indices, (std::vector<std::uint32_t>{1, 3, 9}));
  EXPECT_TRUE(logged_part(rig.log, "Served resume: 3 missing chunk(s) at height 120 -> peer-a"));
  EXPECT_EQ(rig.runtime.snapshot_exports, 0);
}

TEST(LoopSnapshots, AShortRequestPayloadIsReadAsFarAsItGoes) {
  LoopRig rig({}, true, fixtures::account(0x42), 150);
  rig.runtime.on_export = [] { return core::Result<ChainSnapshot>(exported_at(150)); };
  // A resume height whose one index is cut short counts as a full request.
  core::Bytes payload = core::to_bytes(network::SnapshotRequestPayload{10, 120, {5}});
  payload.resize(payload.size() - 2);
  rig.network.push({Kind::SnapshotRequest, "peer-a", payload, 0});
  rig.pass();
  ASSERT_EQ(rig.network.sent_chunks.size(), 1u);
  EXPECT_FALSE(rig.network.sent_chunks[0].indices.has_value());
}

std::string snapshot_info(const LoopRig& rig) {
  return rpc::serve_snapshot_get("GET /snapshot/info HTTP/1.1\r\n\r\n", *rig.runtime.record.rpc);
}

TEST(LoopSnapshots, TheWarmCacheFeedsTheHttpSnapshotEndpoints) {
  LoopRig rig({}, false, fixtures::account(0x42), 99);
  rig.runtime.on_export = [&] { return core::Result<ChainSnapshot>(exported_at(rig.runtime.record.height)); };
  rig.pass();
  EXPECT_EQ(snapshot_info(rig), std::string(rpc::kSnapshotUnavailable));
  EXPECT_NE(snapshot_info(rig).find("Retry-After: 5"), std::string::npos);
  EXPECT_EQ(rig.runtime.snapshot_exports, 0);

  rig.runtime.record.height = 100;
  rig.pass();
  const std::size_t size = encode_snapshot_file(exported_at(100)).size();
  EXPECT_TRUE(logged_part(rig.log, fmt::format("Snapshot cache warmed at height 100 ({} bytes) for HTTP "
                                               "snapshot serving", size)));
  EXPECT_NE(snapshot_info(rig).find("\"height\":100"), std::string::npos);

  // Fresh until it is more than 600 s old or 2000 blocks behind, and tried at most once a minute.
  rig.runtime.record.height = 2100;
  rig.clock.advance(std::chrono::seconds(590));
  rig.pass(std::chrono::seconds(1));
  EXPECT_EQ(rig.runtime.snapshot_exports, 1);
  rig.runtime.record.height = 2101;
  rig.pass();
  EXPECT_EQ(rig.runtime.snapshot_exports, 2);
  EXPECT_NE(snapshot_info(rig).find("\"height\":2101"), std::string::npos);

  rig.runtime.on_export = [] { return core::Result<ChainSnapshot>(core::fail(core::CoreError::storage_error("gone"))); };
  rig.clock.advance(std::chrono::seconds(601));
  rig.pass(std::chrono::seconds(30));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Snapshot export failed: gone"));
  EXPECT_EQ(rig.runtime.snapshot_exports, 3);
  EXPECT_NE(snapshot_info(rig).find("\"height\":2101"), std::string::npos);
}

}  // namespace
}  // namespace orvane::node::testing
