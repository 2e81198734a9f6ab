// The HTTP snapshot puller against a peer serving /snapshot/info and /snapshot/chunk on a
// loopback socket, with short waits so the retries and back-offs take milliseconds.
#include "network/snapshot_puller.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "network/http_peer.h"
#include "network/loopback.h"
#include "network/sync_records.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HttpAnswer;
using testing::HttpPeer;
using testing::HttpRequest;
using testing::IoThread;

// The fixed seed gives the same bytes on every run, and their irregular pattern makes a swapped or
// shifted chunk show up when the snapshot is reassembled.
core::Bytes snapshot_bytes(std::size_t size) {
  std::mt19937 gen(7);
  core::Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// A peer offering one snapshot in chunks of `chunk_size`; `override_chunk` may answer a chunk
// index its own way.
class SnapshotPeer {
 public:
  using Override = std::function<std::optional<HttpAnswer>(std::uint64_t index)>;

  // A non-empty `info` is sent word for word in place of the computed offer, which lets a test
  // announce something the snapshot does not match.
  SnapshotPeer(core::Bytes snapshot, std::size_t chunk_size, std::uint64_t height,
               Override override_chunk = nullptr, std::string info = "")
      : snapshot_(std::move(snapshot)),
        chunk_size_(chunk_size),
        height_(height),
        override_(std::move(override_chunk)),
        info_(std::move(info)),
        http_([this](const HttpRequest& r) { return answer(r); }) {}

  // Rounds up, so a short last chunk counts: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3.
  std::size_t chunks() const { return (snapshot_.size() + chunk_size_ - 1) / chunk_size_; }
  std::string url() const { return http_.url(); }
  std::vector<std::string> paths() const { return http_.paths(); }

 private:
  HttpAnswer answer(const HttpRequest& request) {
    const std::string path = request.path();
    if (path == "/snapshot/info") {
      if (!info_.empty()) return testing::http_ok(info_);
      return testing::http_ok(nlohmann::json{
          {"height", height_}, {"totalChunks", chunks()}, {"totalBytes", snapshot_.size()}}
                                  .dump());
    }
    // Any path other than the info one is taken as a chunk request, with the index as the number
    // after "i=".
    const std::uint64_t index = std::stoull(path.substr(path.find("i=") + 2));
    // The override sees each chunk request first; returning nullopt leaves the ordinary answer in
    // place, so it can also serve just to act at a given index.
    if (override_) {
      if (auto special = override_(index)) return *special;
    }
    const std::size_t begin = index * chunk_size_;
    // The last chunk may be short: index 2 of 10 bytes in fours covers bytes 8 and 9. The start is
    // not clamped, so the index must be below chunks().
    const std::size_t end = std::min(begin + chunk_size_, snapshot_.size());
    return chunk_answer(std::string(snapshot_.begin() + begin, snapshot_.begin() + end), height_);
  }

 public:
  // Public and static so that an override can build a well-formed chunk with a height of its own
  // choosing.
  static HttpAnswer chunk_answer(const std::string& body, std::uint64_t height) {
    return testing::http_ok(body, "X-Snapshot-Height: " + std::to_string(height) + "\r\n");
  }

 private:
  core::Bytes snapshot_;
  std::size_t chunk_size_;
  std::uint64_t height_;
  Override override_;
  std::string info_;
  // Declared last so that it is built last: its handler captures `this` and reads the members
  // above.
  HttpPeer http_;
};

// Holds what the puller shares with its surroundings, the switch, the arrival flag and the queue,
// so a test can change or inspect them while a cycle runs on the I/O thread.
struct PullRig {
  explicit PullRig(std::vector<std::string> peers, std::uint64_t local = 100,
                   std::shared_ptr<ChunkQueue> queue = std::make_shared<ChunkQueue>())
      : enabled(std::make_shared<std::atomic<bool>>(true)),
        arrived(std::make_shared<std::atomic<bool>>(false)),
        queue(std::move(queue)) {
    setup.peers = std::move(peers);
    // The local height is fixed for the life of the rig: queued chunks do not raise it, so the
    // same offer stays worth pulling in a later cycle.
    setup.chain_height = [local] { return local; };
    setup.snapshot_pull_enabled = enabled;
    setup.chunk_arrived = arrived;
    // Needs `this->`: the bare name is the constructor's parameter, which has been moved from and
    // is now null.
    setup.chunk_queue = this->queue;
    setup.timings = SnapshotPullTimings{0ms, 10ms, 20ms, 10ms, 5s};
  }
  // Runs one cycle on the I/O thread and blocks the test thread until it ends. A test that must
  // act during the cycle has to spawn it itself, as the full-queue test does.
  void one_cycle() {
    auto done =
        boost::asio::co_spawn(io.io(), http_snapshot_pull_cycle(setup), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  }
  // Empties the queue, so a second call would not return the same chunks again; tests keep the
  // result.
  std::vector<SnapshotChunk> chunks() {
    std::vector<SnapshotChunk> out;
    for (const auto& encoded : queue->take(SIZE_MAX)) {
      auto chunk = decode_snapshot_chunk(encoded);
      EXPECT_TRUE(chunk.has_value());
      if (chunk) out.push_back(std::move(*chunk));
    }
    return out;
  }

  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<std::atomic<bool>> arrived;
  std::shared_ptr<ChunkQueue> queue;
  SnapshotPullSetup setup;
  IoThread io;  // last: its thread stops before the rest goes
};

TEST(SnapshotPullerTest, PullsEveryChunkAndTheyReassembleByteForByte) {
  testing::LogCapture log;
  // One byte over 700,000 leaves an uneven tail: two chunks of 262,144 bytes and a last one of
  // 175,713.
  const core::Bytes snapshot = snapshot_bytes(700'001);
  SnapshotPeer peer(snapshot, 256 * 1024, 5000);
  ASSERT_EQ(peer.chunks(), 3u);
  PullRig rig({peer.url()}, 100);
  rig.one_cycle();

  const auto chunks = rig.chunks();
  ASSERT_EQ(chunks.size(), 3u);
  core::Bytes reassembled;
  for (std::uint32_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].chunk_index, i);
    EXPECT_EQ(chunks[i].snapshot_height, 5000u);
    EXPECT_EQ(chunks[i].total_chunks, 3u);
    EXPECT_EQ(chunks[i].total_bytes, snapshot.size());
    reassembled.insert(reassembled.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  EXPECT_EQ(reassembled, snapshot);
  EXPECT_TRUE(rig.arrived->load());
  // The exact list shows that chunks are asked for in order and once each, after a single info
  // request.
  EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/snapshot/info", "/snapshot/chunk?i=0",
                                                    "/snapshot/chunk?i=1", "/snapshot/chunk?i=2"}));
  EXPECT_TRUE(log.contains(
      spdlog::level::info,
      "http-snapshot: peer " + peer.url() + " offers height 5000 (3 chunks), local 100 — pulling"));
  EXPECT_TRUE(
      log.contains(spdlog::level::info, "http-snapshot: pulled all 3 chunk(s) from " + peer.url()));
}

