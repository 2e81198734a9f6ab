// The HTTP sync task against a small JSON-RPC peer on a loopback socket that serves
// orv_syncHeight and orv_getBlocks from a chain of test blocks.
#include "network/http_sync.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "network/http_peer.h"
#include "network/loopback.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HttpAnswer;
using testing::HttpPeer;
using testing::HttpRequest;
using testing::IoThread;

core::Block block_at(std::uint64_t height) {
  core::Block b;
  b.header.height = height;
  b.header.timestamp = 1'700'000'000 + height * 5;
  return b;
}

// A sync peer: its height, and blocks at every height from 1 up to it (or up to `stored`).
class SyncPeer {
 public:
  explicit SyncPeer(nlohmann::json height, std::uint64_t stored = UINT64_MAX)
      : height_(std::move(height)),
        stored_(stored),
        http_([this](const HttpRequest& r) { return answer(r); }) {}

  std::string url() const { return http_.url(); }
  // The [from, count] of every orv_getBlocks call so far.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> block_requests() const {
    std::lock_guard lock(mutex_);
    return block_requests_;
  }
  std::size_t height_queries() const { return height_queries_; }
  void set_blocks_answer(nlohmann::json result) {
    std::lock_guard lock(mutex_);
    blocks_answer_ = std::move(result);
  }
  // The whole raw answer to every orv_getBlocks call (a refusal, say).
  void set_blocks_refusal(std::string raw) {
    std::lock_guard lock(mutex_);
    blocks_refusal_ = std::move(raw);
  }

 private:
  HttpAnswer answer(const HttpRequest& request) {
    const nlohmann::json call = nlohmann::json::parse(request.body);
    nlohmann::json result;
    if (call["method"] == "orv_syncHeight") {
      ++height_queries_;
      result = height_;
    } else if (call["method"] == "orv_getBlocks") {
      const std::uint64_t from = call["params"][0].get<std::uint64_t>();
      const std::uint64_t count =
          std::min<std::uint64_t>(call["params"][1].get<std::uint64_t>(), 200);
      std::lock_guard lock(mutex_);
      block_requests_.emplace_back(from, count);
      if (!blocks_refusal_.empty()) return HttpAnswer{blocks_refusal_};
      if (!blocks_answer_.is_null()) {
        result = blocks_answer_;
      } else {
        std::vector<core::Block> blocks;
        const std::uint64_t top =
            height_.is_number_integer() && height_ >= 0 ? height_.get<std::uint64_t>() : 0;
        for (std::uint64_t h = from; h < from + count && h <= top && h <= stored_; ++h) {
          blocks.push_back(block_at(h));
        }
        result = core::to_hex(core::encode_block_list(blocks));
      }
    }
    return testing::http_ok(
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump(),
        "Content-Type: application/json\r\n");
  }

  nlohmann::json height_;
  std::uint64_t stored_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> block_requests_;
  nlohmann::json blocks_answer_;
  std::string blocks_refusal_;
  std::atomic<std::size_t> height_queries_{0};
  HttpPeer http_;
};

