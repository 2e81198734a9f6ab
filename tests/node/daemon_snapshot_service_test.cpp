// The snapshot exchange run against real runtimes: the cache warmed for HTTP downloads, full and
// resume answers to the peer that asked, the cooldown, the request duty, and a snapshot that
// travels in chunks from one node to another and lands with the same state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "network/network_handle.h"
#include "node/daemon/logging.h"
#include "node/daemon/snapshot_service.h"
#include "node/runtime/snapshot_file.h"
#include "rpc/rpc_state.h"
#include "rpc/snapshot_endpoint.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using namespace std::chrono_literals;
using namespace orvane::node::testing;

// Drives the snapshot service functions with real source and target runtimes, while a recording
// network stands in for the peers. The source exports its state into the cache and answers
// requests from it; the recorded file is then cut into chunks by hand and fed to the target, which
// assembles and installs it. Cooldowns, request spacing and partial assemblies live in the
// SnapshotExchange passed to the calls, so the order of calls within a test matters. Time is an
// argument throughout, so the tests step over waits by adding seconds to kStart.
constexpr const char* kKey = "0101010101010101010101010101010101010101010101010101010101010101";
const SnapshotTime kStart = SnapshotTime{} + 100'000s;

// One recorded send. No indices means a full answer, while a resume carries the list of chunks
// asked for.
struct SentChunks {
  core::Bytes file;
  std::uint64_t height = 0;
  std::string peer;
  std::optional<std::vector<std::uint32_t>> indices;
};
struct Request {
  std::uint64_t requester = 0, resume = 0;
  std::vector<std::uint32_t> missing;
  friend bool operator==(const Request&, const Request&) = default;
};

// Stands in for the peer network: it keeps what the service hands over and answers from its public
// fields, so a test sets best before running the request duty.
class RecordingSnapshotNetwork final : public SnapshotNetwork {
 public:
  void send_snapshot_chunks(core::ByteSpan file, std::uint64_t height, const std::string& peer,
                            const std::optional<std::vector<std::uint32_t>>& indices) override {
    // The span is only a view of the caller's file, so the bytes are copied to stay valid for
    // later checks.
    sent.push_back({core::Bytes(file.begin(), file.end()), height, peer, indices});
  }
  std::vector<std::string> request_snapshot(std::uint64_t requester, std::uint64_t resume,
                                            const std::vector<std::uint32_t>& missing) override {
    requests.push_back({requester, resume, missing});
    // Names one peer by default, so a request counts as having reached somebody.
    return asked_peers;
  }
  std::uint64_t best_height() override { return best; }
  void note_snapshot_installed(std::uint64_t height) override { installed.push_back(height); }

  std::vector<SentChunks> sent;
  std::vector<Request> requests;
  std::vector<std::uint64_t> installed;
  std::uint64_t best = 0;
  std::vector<std::string> asked_peers = {"source"};
};

struct Node : StoredRuntime {
  explicit Node(const std::string& name) : StoredRuntime("daemon-snapshot-" + name) {}
};

// A resume height of 0 with no indices makes a full request; a height together with indices makes
// a resume.
core::Bytes request_payload(std::uint64_t requester, std::uint64_t resume,
                            std::vector<std::uint32_t> indices) {
  network::SnapshotRequestPayload payload{requester, resume, std::move(indices)};
  return core::to_bytes(payload);
}

core::Bytes encoded(const network::SnapshotChunk& chunk) { return core::to_bytes(chunk); }

// The chunks a peer would send for the file.
std::vector<core::Bytes> chunks_of(const core::Bytes& file, std::uint64_t height) {
  std::vector<core::Bytes> out;
  // The total goes into each chunk, so it is worked out before the loop. A file of 2 MiB + 5 bytes
  // gives three chunks, the last from 2 MiB to the end with 5 bytes.
  const std::uint32_t total = network::snapshot_chunk_count(file.size());
  for (std::uint32_t i = 0; i < total; ++i) {
    const std::size_t begin = i * kChunkBytes;
    // Without this cap the last chunk would read past the end of the file.
    const std::size_t end = std::min<std::size_t>(begin + kChunkBytes, file.size());
    out.push_back(encoded(network::SnapshotChunk{
        height, total, i, file.size(), core::Bytes(file.begin() + begin, file.begin() + end)}));
  }
  return out;
}