TEST(SnapshotPullerTest, OffersOutsideTheLimitsAreSkippedWithoutAChunkRequest) {
  // Each entry breaks one condition: the number of chunks, a height no greater than the local 100,
  // a missing field, the total size or the JSON type.
  const std::vector<std::string> infos = {
      R"({"height":5000,"totalChunks":0,"totalBytes":10})",
      R"({"height":5000,"totalChunks":100001,"totalBytes":10})",
      R"({"height":100,"totalChunks":3,"totalBytes":10})",
      R"({"height":5000,"totalChunks":-3,"totalBytes":10})",
      R"({"totalChunks":3,"totalBytes":10})",
      // More bytes than three chunks of the largest answer could carry.
      R"({"height":5000,"totalChunks":3,"totalBytes":6291457})",
      R"([5000, 3, 10])",
  };
  for (const auto& info : infos) {
    testing::LogCapture log;
    // The snapshot behind the offer could be pulled as it stands, so the info text alone accounts
    // for the missing chunk requests.
    SnapshotPeer peer(snapshot_bytes(10), 4, 5000, nullptr, info);
    PullRig rig({peer.url()}, 100);
    rig.one_cycle();
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/snapshot/info"})) << info;
    EXPECT_EQ(rig.queue->size(), 0u) << info;
    // An offer that is turned down leaves no log line, unlike the info that fails to parse in the
    // next test.
    EXPECT_TRUE(log.lines().empty()) << info;
  }
  // 6291456 is 3 times 2 MiB, the largest total accepted for three chunks; the list above holds
  // the same offer with one byte more.
  EXPECT_TRUE(offer_worth_pulling(SnapshotOffer{5000, 3, 6291456}, 100));
  EXPECT_EQ(parse_snapshot_offer(
                nlohmann::json::parse(R"({"height":5000,"totalChunks":3,"totalBytes":2500000})")),
            (SnapshotOffer{5000, 3, 2500000}));
}