struct SyncRig {
  explicit SyncRig(
      std::vector<std::string> peers, std::uint64_t local = 0,
      const std::shared_ptr<BoundedBlockQueue>& queue = std::make_shared<BoundedBlockQueue>())
      : height(std::make_shared<std::atomic<std::uint64_t>>(local)), queue(queue) {
    setup.peers = std::move(peers);
    setup.chain_height = [h = height] { return h->load(); };
    setup.blocks = queue;
    setup.http_peer_height = make_guarded<std::uint64_t>(0);
    setup.timings = HttpSyncTimings{20ms, 5s};
  }
  // A wake signal's timer is made on the executor of its first waiter, here io's, so the signal
  // may not outlive io: the rig lets go of it first, leaving only the tasks' own copies, which go
  // with io's pending handlers.
  ~SyncRig() { setup.wake.reset(); }
  void one_cycle() {
    auto done =
        boost::asio::co_spawn(io.io(), http_sync_poll_cycle(setup), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  }
  std::uint64_t peer_height() { return setup.http_peer_height->copy(); }

  std::shared_ptr<std::atomic<std::uint64_t>> height;
  std::shared_ptr<BoundedBlockQueue> queue;
  HttpSyncSetup setup;
  IoThread io;  // last: its thread stops before the rest goes
};

std::vector<std::uint64_t> heights_of(const std::vector<core::Block>& blocks) {
  std::vector<std::uint64_t> out;
  for (const auto& b : blocks) out.push_back(b.header.height);
  return out;
}

TEST(HttpSyncTest, PullsFiveHundredBlocksIntoTheQueueTwoHundredAtATime) {
  SyncPeer peer(500);
  SyncRig rig({peer.url()});
  // The runtime's side: apply what extends the tip, as the main loop's pass would.
  std::vector<core::Block> applied;
  boost::asio::co_spawn(rig.io.io(), http_sync_task(rig.setup), boost::asio::detached);
  ASSERT_TRUE(eventually([&] {
    for (auto& b : rig.queue->take_all()) {
      if (b.header.height == rig.height->load() + 1) {
        rig.height->store(b.header.height);
        applied.push_back(std::move(b));
      }
    }
    return rig.height->load() == 500;
  }));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t h = 1; h <= 500; ++h) expected.push_back(h);
  EXPECT_EQ(heights_of(applied), expected);
  for (std::uint64_t h = 1; h <= 500; ++h) EXPECT_EQ(applied[h - 1], block_at(h));
  const auto requests = peer.block_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), (std::pair<std::uint64_t, std::uint64_t>{1, 200}));
  for (const auto& [from, count] : requests) EXPECT_LE(count, 200u);
  EXPECT_EQ(rig.peer_height(), 500u);
  // Caught up: once a cycle that started at the tip has asked, later cycles ask the height and
  // nothing more. (A cycle begun earlier may still have been pulling.)
  const std::size_t queries = peer.height_queries();
  ASSERT_TRUE(eventually([&] { return peer.height_queries() >= queries + 1; }));
  const std::size_t before = peer.block_requests().size();
  ASSERT_TRUE(eventually([&] { return peer.height_queries() >= queries + 3; }));
  EXPECT_EQ(peer.block_requests().size(), before);
}

TEST(HttpSyncTest, EachPulledBatchIsHandedOnBeforeItIsQueued) {
  SyncPeer peer(450);
  SyncRig rig({peer.url()});
  std::vector<std::uint64_t> handed;
  std::vector<std::size_t> queued_when_handed;
  rig.setup.pulled = [&](std::span<const core::Block> blocks) {
    for (const core::Block& block : blocks) handed.push_back(block.header.height);
    queued_when_handed.push_back(rig.queue->take_all().size());
  };
  rig.one_cycle();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t h = 1; h <= 450; ++h) expected.push_back(h);
  EXPECT_EQ(handed, expected);
  // Three batches of at most 200, none of them in the queue yet when handed on.
  EXPECT_EQ(queued_when_handed, (std::vector<std::size_t>{0, 200, 200}));
}

// Behind by far more than one cycle pulls: the cycles follow each other while the node applies
// what they queue, instead of one cycle per poll period (here an hour).
TEST(HttpSyncTest, WhileBehindCyclesFollowEachOtherWithoutWaitingForTheTick) {
  SyncPeer peer(5000);
  SyncRig rig({peer.url()});
  rig.setup.timings.poll_period = 1h;
  rig.setup.wake = std::make_shared<WakeSignal>();
  boost::asio::co_spawn(rig.io.io(), http_sync_task(rig.setup), boost::asio::detached);
  ASSERT_TRUE(eventually([&] {
    for (auto& b : rig.queue->take_all()) {
      if (b.header.height == rig.height->load() + 1) rig.height->store(b.header.height);
    }
    return rig.height->load() == 5000;
  }));
  EXPECT_GE(peer.height_queries(), 3u);
  // Each queued batch raised the signal that wakes whoever drains the queue.
  auto woken = boost::asio::co_spawn(
      rig.io.io(), rig.setup.wake->wait_until(std::chrono::steady_clock::now() + 1h),
      boost::asio::use_future);
  ASSERT_EQ(woken.wait_for(15s), std::future_status::ready);
  EXPECT_NO_THROW(woken.get());
}