struct SnapshotService : ::testing::Test {
  void SetUp() override {
    // Both nodes get the same key, since the target refuses a snapshot whose signature does not
    // match its own.
    source.runtime.snapshot_key = snapshot_key_from_text(kKey);
    target.runtime.snapshot_key = snapshot_key_from_text(kKey);
    // 120 stored blocks and a spread of outputs large enough to need two chunks.
    core::Block block = core::Block::genesis();
    // Each block is built on the one before, so after the loop block is the tip, whose timestamp
    // and hash the runtime takes below.
    for (int i = 0; i < 120; ++i) {
      block = child_of(block);
      ASSERT_TRUE(source.runtime.chain_state->put_block(block).has_value());
    }
    auto& state = *source.runtime.chain_state;
    for (int i = 0; i < 9000; ++i) {
      // The running index i keeps the 9000 outputs apart even where the byte i % 251 repeats, as
      // it does for 0 and 251. The amounts differ as well, so a swapped output would show when the
      // sets are compared.
      place_output(state, static_cast<std::uint8_t>(i % 251), static_cast<std::uint32_t>(i),
                   fixtures::account(static_cast<std::uint8_t>(i % 200)), (i + 1) * kCoin);
    }
    // Storing blocks and placing outputs by hand does not stand for a processed chain, so the
    // height, root and tip are set here, in the state and in the runtime alike. The root is a
    // plain fill pattern that the target can only get from the snapshot.
    state.height = 120;
    state.state_root.bytes.fill(0x3C);
    source.runtime.consensus.last_block_timestamp = block.header.timestamp;
    source.runtime.height = 120;
    source.runtime.tip_hash = block.header.hash();
  }
  std::optional<rpc::CachedSnapshot> cache(const NodeRuntime& runtime) {
    return runtime.rpc->snapshot_cache->get();
  }

  Node source{"source"};
  Node target{"target"};
  RecordingSnapshotNetwork network;
  // Entry at kStart does not hold back the first full request or warming: both are answered at
  // kStart itself.
  SnapshotExchange exchange = SnapshotExchange::at_entry(kStart);
};

TEST_F(SnapshotService, TheWarmedCacheIsWhatHttpServes) {
  const std::string info_request = "GET /snapshot/info HTTP/1.1\r\nHost: x\r\n\r\n";
  // Before any warming the endpoint has nothing to give, which shows that the later 200 comes from
  // the cache.
  EXPECT_EQ(rpc::serve_snapshot_get(info_request, *source.runtime.rpc), rpc::kSnapshotUnavailable);
  fixtures::LogCapture log({daemon_log()});
  warm_snapshot_cache(source.runtime, exchange, kStart);
  const auto cached = cache(source.runtime);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->height, 120u);
  EXPECT_TRUE(log.contains("Snapshot cache warmed at height 120 (" +
                           std::to_string(cached->bytes.size()) +
                           " bytes) for HTTP snapshot serving"));
  const std::string info = rpc::serve_snapshot_get(info_request, *source.runtime.rpc);
  EXPECT_TRUE(info.starts_with("HTTP/1.1 200")) << info;
  EXPECT_NE(info.find("120"), std::string::npos) << info;
  // Fresh now: the next pass leaves it.
  log.clear();
  // 61 s is past the 60 s spacing between warmings, so it is the cache's own freshness that stops
  // this one.
  warm_snapshot_cache(source.runtime, exchange, kStart + 61s);
  EXPECT_FALSE(log.contains("Snapshot cache warmed"));

  // Below height 100 nothing is cached.
  target.runtime.height = 99;
  // 200 s is well past the spacing too, leaving the height of 99 as the reason that nothing is
  // cached.
  warm_snapshot_cache(target.runtime, exchange, kStart + 200s);
  EXPECT_FALSE(cache(target.runtime).has_value());
}

