// The snapshot exchange as the main loop runs it: chunk announcements and reassembly from events
// and from the HTTP inbox, the request duty on the loop's clocks, the cooldown of full answers,
// and two real runtimes behind loops, one warming its cache for HTTP and answering the other's
// request, the other installing the chunks with the same state.
#include <gtest/gtest.h>

#include "loop_fakes.h"
#include "network/sync_records.h"
#include "node/daemon/detail/loop_runtime_port.h"
#include "node/daemon/snapshot_exchange.h"
#include "node/runtime/snapshot_file.h"
#include "rpc/snapshot_endpoint.h"
#include "runtime_fixture.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;
using Kind = network::NetworkEvent::Kind;
using namespace std::chrono_literals;

core::Bytes encoded_chunk(std::uint64_t height, std::uint32_t total_chunks, std::uint32_t index,
                          std::uint64_t total_bytes, std::size_t data_length) {
  return core::to_bytes(network::SnapshotChunk{height, total_chunks, index, total_bytes,
                                               core::Bytes(data_length, 0x11)});
}

// A slice-sized chunk of a `chunks`-chunk snapshot that fills its last chunk with 5 bytes.
core::Bytes slice(std::uint64_t height, std::uint32_t chunks, std::uint32_t index) {
  const std::uint64_t total = (chunks - 1) * kChunkBytes + 5;
  return encoded_chunk(height, chunks, index, total, index + 1 == chunks ? 5 : kChunkBytes);
}

NetworkEvent chunk_event(core::Bytes encoded) {
  return NetworkEvent{Kind::SnapshotChunk, "peer-s", std::move(encoded), 0, {}};
}

NetworkEvent snapshot_request(std::string peer, std::uint64_t requester, std::uint64_t resume = 0,
                              std::vector<std::uint32_t> missing = {}) {
  return NetworkEvent{
      Kind::SnapshotRequest,
      std::move(peer),
      core::to_bytes(network::SnapshotRequestPayload{requester, resume, std::move(missing)}),
      0,
      {}};
}

const SnapshotAssembler& assembler(const LoopRig& rig) {
  return rig.loop->state().snapshot_exchange.assembler;
}