// A peer over its request limit answers 429 with an empty body: that is a refusal, not a broken
// answer. The peer is left alone for the time it asks, and the other peers are still polled.
TEST(HttpSyncTest, APeerOverItsRequestLimitIsLeftAloneForTheTimeItAsks) {
  testing::LogCapture log;
  SyncPeer limited(50);
  limited.set_blocks_refusal(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n");
  SyncPeer good(7);
  SyncRig rig({limited.url(), good.url()}, 5);
  HttpSyncMemory memory;
  HttpSyncBackoff& backoff = memory.backoff;
  auto cycle = [&] {
    auto done = boost::asio::co_spawn(rig.io.io(), http_sync_poll_cycle(rig.setup, memory),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  };
  cycle();
  EXPECT_TRUE(log.contains(spdlog::level::warn, "http-sync: peer " + limited.url() +
                                                    " refused for its request limit — leaving it "
                                                    "alone for 10 s"));
  for (const auto& line : log.lines()) EXPECT_NE(line.level, spdlog::level::err) << line.text;
  EXPECT_EQ(limited.block_requests().size(), 1u);
  EXPECT_EQ(heights_of(rig.queue->take_all()), (std::vector<std::uint64_t>{5, 6, 7}));
  ASSERT_EQ(backoff.count(limited.url()), 1u);
  // Within its ten seconds the next cycle does not ask it at all.
  cycle();
  EXPECT_EQ(limited.height_queries(), 1u);
  EXPECT_EQ(good.height_queries(), 2u);
  // Once the time is over it is asked again.
  backoff[limited.url()] = std::chrono::steady_clock::now();
  cycle();
  EXPECT_EQ(limited.height_queries(), 2u);
}

TEST(HttpSyncTest, RateLimitRefusalsAreReadFromTheStatusLine) {
  struct Case {
    std::string answer;
    std::optional<std::chrono::seconds> wait;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n", 3s},
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n", 10s},
      {"HTTP/1.0 429\r\nretry-after:  45\r\n\r\n", 45s},
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 86400\r\n\r\n", 300s},
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: soon\r\n\r\n", 10s},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", std::nullopt},
      {"HTTP/1.1 4290 Odd\r\n\r\n", std::nullopt},
      // A body that mentions the code does not make a refusal.
      {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 429", std::nullopt},
      {"{\"result\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes =
        core::ByteSpan(reinterpret_cast<const std::uint8_t*>(c.answer.data()), c.answer.size());
    EXPECT_EQ(rate_limit_refusal(bytes), c.wait) << c.answer;
  }
}

TEST(HttpSyncTest, PeerHeightDecidesWhetherAndWhereToPull) {
  struct Case {
    nlohmann::json answer;
    std::uint64_t local;
    std::uint64_t recorded;  // http_peer_height afterwards
    std::vector<std::pair<std::uint64_t, std::uint64_t>> first_requests;
    bool stale_line;
  };
  const std::vector<Case> cases = {
      {96, 100, 96, {}, true},    {97, 100, 97, {}, false},
      {100, 100, 100, {}, false}, {101, 100, 101, {{100, 2}}, false},
      {5, 0, 5, {{1, 5}}, false}, {7.5, 10, 0, {}, true},
      {-1, 10, 0, {}, true},      {"200", 10, 0, {}, true},
      {nullptr, 3, 0, {}, false},  // 0 + 3 < 3 does not hold
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    SyncPeer peer(c.answer);
    SyncRig rig({peer.url()}, c.local);
    rig.one_cycle();
    EXPECT_EQ(rig.peer_height(), c.recorded) << c.answer;
    const auto requests = peer.block_requests();
    EXPECT_EQ(requests, c.first_requests) << c.answer;
    const std::string stale =
        "http-sync: peer " + peer.url() + " reports height " + std::to_string(c.recorded) +
        " but we are at " + std::to_string(c.local) + " — skipping (stale peer height, not a fork)";
    EXPECT_EQ(log.contains(spdlog::level::debug, stale), c.stale_line) << c.answer;
  }
}

TEST(HttpSyncTest, AFarPeerIsCappedAndGivesAtMostTwoThousandHeightsPerCycle) {
  testing::LogCapture log;
  SyncPeer peer(1'000'000);
  SyncRig rig({peer.url()}, 10);
  rig.one_cycle();
  EXPECT_EQ(rig.peer_height(), 50'010u);
  EXPECT_TRUE(log.contains(
      spdlog::level::info,
      "http-sync: peer " + peer.url() + " at height 50010, local is 10 — pulling blocks"));
  const auto requests = peer.block_requests();
  ASSERT_EQ(requests.size(), 10u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], (std::pair<std::uint64_t, std::uint64_t>{10 + 200 * i, 200})) << i;
  }
  const auto queued = rig.queue->take_all();
  ASSERT_EQ(queued.size(), 2000u);
  EXPECT_EQ(queued.front().header.height, 10u);
  EXPECT_EQ(queued.back().header.height, 2009u);
}

TEST(HttpSyncTest, TheQueueIsNeverPushedPastItsBounds) {
  const std::uint64_t block_bytes = block_at(1).encoded_size();
  struct Case {
    std::string name;
    std::size_t max_blocks;
    std::uint64_t max_bytes;
  };
  const std::vector<Case> cases = {
      {"count", 300, kMaxQueuedBlockBytes},
      {"bytes", kMaxQueuedBlocks, block_bytes * 300},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    SyncPeer peer(1000);
    auto queue = std::make_shared<BoundedBlockQueue>(c.max_blocks, c.max_bytes);
    SyncRig rig({peer.url()}, 0, queue);
    rig.one_cycle();
    // The first batch of 200 fits; the second would pass the bound and is refused whole, also
    // when offered again for a poll period.
    EXPECT_EQ(queue->size(), 200u) << c.name;
    EXPECT_LE(queue->bytes(), c.max_bytes) << c.name;
    EXPECT_EQ(peer.block_requests().size(), 2u) << c.name;
    EXPECT_TRUE(log.contains(spdlog::level::debug, "http-sync: block queue full — pull from " +
                                                       peer.url() + " paused at height 201"))
        << c.name;
    // Once the main loop has taken them, the next cycle goes on from the local height.
    rig.height->store(200);
    EXPECT_EQ(queue->take_all().size(), 200u);
    rig.one_cycle();
    EXPECT_EQ(heights_of(queue->take_all()).front(), 200u) << c.name;
  }
}

// Cycles follow each other faster than the node applies what they queue: a cycle asks for what
// earlier ones left, not again for what waits in the queue, as long as the node is seen taking
// it. A node that takes nothing for a poll period is given the blocks again from its height.
TEST(HttpSyncTest, WhatEarlierCyclesQueuedIsNotAskedForAgainWhileTheNodeTakesIt) {
  SyncPeer peer(5000);
  SyncRig rig({peer.url()}, 0, std::make_shared<BoundedBlockQueue>());
  rig.setup.timings.poll_period = 1h;
  HttpSyncMemory memory;
  auto cycle = [&] {
    auto done = boost::asio::co_spawn(rig.io.io(), http_sync_poll_cycle(rig.setup, memory),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  };
  using Requests = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  cycle();
  cycle();
  Requests expected;
  for (std::uint64_t i = 0; i < 20; ++i) expected.emplace_back(1 + 200 * i, 200);
  EXPECT_EQ(peer.block_requests(), expected);
  const auto queued = heights_of(rig.queue->take_all());
  ASSERT_EQ(queued.size(), 4000u);
  EXPECT_EQ(queued.back(), 4000u);

  // The node stood still for a whole poll period: the next cycle starts at its height again.
  rig.setup.timings.poll_period = 0ms;
  rig.height->store(30);
  cycle();
  const Requests after = peer.block_requests();
  ASSERT_GT(after.size(), expected.size());
  EXPECT_EQ(after[expected.size()], (std::pair<std::uint64_t, std::uint64_t>{30, 200}));
}

// An answer may stop short of the range asked (a serving node stops reading at its byte bound):
// the next call asks from above the last block that came, so nothing is skipped.
TEST(HttpSyncTest, AnAnswerThatStopsShortIsFollowedFromItsLastBlock) {
  SyncPeer peer(500, 150);
  SyncRig rig({peer.url()});
  rig.one_cycle();
  EXPECT_EQ(peer.block_requests(),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 200}, {151, 200}}));
  EXPECT_EQ(rig.queue->take_all().size(), 150u);
}