TEST_F(SnapshotService, FullAnswersGoToTheAskerWithACooldownAndResumesComeFromTheCache) {
  fixtures::LogCapture log({daemon_log()});
  // The first full request exports the state, sends it and starts the 60 s cooldown that the later
  // steps count from.
  serve_snapshot_request(source.runtime, &network, exchange, "peer-a", request_payload(0, 0, {}),
                         kStart);
  ASSERT_EQ(network.sent.size(), 1u);
  EXPECT_EQ(network.sent[0].peer, "peer-a");
  EXPECT_FALSE(network.sent[0].indices.has_value());
  EXPECT_EQ(network.sent[0].height, 120u);
  EXPECT_TRUE(log.contains("Responded to snapshot request at height 120"));
  // The answer filled the cache, and the file it carries is the cache's.
  ASSERT_TRUE(cache(source.runtime).has_value());
  EXPECT_EQ(cache(source.runtime)->bytes, network.sent[0].file);

  serve_snapshot_request(source.runtime, &network, exchange, "peer-b", request_payload(0, 0, {}),
                         kStart + 30s);
  EXPECT_EQ(network.sent.size(), 1u);
  EXPECT_TRUE(log.contains("Snapshot request from peer throttled (cooldown 30s left)"));
  // A requester above this node is not served, and does not use up the cooldown.
  serve_snapshot_request(source.runtime, &network, exchange, "peer-c", request_payload(121, 0, {}),
                         kStart + 70s);
  // Had peer-c's refused request restarted the cooldown at 70 s, this one a second later would be
  // throttled. It also shows the limit: a requester at 120, level with this node, is served, and
  // one at 121 is not.
  serve_snapshot_request(source.runtime, &network, exchange, "peer-d", request_payload(120, 0, {}),
                         kStart + 71s);
  ASSERT_EQ(network.sent.size(), 2u);
  EXPECT_EQ(network.sent[1].peer, "peer-d");

  // Resumes: only the chunks asked for, to the asker; a height the cache does not hold is refused.
  serve_snapshot_request(source.runtime, &network, exchange, "peer-e",
                         request_payload(0, 120, {1, 7}), kStart + 72s);
  // This comes one second after a full answer, so the full-answer cooldown does not hold resumes
  // back.
  ASSERT_EQ(network.sent.size(), 3u);
  EXPECT_EQ(network.sent[2].peer, "peer-e");
  EXPECT_EQ(network.sent[2].indices, (std::vector<std::uint32_t>{1, 7}));
  EXPECT_TRUE(log.contains("Served resume: 2 missing chunk(s) at height 120 -> peer-e"));
  serve_snapshot_request(source.runtime, &network, exchange, "peer-f", request_payload(0, 119, {0}),
                         kStart + 73s);
  EXPECT_EQ(network.sent.size(), 3u);
  EXPECT_TRUE(log.contains(
      "Resume request for height 119 but cache is 120 — ignoring (requester will retry)"));
}

// Resumes are answered once per 15 s for each source address, whatever port it asks from; the
// chunks a resume names go to the network as asked, which sends each one once.
TEST_F(SnapshotService, ResumesArePacedPerSourceAddress) {
  // Resumes are answered from the cache, so it has to be filled first.
  warm_snapshot_cache(source.runtime, exchange, kStart);
  const auto resume = [&](const std::string& peer, SnapshotTime at) {
    // The same index 1024 times over is still one resume, and it is paced like any other.
    serve_snapshot_request(source.runtime, &network, exchange, peer,
                           request_payload(0, 120, std::vector<std::uint32_t>(1024, 0)), at);
  };
  resume("192.0.2.1:1000", kStart);
  resume("192.0.2.1:1001", kStart + 1s);
  resume("192.0.2.1:1002", kStart + 14s);
  resume("192.0.2.2:1000", kStart + 14s);
  // Exactly 15 s after the first answer is enough. The refused tries at 1 s and 14 s did not push
  // the wait back, or this one would be refused as well.
  resume("192.0.2.1:1003", kStart + 15s);
  std::vector<std::string> served;
  for (const auto& sent : network.sent) served.push_back(sent.peer);
  EXPECT_EQ(served,
            (std::vector<std::string>{"192.0.2.1:1000", "192.0.2.2:1000", "192.0.2.1:1003"}));
}

