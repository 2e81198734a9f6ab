// Requests per second of the RPC server for a trivial method over loopback, one request per
// connection, with 1, 8 and 64 clients at once; beside it, the same connect-request-close loop
// against bare accept loops that answer fixed bytes (four threads, and a single thread with no
// hand-off at all), which is what the machine's loopback and socket calls allow at best.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "rpc/log.h"
#include "rpc/server.h"

using namespace orvane::rpc;

namespace {

const std::string kRequest =
    "POST / HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: 62\r\n\r\n"
    R"({"jsonrpc":"2.0","method":"orv_syncHeight","params":[],"id":1})";

constexpr std::string_view kBareAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 48\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n"
    R"({"jsonrpc":"2.0","result":7,"error":null,"id":1})";

// Connects, sends the request, reads to the close. False when the server closed at once
// without a byte, as it does past its connection cap.
bool one_request(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
    char piece[4096];
    for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) > 0;) answered = true;
  }
  ::close(fd);
  return answered;
}

// The RPC server with a dispatcher that answers a constant. Its rate clock moves a whole window
// per reading, so every connection passes the rate check (and pays for it) without refusal.
class BenchServer {
 public:
  BenchServer() {
    rpc_log()->set_level(spdlog::level::err);
    RpcServerSettings settings;
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    settings.rate_clock = [ticks] { return std::chrono::steady_clock::time_point() + kRateWindow * (++*ticks); };
    RpcHandlers handlers{[](const RpcRequest& r) { return RpcResponse::success(r.id, 7); }, nullptr};
    server_ = std::move(RpcServer::start("127.0.0.1:0", std::move(handlers), std::move(settings)).value());
    loop_ = std::thread([this] { server_->serve(); });
  }
  ~BenchServer() {
    server_->stop();
    loop_.join();
  }
  std::uint16_t port() const { return server_->local_endpoint().port(); }

 private:
  std::unique_ptr<RpcServer> server_;
  std::thread loop_;
};

// Threads accepting on one socket and answering fixed bytes once the header is in: four of
// them, or a single one, the best a server can do without any thread hand-off.
template <int kThreads>
class BareServer {
 public:
  BareServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, SOMAXCONN);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < kThreads; ++i) workers_.emplace_back([this] { accept_loop(); });
  }
  ~BareServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accepts
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string got;
      char piece[4096];
      while (got.find("\r\n\r\n") == std::string::npos || got.size() < kRequest.size()) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
      }
      ::send(fd, kBareAnswer.data(), kBareAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

template <class Server>
Server& shared_server() {
  static Server server;
  return server;
}

template <class Server>
void run_clients(benchmark::State& state) {
  const std::uint16_t port = shared_server<Server>().port();
  std::int64_t served = 0;
  std::int64_t dropped = 0;
  for (auto _ : state) {
    if (one_request(port)) {
      ++served;
    } else {
      ++dropped;
    }
  }
  state.SetItemsProcessed(served);
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
}

void BM_RpcTrivialMethod(benchmark::State& state) { run_clients<BenchServer>(state); }
void BM_BareLoopbackConnectRequestClose(benchmark::State& state) { run_clients<BareServer<4>>(state); }
void BM_BareSingleThreadAcceptReadWriteClose(benchmark::State& state) { run_clients<BareServer<1>>(state); }

}  // namespace

BENCHMARK(BM_RpcTrivialMethod)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_BareLoopbackConnectRequestClose)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_BareSingleThreadAcceptReadWriteClose)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

BENCHMARK_MAIN();