// A serving node takes 120 calls from one address in 10 s and refuses the rest for 10 s; the
// task asks one peer at most kCallsPerPeerWindow times in any 10 s, however far behind it is.
TEST(HttpSyncTest, CallsToOnePeerStayWithinTheWindowsBound) {
  SyncPeer peer(1'000'000);
  SyncRig rig({peer.url()});
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(rig.io.io(), http_sync_task(rig.setup), boost::asio::detached);
  const auto calls = [&] { return peer.height_queries() + peer.block_requests().size(); };
  ASSERT_TRUE(eventually([&] {
    for (auto& b : rig.queue->take_all())
      rig.height->store(std::max(rig.height->load(), b.header.height));
    return calls() >= kCallsPerPeerWindow;
  }));
  // A call too many would come within moments, so only a span of time can show that none does; the
  // blocks keep being taken meanwhile, so that a full queue is never what holds the task back.
  const auto watched_until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < watched_until) {
    for (auto& b : rig.queue->take_all())
      rig.height->store(std::max(rig.height->load(), b.header.height));
    std::this_thread::sleep_for(20ms);
  }
  // Within the window that opened with the first call, not one call more.
  const std::size_t seen = calls();
  if (std::chrono::steady_clock::now() - started < kPeerCallWindow) {
    EXPECT_EQ(seen, kCallsPerPeerWindow);
  }
}