TEST(SnapshotPullerTest, InfoFailuresSkipThePeerAndTheNextIsAsked) {
  testing::LogCapture log;
  SnapshotPeer broken(snapshot_bytes(10), 4, 5000, nullptr, "{not json");
  SnapshotPeer good(snapshot_bytes(10), 4, 5000);
  PullRig rig({broken.url(), good.url()}, 100);
  rig.one_cycle();
  bool parse_line = false;
  for (const auto& line : log.lines()) {
    // Just the start of the line is compared, since the rest is the parser's own error text.
    parse_line |=
        line.text.starts_with("http-snapshot: info parse failed from " + broken.url() + ": ");
  }
  EXPECT_TRUE(parse_line);
  // All three come from the second peer in the same cycle: a failed info moves on to the next peer
  // without waiting for another cycle.
  EXPECT_EQ(rig.chunks().size(), 3u);
}

TEST(SnapshotPullerTest, AHeightMismatchAbandonsThePeerAndKeepsWhatWasQueued) {
  testing::LogCapture log;
  SnapshotPeer peer(snapshot_bytes(10), 4, 5000, [](std::uint64_t i) -> std::optional<HttpAnswer> {
    // The body has the right length of 4 bytes, so the height in the header is the one thing wrong
    // with this chunk.
    if (i == 1) return SnapshotPeer::chunk_answer("xxxx", 4999);
    return std::nullopt;
  });
  PullRig rig({peer.url()}, 100);
  rig.one_cycle();
  EXPECT_TRUE(
      log.contains(spdlog::level::warn,
                   "http-snapshot: chunk 1 height 4999 != info height 5000 — restarting pull"));
  const auto chunks = rig.chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_index, 0u);
  EXPECT_EQ(peer.paths().size(), 3u);  // info, chunk 0, chunk 1 once: no retry
}

TEST(SnapshotPullerTest, APeerThatStallsMidChunkIsTimedOutThreeTimesThenLeft) {
  testing::LogCapture log;
  SnapshotPeer staller(
      snapshot_bytes(10), 4, 5000, [](std::uint64_t i) -> std::optional<HttpAnswer> {
        if (i != 1) return std::nullopt;
        // The head and half the body, then nothing more.
        return HttpAnswer{
            "HTTP/1.1 200 OK\r\nX-Snapshot-Height: 5000\r\nContent-Length: 4\r\n\r\nxx", true};
      });
  SnapshotPeer next(snapshot_bytes(6), 4, 6000);
  PullRig rig({staller.url(), next.url()}, 100);
  // Must be set before the cycle starts. Three tries at 200 ms each then take well under a second,
  // far inside the 20 s that one_cycle waits.
  rig.setup.timings.get_bound = 200ms;
  rig.one_cycle();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(log.contains(spdlog::level::debug,
                             "http-snapshot: chunk 1 from " + staller.url() + " failed (attempt " +
                                 std::to_string(attempt) + "): deadline has elapsed"))
        << attempt;
  }
  EXPECT_EQ(staller.paths().size(), 5u);  // info, chunk 0, chunk 1 three times; never chunk 2
  // Chunk 0 of the stalled pull stays queued; the next peer is pulled in full.
  const auto chunks = rig.chunks();
  // One chunk from the stalled peer plus the two that 6 bytes in fours make.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].snapshot_height, 5000u);
  EXPECT_EQ(chunks[1].snapshot_height, 6000u);
  EXPECT_EQ(chunks[2].snapshot_height, 6000u);

  testing::LogCapture statuses;
  // A complete answer with an error status gets the same three tries as a stall.
  SnapshotPeer refusing(snapshot_bytes(10), 4, 5000,
                        [](std::uint64_t) -> std::optional<HttpAnswer> {
                          return HttpAnswer{"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"};
                        });
  PullRig second({refusing.url()}, 100);
  second.one_cycle();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(statuses.contains(spdlog::level::debug,
                                  "http-snapshot: chunk 0 from " + refusing.url() +
                                      " status 503 (attempt " + std::to_string(attempt) + ")"));
  }
  // The info request and chunk 0 three times; the later chunks are not asked for.
  EXPECT_EQ(refusing.paths().size(), 4u);
}