TEST_F(SnapshotService, ChunksFromAPeerBootstrapANodeWithTheSameState) {
  serve_snapshot_request(source.runtime, &network, exchange, "fresh", request_payload(0, 0, {}),
                         kStart);
  ASSERT_EQ(network.sent.size(), 1u);
  const auto parts = chunks_of(network.sent[0].file, 120);
  // With a single chunk there would be no partial assembly to resume.
  ASSERT_GE(parts.size(), 2u);

  // The fresh node at tip 0 with a peer at 120 asks for a snapshot.
  RecordingSnapshotNetwork fresh_net;
  fresh_net.best = 120;
  SnapshotExchange fresh = SnapshotExchange::at_entry(kStart);
  // The two null pointers leave out the HTTP side: there is no wish flag to set and no active pull
  // to look at.
  const SnapshotWish wish{false, false, kStart, nullptr, nullptr};
  fixtures::LogCapture log({daemon_log()});
  snapshot_request_duty(target.runtime, &fresh_net, fresh, wish, kStart);
  ASSERT_EQ(fresh_net.requests.size(), 1u);
  EXPECT_EQ(fresh_net.requests[0], (Request{0, 0, {}}));
  EXPECT_TRUE(
      log.contains("Requesting chain-state snapshot (peer best 120, gap 120, cold_start=true "
                   "stalled=false far_behind=false)"));
  // 29 s after the first request is too soon for another; the call at 31 s below gets through.
  snapshot_request_duty(target.runtime, &fresh_net, fresh, wish, kStart + 29s);
  EXPECT_EQ(fresh_net.requests.size(), 1u);

  // The last chunk arrives first; the next duty resumes with exactly the others.
  receive_snapshot_chunk(target.runtime, &fresh_net, fresh, "source", parts.back(), kStart + 30s);
  snapshot_request_duty(target.runtime, &fresh_net, fresh, wish, kStart + 31s);
  ASSERT_EQ(fresh_net.requests.size(), 2u);
  std::vector<std::uint32_t> others;
  // Written as i + 1 < size because the sizes are unsigned. With two parts this gives {0}, the
  // last one having arrived already.
  for (std::uint32_t i = 0; i + 1 < parts.size(); ++i) others.push_back(i);
  // The resume height is that of the partial assembly, 120, while the requester height is still
  // the target's own 0.
  EXPECT_EQ(fresh_net.requests[1], (Request{0, 120, others}));

  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // These come 10 s after the first chunk, well before an assembly counts as stalled, and the
    // one that fills the last gap triggers the install.
    receive_snapshot_chunk(target.runtime, &fresh_net, fresh, "source", parts[i], kStart + 40s);
  }
  EXPECT_TRUE(log.contains("Applied P2P snapshot (chunked) at height 120"));
  // The network is told of the installed height once, not once for each chunk.
  EXPECT_EQ(fresh_net.installed, std::vector<std::uint64_t>{120});
  EXPECT_EQ(target.runtime.height, 120u);
  EXPECT_TRUE(target.runtime.snapshot_node);
  EXPECT_EQ(target.runtime.chain_state->state_root, source.runtime.chain_state->state_root);
  EXPECT_EQ(target.runtime.chain_state->unspent_utxos(),
            source.runtime.chain_state->unspent_utxos());
  // A snapshot node asks for nothing more.
  snapshot_request_duty(target.runtime, &fresh_net, fresh, wish, kStart + 100s);
  EXPECT_EQ(fresh_net.requests.size(), 2u);
}