// A node far behind a peer asks its peers ("peer-s") for a whole snapshot in one pass; the
// request is taken off the record.
void ask_for_snapshot(LoopRig& rig) {
  auto& best = rig.network.sync_manager.best_height;
  best = std::max<std::uint64_t>(best, rig.runtime.record.height + 10'000);
  rig.pass(31s);
  ASSERT_EQ(rig.network.snapshot_requests.size(), 1u);
  rig.network.snapshot_requests.clear();
}

TEST(LoopSnapshots, ImpossibleAnnouncementsAreRejectedBeforeAnyAssemblyOpens) {
  struct Case {
    std::uint32_t chunks;
    std::uint64_t total_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {0, 1000, false},
      {5121, 5121ull * kChunkBytes, false},
      {4097, 4'294'967'297ULL, false},
      {3, 2'097'152, false},
      {3, 2'097'153, true},
  };
  for (const Case& c : cases) {
    LoopRig rig;
    ask_for_snapshot(rig);
    rig.network.push(chunk_event(encoded_chunk(500, c.chunks, 0, c.total_bytes, kChunkBytes)));
    rig.pass();
    const std::string bogus = fmt::format(
        "Snapshot chunk rejected: bogus announcement (chunks={}, total_bytes={}, data={})",
        c.chunks, c.total_bytes, kChunkBytes);
    EXPECT_EQ(logged_part(rig.log, bogus), !c.accepted) << bogus;
    EXPECT_EQ(assembler(rig).assemblies(), c.accepted ? 1u : 0u) << bogus;
    EXPECT_EQ(assembler(rig).held_bytes(), c.accepted ? kChunkBytes : 0u) << bogus;
  }
}

// Chunks are taken only from the peers a request went to, while it stands, and for the height a
// resume named; a stranger's chunks, however many, leave nothing held. A peer that was asked
// still cannot announce more than this node assembles.
TEST(LoopSnapshots, OnlyChunksThisNodeAskedForAreHeld) {
  struct Case {
    std::string name;
    bool ask;
    std::string from;
    std::chrono::seconds after_ask;
    std::uint64_t height;
    std::uint32_t chunks;
    std::uint64_t total_bytes;
    std::size_t held;
  };
  const std::uint64_t big = 300ull << 20;
  const std::vector<Case> cases = {
      {"nothing asked", false, "peer-s", 0s, 1'000'000'000, 200, 200 * kChunkBytes, 0},
      {"asked another peer", true, "peer-x", 0s, 1'000'000'000, 200, 200 * kChunkBytes, 0},
      {"asked, past the ask's lifetime", true, "peer-s", 125s, 500, 200, 200 * kChunkBytes, 0},
      {"asked, above this node's limit", true, "peer-s", 0s, 500, 300, big, 0},
      {"asked", true, "peer-s", 0s, 500, 200, 200 * kChunkBytes, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig({}, true, fixtures::account(0x42), 10);
    if (c.ask) ask_for_snapshot(rig);
    if (c.after_ask > 0s) rig.clock.advance(c.after_ask);
    const std::uint64_t last = c.total_bytes - (c.chunks - 1) * kChunkBytes;
    for (std::uint32_t i = 0; i < 40; ++i) {
      rig.network.push({Kind::SnapshotChunk,
                        c.from,
                        encoded_chunk(c.height, c.chunks, i, c.total_bytes,
                                      i + 1 == c.chunks ? last : kChunkBytes),
                        0,
                        {}});
    }
    rig.pass(1s);
    EXPECT_EQ(assembler(rig).held_bytes(), c.held * kChunkBytes);
    EXPECT_EQ(logged_part(rig.log, "above this node's limit"), c.total_bytes == big);
  }

  // A resume names its height: chunks of any other height from the same peer are not held.
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  ask_for_snapshot(rig);
  rig.network.push(chunk_event(slice(500, 3, 0)));
  rig.pass(31s);
  ASSERT_EQ(rig.network.snapshot_requests.size(), 1u);
  EXPECT_EQ(rig.network.snapshot_requests[0], (network::SnapshotRequestPayload{10, 500, {1, 2}}));
  rig.network.push(chunk_event(slice(700, 3, 0)));
  rig.network.push(chunk_event(slice(500, 3, 1)));
  rig.pass(1s);
  EXPECT_EQ(assembler(rig).assemblies(), 1u);
  ASSERT_TRUE(assembler(rig).partial().has_value());
  EXPECT_EQ(assembler(rig).partial()->missing, std::vector<std::uint32_t>{2});
}

TEST(LoopSnapshots, UndecodableChunksAreReportedAndChunksAtTheTipIgnored) {
  LoopRig rig({}, true, fixtures::account(0x42), 500);
  ask_for_snapshot(rig);
  rig.network.push(chunk_event(core::Bytes{1, 2, 3}));
  rig.network.push(chunk_event(slice(500, 1, 0)));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Snapshot chunk decode failed: deserialize: "));
  EXPECT_EQ(assembler(rig).assemblies(), 0u);
}

TEST(LoopSnapshots, APartialAssemblyAsksForExactlyItsMissingChunksUntilItStalls) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  rig.network.sync_manager.best_height = 600;
  ask_for_snapshot(rig);
  // Chunks of another height in between do not disturb it.
  for (const auto& [height, index] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{
           {500, 0}, {700, 0}, {500, 2}, {700, 1}, {500, 4}}) {
    rig.network.push(chunk_event(slice(height, height == 500 ? 5 : 3, index)));
  }
  rig.pass(31s);
  ASSERT_EQ(rig.network.snapshot_requests.size(), 1u);
  // The one that moved last is resumed.
  EXPECT_EQ(rig.network.snapshot_requests[0], (network::SnapshotRequestPayload{10, 700, {2}}));
  rig.network.push(chunk_event(slice(700, 3, 2)));  // completes 700, which does not decode
  rig.pass(31s);
  EXPECT_EQ(assembler(rig).assemblies(), 1u);
  ASSERT_EQ(rig.network.snapshot_requests.size(), 2u);
  EXPECT_EQ(rig.network.snapshot_requests[1], (network::SnapshotRequestPayload{10, 500, {1, 3}}));
  EXPECT_TRUE(
      logged_part(rig.log, "Requesting 2 missing snapshot chunk(s) at height 500 (resume)"));
  // Every 30 s the same resume and never a full request, until the assembly stalls.
  for (int i = 0; i < 6 && assembler(rig).assemblies() == 1; ++i) rig.pass(31s);
  EXPECT_TRUE(logged_part(rig.log, "Snapshot reassembly at height 500 stalled; dropped"));
  const auto& requests = rig.network.snapshot_requests;
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    EXPECT_EQ(requests[i], (network::SnapshotRequestPayload{10, 500, {1, 3}})) << i;
  }
  EXPECT_EQ(requests.back(), (network::SnapshotRequestPayload{10, 0, {}}));
}

TEST(LoopSnapshots, TheFullRequestFollowsColdStartStallAndGapOnTheLoopsClocks) {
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
    if (!c.sent) continue;
    EXPECT_EQ(rig.network.snapshot_requests[0], (network::SnapshotRequestPayload{c.tip, 0, {}}));
    EXPECT_TRUE(
        logged_part(rig.log, fmt::format("Requesting chain-state snapshot (peer best {}, gap {}, "
                                         "cold_start={} stalled=false far_behind={})",
                                         c.best, c.best - c.tip, c.tip < 100, c.tip >= 100)));
  }
  // A tip that has not moved for 600 s since loop entry counts as stalled.
  LoopRig rig({}, true, fixtures::account(0x42), 100);
  rig.network.sync_manager.best_height = 101;
  rig.pass(595s);
  rig.pass(10s);
  EXPECT_TRUE(rig.network.snapshot_requests.empty());
  rig.pass(10s);
  ASSERT_EQ(rig.network.snapshot_requests.size(), 1u);
  EXPECT_TRUE(logged_part(rig.log, "cold_start=false stalled=true far_behind=false)"));
  rig.pass(10s);
  EXPECT_EQ(rig.network.snapshot_requests.size(), 1u);  // 30 s apart
}

TEST(LoopSnapshots, NoSnapshotAndARunningHttpPullSendNoRequest) {
  LoopSettings no_snapshot;
  no_snapshot.no_snapshot = true;
  LoopRig off(no_snapshot);
  off.network.sync_manager.best_height = 500;
  off.pass();
  EXPECT_TRUE(off.network.snapshot_requests.empty());

  // Over HTTP alone the node learns its peer's height from the HTTP sync client.
  LoopRig http({}, true, fixtures::account(0x42), 0, {"http://127.0.0.1:1"});
  http.cells.http_peer_height->with([](std::uint64_t& h) { h = 500; });
  http.pass(31s);
  EXPECT_TRUE(http.cells.http_snapshot_wanted->load());
  http.cells.http_snapshot_active->store(true);
  http.network.snapshot_requests.clear();
  http.network.sync_manager.best_height = 500;
  http.pass();
  EXPECT_TRUE(http.network.snapshot_requests.empty());
  EXPECT_TRUE(http.cells.http_snapshot_wanted->load());
}

TEST(LoopSnapshots, TheHttpInboxIsDrainedFiftyChunksAPass) {
  LoopRig rig({}, true, fixtures::account(0x42), 10);
  for (std::uint32_t i = 0; i < 60; ++i) {
    core::Bytes c = slice(500, 60, i);
    ASSERT_TRUE(rig.cells.http_snapshot_inbox->try_push(c));
  }
  rig.pass();
  EXPECT_EQ(rig.cells.http_snapshot_inbox->size(), 10u);
  ASSERT_TRUE(assembler(rig).partial().has_value());
  EXPECT_EQ(assembler(rig).partial()->missing.size(), 10u);
  rig.pass();
  EXPECT_EQ(rig.cells.http_snapshot_inbox->size(), 0u);
}

TEST(LoopSnapshots, ASecondFullRequestWithinAMinuteIsThrottled) {
  LoopRig rig({}, true, fixtures::account(0x42), 150);
  rig.network.push(snapshot_request("peer-a", 100));
  rig.pass(30s);
  rig.network.push(snapshot_request("peer-b", 100));
  rig.pass(29'500ms);
  EXPECT_TRUE(logged_part(rig.log, "Snapshot request from peer throttled (cooldown 30s left)"));
  rig.network.push(snapshot_request("peer-b", 100));
  rig.pass();
  EXPECT_TRUE(logged_part(rig.log, "Snapshot request from peer throttled (cooldown 1s left)"));
}

// --- Two real runtimes behind loops ---------------------------------------------------------------

constexpr const char* kKey = "0101010101010101010101010101010101010101010101010101010101010101";

struct LoopNode {
  explicit LoopNode(const std::string& name, std::vector<std::string> bootnodes = {})
      : stored("loop-snapshot-" + name), log({daemon_log()}) {
    stored.runtime.snapshot_key = snapshot_key_from_text(kKey);
    ops = detail::make_runtime_port(stored.runtime);
    LoopSettings settings;
    settings.bootnodes = std::move(bootnodes);
    loop = std::make_unique<MainLoop>(*ops, &network, clock, settings, std::vector<std::string>{},
                                      cells);
  }
  void pass(std::chrono::milliseconds step = 5100ms) {
    loop->run_pass();
    clock.advance(step);
  }
  std::string snapshot_info() {
    return rpc::serve_snapshot_get("GET /snapshot/info HTTP/1.1\r\n\r\n", *stored.runtime.rpc);
  }

  StoredRuntime stored;
  std::unique_ptr<LoopRuntime> ops;
  FakeLoopClock clock;
  FakeLoopNetwork network;
  HttpSyncCells cells;
  fixtures::LogCapture log;
  std::unique_ptr<MainLoop> loop;
};

struct LoopSnapshotPair : ::testing::Test {
  // A chain of 120 stored blocks with enough outputs to need two chunks, set up before A's loop
  // is entered.
  static void store_chain(NodeRuntime& runtime) {
    core::Block block = core::Block::genesis();
    for (int i = 0; i < 120; ++i) {
      block = child_of(block);
      ASSERT_TRUE(runtime.chain_state->put_block(block).has_value());
    }
    auto& state = *runtime.chain_state;
    for (int i = 0; i < 9000; ++i) {
      place_output(state, static_cast<std::uint8_t>(i % 251), static_cast<std::uint32_t>(i),
                   fixtures::account(static_cast<std::uint8_t>(i % 200)), (i + 1) * kCoin);
    }
    state.height = 120;
    state.state_root.bytes.fill(0x3C);
    runtime.consensus.last_block_timestamp = block.header.timestamp;
    runtime.height = 120;
    runtime.tip_hash = block.header.hash();
  }
};

TEST_F(LoopSnapshotPair, AWarmCacheServesHttpAndAFollowersRequestBringsItTheSameState) {
  auto a = std::make_unique<LoopNode>("a");
  store_chain(a->stored.runtime);
  EXPECT_EQ(a->snapshot_info(), rpc::kSnapshotUnavailable);
  EXPECT_NE(a->snapshot_info().find("Retry-After: 5"), std::string::npos);
  a->pass();
  const auto cached = a->stored.runtime.rpc->snapshot_cache->get();
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(
      logged_part(a->log, fmt::format("Snapshot cache warmed at height 120 ({} bytes) for HTTP "
                                      "snapshot serving",
                                      cached->bytes.size())));
  EXPECT_NE(a->snapshot_info().find("\"height\":120"), std::string::npos) << a->snapshot_info();
  EXPECT_EQ(network::snapshot_chunk_count(cached->bytes.size()), 2u);

  // B, new and following A, asks once it knows A's height.
  LoopNode b("b", {"127.0.0.1:30333"});
  b.network.push_height("peer-a", 120);
  b.network.sync_manager.best_height = 120;
  b.pass();
  ASSERT_EQ(b.network.snapshot_requests.size(), 1u);
  EXPECT_TRUE(
      logged_part(b.log,
                  "Requesting chain-state snapshot (peer best 120, gap 120, cold_start=true "
                  "stalled=false far_behind=false)"));

  // A answers B's connection alone, from its cache.
  a->network.push(
      {Kind::SnapshotRequest, "peer-b", core::to_bytes(b.network.snapshot_requests[0]), 0, {}});
  a->pass();
  ASSERT_EQ(a->network.sent_chunks.size(), 1u);
  EXPECT_EQ(a->network.sent_chunks[0].peer, "peer-b");
  EXPECT_FALSE(a->network.sent_chunks[0].indices.has_value());
  EXPECT_EQ(a->network.sent_chunks[0].snapshot, cached->bytes);
  EXPECT_TRUE(logged_part(a->log, "Responded to snapshot request at height 120"));

  // The chunks as A's network handle cuts them; the second first, so B resumes for the first.
  const core::Bytes& file = a->network.sent_chunks[0].snapshot;
  std::vector<core::Bytes> chunks;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::size_t begin = i * kChunkBytes;
    const std::size_t end = std::min<std::size_t>(begin + kChunkBytes, file.size());
    chunks.push_back(core::to_bytes(network::SnapshotChunk{
        120, 2, i, file.size(), core::Bytes(file.begin() + begin, file.begin() + end)}));
  }
  b.network.push(chunk_event(chunks[1]));
  b.pass(31s);
  b.pass();
  ASSERT_EQ(b.network.snapshot_requests.size(), 2u);
  EXPECT_EQ(b.network.snapshot_requests[1], (network::SnapshotRequestPayload{0, 120, {0}}));
  b.network.push(chunk_event(chunks[0]));
  b.pass();
  EXPECT_TRUE(logged_part(b.log, "Applied P2P snapshot (chunked) at height 120"));
  EXPECT_TRUE(b.stored.runtime.snapshot_node);
  EXPECT_EQ(b.stored.runtime.height, 120u);
  EXPECT_EQ(b.stored.runtime.chain_state->state_root, a->stored.runtime.chain_state->state_root);
  EXPECT_EQ(b.network.sync_manager.applied_height, 120u);

  // A snapshot node asks no more, and B has its own cache now.
  b.pass(31s);
  b.pass(31s);
  EXPECT_EQ(b.network.snapshot_requests.size(), 2u);
  EXPECT_NE(b.snapshot_info().find("\"height\":120"), std::string::npos);
}

}  // namespace
}  // namespace orvane::node::testing