TEST(SnapshotPullerTest, SwitchingPullingOffStopsBeforeTheNextChunk) {
  std::shared_ptr<std::atomic<bool>> enabled;
  SnapshotPeer peer(snapshot_bytes(12), 4, 5000, [&](std::uint64_t i) -> std::optional<HttpAnswer> {
    // Runs while chunk 1 is being served, so that request is already under way: its chunk is still
    // queued, and the switch takes effect before chunk 2.
    if (i == 1) enabled->store(false);
    return std::nullopt;
  });
  PullRig rig({peer.url()}, 100);
  // Has to come before the cycle: the override holds a reference to this pointer, which is null
  // until the rig exists.
  enabled = rig.enabled;
  rig.one_cycle();
  EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/snapshot/info", "/snapshot/chunk?i=0",
                                                    "/snapshot/chunk?i=1"}));
  EXPECT_EQ(rig.chunks().size(), 2u);

  // With pulling off, the task itself sends nothing at all.
  testing::LogCapture log;
  SnapshotPeer quiet(snapshot_bytes(12), 4, 5000);
  PullRig idle({quiet.url()}, 100);
  idle.enabled->store(false);
  boost::asio::co_spawn(idle.io.io(), http_snapshot_puller(idle.setup), boost::asio::detached);
  // Waits for the start line first; otherwise the silent span below could pass before the task had
  // begun to run.
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : log.texts()) {
      if (text.starts_with("HTTP snapshot puller started for peers: ")) return true;
    }
    return false;
  }));
  // An idle cycle leaves no trace to wait for: only a span of time, about ten of them, can show
  // that none of them calls the peer.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(quiet.paths().empty());
  // Switching the same task back on proves that it was alive and idle, not dead, during the
  // silence.
  idle.enabled->store(true);
  // At least 3, not exactly 3: the local height stays at 100, so a further cycle may queue the
  // same snapshot again.
  EXPECT_TRUE(eventually([&] { return idle.queue->size() >= 3; }));
}

TEST(SnapshotPullerTest, AFullQueueHoldsThePullUntilTheMainLoopTakesChunks) {
  SnapshotPeer peer(snapshot_bytes(40), 4, 5000);
  auto queue = std::make_shared<ChunkQueue>(2, kMaxQueuedChunkBytes);
  PullRig rig({peer.url()}, 100, queue);
  // Spawned here and not through one_cycle, which would block the thread that has to empty the
  // queue: with room for 2 of the 10 chunks, the pull could not finish.
  auto done = boost::asio::co_spawn(rig.io.io(), http_snapshot_pull_cycle(rig.setup),
                                    boost::asio::use_future);
  std::vector<SnapshotChunk> taken;
  ASSERT_TRUE(eventually([&] {
    // Checked on each pass, before anything is taken, when the queue is at its fullest.
    EXPECT_LE(queue->size(), 2u);
    // The main loop's pass, slower than the puller.
    std::this_thread::sleep_for(15ms);
    for (const auto& encoded : queue->take(1))
      taken.push_back(decode_snapshot_chunk(encoded).value());
    return taken.size() == 10;
  }));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Indexes 0 to 9 in order show that waiting for room neither dropped nor repeated a chunk.
  for (std::uint32_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].chunk_index, i);
}

}  // namespace
}  // namespace orvane::network
