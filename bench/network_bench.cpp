// Encrypted frames between two nodes on loopback sockets, with the same token on both sides: each
// batch is queued to the dialer's connection and timed until the acceptor's main-loop channel
// holds all of it. Beside it, raw SHA-256 over the same sizes: the cipher costs one SHA-256 per
// 32 bytes of keystream plus one over the ciphertext, so this is its ceiling.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/crypto/sha256.h"
#include "network/session_cipher.h"
#include "network/connection.h"
#include "network/p2p_network.h"

using namespace orvane;
using namespace orvane::network;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Two authenticated nodes connected over 127.0.0.1, their tasks on one io_context thread.
class LoopbackPair {
 public:
  LoopbackPair()
      : work_(asio::make_work_guard(io_)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        dialer_(io_.get_executor(), P2pSetup{"127.0.0.1:1", "aa", "bench-token", {}, 50, {}}),
        accepting_(io_.get_executor(), P2pSetup{"127.0.0.1:2", "bb", "bench-token", {}, 50, {}}),
        thread_([this] { io_.run(); }) {
    const std::string address = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    dialer_.dial_peer(address);
    tcp::socket socket = acceptor_.accept();
    accepting_.connection_count->increment();
    Registration r =
        register_connection(std::move(socket), ConnectionSetup{accepting_.channels,
                                                               accepting_.auth_token,
                                                               Role::Acceptor,
                                                               "127.0.0.1:2",
                                                               "bb",
                                                               accepting_.connection_count,
                                                               0,
                                                               {},
                                                               {},
                                                               {},
                                                               {},
                                                               {}});
    accepting_.peers.emplace(r.peer, r.sender);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sender_ == std::nullopt && std::chrono::steady_clock::now() < until) {
      for (auto& s : dialer_.channels.registrations.drain()) sender_ = s.sender;
      std::this_thread::yield();
    }
    // Wait for the handshake: the acceptor reports the dialer connected.
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < until) {
      for (auto& e : accepting_.channels.events.drain())
        connected |= e.kind == NetworkEvent::Kind::PeerConnected;
      std::this_thread::yield();
    }
    ok_ = sender_.has_value() && connected;
  }
  ~LoopbackPair() {
    sender_.reset();
    accepting_.peers.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  bool ok() const { return ok_; }

  // Queues `count` copies of the body and waits until the acceptor has handed all of them on.
  bool send_and_await(const core::Bytes& body, int count) {
    for (int i = 0; i < count; ++i) {
      if (sender_->try_send(body) != QueueSend::Queued) return false;
    }
    int received = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < count) {
      for (const auto& e : accepting_.channels.events.drain()) {
        received += e.kind == NetworkEvent::Kind::Transaction ? 1 : 0;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  P2pNetwork dialer_;
  P2pNetwork accepting_;
  std::optional<OutboundSender> sender_;
  bool ok_ = false;
  std::thread thread_;
};

void BM_EncryptedFramesLoopback(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int batch = size <= 4096 ? 512 : 8;
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("loopback connection failed");
    return;
  }
  const core::Bytes body =
      WireMessage::with_payload(WireMessage::Kind::Transaction, core::Bytes(size, 0x5A))
          ->to_bytes();
  for (auto _ : state) {
    if (!pair.send_and_await(body, batch)) {
      state.SkipWithError("frames lost or late");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EncryptedFramesLoopback)->Arg(1024)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);

void BM_Sha256Reference(benchmark::State& state) {
  const core::Bytes data(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Reference)->Arg(1024)->Arg(1 << 20);

// The cipher's own cost, beside the bound its construction allows: a body of n bytes takes one
// SHA-256 compression per 32 keystream bytes plus the tag's over the 40 + n bytes it covers, each
// priced at what a compression costs in a raw SHA-256 of n bytes measured in the same run.
double raw_sha256_seconds(const core::Bytes& data) {
  double best = 1e9;
  for (int round = 0; round < 20; ++round) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(core::sha256(data));
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_SessionEncrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const core::Bytes plaintext(n, 0x5A);
  Key32 key;
  key.fill(0x42);
  SendCipher cipher(key);
  const double raw = raw_sha256_seconds(plaintext);
  // Whole 64-byte compressions: the divisions round up on purpose.
  const std::size_t compressions = (n + 9 + 63) / 64;
  const std::size_t bound_compressions = (n + 31) / 32 + (n + 40 + 9 + 63) / 64;
  const double per_compression = raw / static_cast<double>(compressions);
  const double bound = per_compression * static_cast<double>(bound_compressions);
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cipher.encrypt(plaintext));
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
  state.counters["raw_sha256_MBps"] = static_cast<double>(n) / raw / 1e6;
  state.counters["bound_MBps"] = static_cast<double>(n) / bound / 1e6;
  state.counters["of_bound"] = bound / best;  // fastest round against the bound
}
BENCHMARK(BM_SessionEncrypt)->Arg(1 << 20)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