TEST_F(SnapshotService, WholeSnapshotsAreInstalledOnlyAboveTheTipAndWithTheRightKey) {
  warm_snapshot_cache(source.runtime, exchange, kStart);
  const core::Bytes file = cache(source.runtime)->bytes;
  fixtures::LogCapture log({daemon_log()});
  // A key other than the exporter's makes the signature check fail, and the target's height must
  // stay as it was.
  target.runtime.snapshot_key =
      snapshot_key_from_text("0202020202020202020202020202020202020202020202020202020202020202");
  receive_whole_snapshot(target.runtime, &network, file);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "P2P snapshot rejected: snapshot signature missing or invalid "
                           "(unsigned snapshots are rejected by default; set the same "
                           "ORVANE_SNAPSHOT_SECRET on exporter and importer to use a "
                           "network-specific key)"))
      << ::testing::PrintToString(log.texts());
  EXPECT_EQ(target.runtime.height, 0u);

  target.runtime.snapshot_key = snapshot_key_from_text(kKey);
  target.runtime.height = 120;  // at the snapshot's height: dropped without a word
  // Without this the earlier rejection would still be in the capture and the check for silence
  // would fail.
  log.clear();
  receive_whole_snapshot(target.runtime, &network, file);
  EXPECT_TRUE(log.texts().empty());
  target.runtime.height = 0;
  receive_whole_snapshot(target.runtime, &network, file);
  EXPECT_TRUE(log.contains("Applied P2P snapshot at height 120"));
  // A single entry: neither the rejected file nor the one dropped at its own height was reported
  // as installed.
  EXPECT_EQ(network.installed, std::vector<std::uint64_t>{120});
}

TEST_F(SnapshotService, TheHttpWishFollowsTheConditionsAndAnActivePullSilencesP2pRequests) {
  RecordingSnapshotNetwork net;
  net.best = 120;
  // The duty writes wanted to tell the HTTP side whether a snapshot is needed, and reads active to
  // learn whether a pull is under way.
  std::atomic<bool> wanted{false};
  std::atomic<bool> active{false};
  SnapshotWish wish{false, true, kStart, &wanted, &active};
  snapshot_request_duty(target.runtime, &net, exchange, wish, kStart);
  EXPECT_TRUE(wanted.load());
  EXPECT_EQ(net.requests.size(), 1u);
  active = true;
  // 31 s is past the spacing that let a repeat request through in the bootstrap test, so it is the
  // active pull that holds this one back.
  snapshot_request_duty(target.runtime, &net, exchange, wish, kStart + 31s);
  EXPECT_EQ(net.requests.size(), 1u);
  // Caught up: the wish turns off again.
  net.best = 0;
  // With the peers' best at 0, level with the target, there is no gap left to close.
  snapshot_request_duty(target.runtime, &net, exchange, wish, kStart + 62s);
  EXPECT_FALSE(wanted.load());
  // --no-snapshot: the duty does not run at all.
  net.best = 120;
  wish.no_snapshot = true;
  snapshot_request_duty(target.runtime, &net, exchange, wish, kStart + 93s);
  // A best height of 120 turned the wish on in the first call, so a flag still false shows that
  // the duty stopped before touching it.
  EXPECT_FALSE(wanted.load());
}

TEST_F(SnapshotService, TheHttpInboxGivesUpToFiftyChunksAPass) {
  network::ChunkQueue inbox;
  for (int i = 0; i < 60; ++i) {
    // Each chunk announces 100 chunks of full size at height 500, and the 60 pushed here leave the
    // assembly unfinished, so its missing list can be read afterwards.
    core::Bytes chunk = encoded(network::SnapshotChunk{
        500, 100, static_cast<std::uint32_t>(i), 100 * kChunkBytes, core::Bytes(kChunkBytes, 1)});
    ASSERT_TRUE(inbox.try_push(chunk));
  }
  drain_http_snapshot_inbox(target.runtime, &network, exchange, inbox, kStart);
  // One pass takes 50 of the 60 and leaves 10 queued. They come out in the order pushed, so chunks
  // 0 to 49 are held and 50 to 99 are missing, which makes 50 missing with 50 in front.
  EXPECT_EQ(inbox.size(), 10u);
  ASSERT_TRUE(exchange.assembler.partial().has_value());
  EXPECT_EQ(exchange.assembler.partial()->missing.size(), 50u);
  EXPECT_EQ(exchange.assembler.partial()->missing.front(), 50u);
}

}  // namespace
}  // namespace orvane::node