TEST(HttpSyncTest, BadAnswersEndThePeersTurnAndTheNextPeerIsPolled) {
  struct Case {
    nlohmann::json blocks_answer;
    std::string line;  // after "http-sync: "
  };
  const std::vector<Case> cases = {
      {12, "decode blocks failed: deserialize: io error: unexpected end of file"},
      {"abc", "hex decode failed: Odd number of digits"},
      {"zz", "hex decode failed: Invalid character 'z' at position 0"},
      {"0100000000000000", "decode blocks failed: deserialize: io error: unexpected end of file"},
      {nullptr, "bad answer: truncated at byte 15"},
  };
  // An answer cut short on the wire: the peer closed before the body ended.
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":\"0100";
  for (const auto& c : cases) {
    testing::LogCapture log;
    SyncPeer bad(50);
    if (c.blocks_answer.is_null()) {
      bad.set_blocks_refusal(cut);
    } else {
      bad.set_blocks_answer(c.blocks_answer);
    }
    SyncPeer good(7);
    SyncRig rig({bad.url(), good.url()}, 5);
    rig.one_cycle();
    EXPECT_TRUE(log.contains(spdlog::level::err, "http-sync: " + c.line)) << c.blocks_answer;
    EXPECT_EQ(bad.block_requests().size(), 1u);
    // The last peer polled decides the published height, even when it is the lower one.
    EXPECT_EQ(rig.peer_height(), 7u);
    EXPECT_EQ(heights_of(rig.queue->take_all()), (std::vector<std::uint64_t>{5, 6, 7}));
  }

  testing::LogCapture log;
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context scratch;
    testing::Listener gone(scratch);
    closed_port = gone.port();
  }
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed_port);
  SyncPeer good(3);
  SyncRig rig({unreachable, good.url()}, 1);
  rig.one_cycle();
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged |= line.level == spdlog::level::debug &&
              line.text.starts_with("http-sync: peer " + unreachable + " height query failed: ");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(heights_of(rig.queue->take_all()), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(HttpSyncTest, AnswerReaders) {
  EXPECT_EQ(reported_height(nlohmann::json(5)), 5u);
  EXPECT_EQ(reported_height(nlohmann::json(0)), 0u);
  EXPECT_EQ(reported_height(nlohmann::json(7.5)), 0u);
  EXPECT_EQ(reported_height(nlohmann::json(-1)), 0u);
  EXPECT_EQ(reported_height(nlohmann::json(nullptr)), 0u);
  EXPECT_EQ(quoted_list({"http://a:1", "b\"c"}), R"(["http://a:1", "b\"c"])");
  EXPECT_EQ(quoted_list({}), "[]");
}

}  // namespace
}  // namespace orvane::network
