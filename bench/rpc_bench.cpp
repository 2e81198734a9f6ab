// Requests per second of the node's RPC server for a trivial method over loopback, one request per
// connection, with 1, 8 and 64 clients at once: the server as the node starts it, with the node's
// dispatcher over an RPC state, the node's settings (the state's rate limiter on the real clock,
// the per-address connection share) and nothing stubbed. Each connection comes from its own
// loopback address (127.1.0.0/16 in turn), as clients of a node do, so the per-address limits
// count each client's connections and not the whole benchmark's. Beside it, the same
// connect-request-close loop from the same addresses against bare accept loops that answer fixed
// bytes (four threads, and a single thread with no hand-off at all), which is what the machine's
// loopback and socket calls allow at best. A request refused (429, or closed unanswered) counts
// under "refused", never as served. The run ends with the node's rate beside the single-thread
// loop's for each count of clients. Apart from the sockets, one call also goes through the node's
// request path over a stream in memory (reading, decoding, dispatch, answer), beside what any
// server does at least with the same bytes: find the header's end and copy a fixed answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "support/loopback_request.h"
#include "rpc/dispatch.h"
#include "rpc/log.h"
#include "rpc/rpc_state.h"
#include "rpc/server.h"
#include "rpc/request_reader.h"

using namespace orvane::rpc;

namespace {

const std::string kRequest =
    "POST / HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: 62\r\n\r\n"
    R"({"jsonrpc":"2.0","method":"orv_syncHeight","params":[],"id":1})";

constexpr std::string_view kBareAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 48\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n"
    R"({"jsonrpc":"2.0","result":7,"error":null,"id":1})";

// The client addresses, 127.1.0.0 to 127.1.255.255 in turn across all client threads: at the
// rates loopback allows, each is used far fewer than kConnectionsPerWindow times a window.
std::atomic<std::uint32_t> next_client{0};

in_addr_t next_client_address() {
  return htonl((127u << 24) | (1u << 16) |
               (next_client.fetch_add(1, std::memory_order_relaxed) & 0xFFFFu));
}

// Connects from the next client address, sends the request, reads to the close. True when the
// answer is a 200: a refusal (429 past the rate limit) or a close without a byte (past a
// connection cap) is not a served request.
bool one_request(std::uint16_t port) {
  return orvane::bench::loopback_request(port, next_client_address(), kRequest)
      .starts_with("HTTP/1.1 200");
}

// The RPC server as the node starts it: its handlers and settings built from an RPC state.
class NodeServer {
 public:
  NodeServer() {
    rpc_log()->set_level(spdlog::level::err);
    state_.set_chain_height(7);
    server_ = std::move(
        RpcServer::start("127.0.0.1:0", rpc_handlers(state_), rpc_server_settings(state_)).value());
    loop_ = std::thread([this] { server_->serve(); });
  }
  ~NodeServer() {
    server_->stop();
    loop_.join();
  }
  std::uint16_t port() const { return server_->local_endpoint().port(); }

 private:
  RpcState state_;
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
    // Unbound, the listen below would take a port on every interface: no reference to measure.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("bare server: bind");
      std::abort();
    }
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
  std::int64_t refused = 0;
  for (auto _ : state) {
    if (one_request(port)) {
      ++served;
    } else {
      ++refused;
    }
  }
  state.SetItemsProcessed(served);
  state.counters["refused"] =
      benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}

// The request handed out in pieces as a socket would, the answer counted and dropped.
class MemoryStream final : public RpcStream {
 public:
  explicit MemoryStream(std::string_view request) : left_(request) {}
  std::size_t receive(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), left_.size());
    std::copy_n(left_.data(), n, buffer.data());
    left_.remove_prefix(n);
    return n;
  }
  bool send_all(std::string_view bytes) override {
    sent_ += bytes.size();
    return true;
  }
  std::size_t sent() const { return sent_; }

 private:
  std::string_view left_;
  std::size_t sent_ = 0;
};

void BM_RpcNodeRequestPathInMemory(benchmark::State& state) {
  rpc_log()->set_level(spdlog::level::err);
  RpcState rpc_state;
  rpc_state.set_chain_height(7);
  const RpcServerSettings settings = rpc_server_settings(rpc_state);
  const RpcConnectionContext context{rpc_handlers(rpc_state), settings,
                                     std::make_shared<RequestByteBudget>(settings.request_budget)};
  std::size_t sent = 0;
  for (auto _ : state) {
    MemoryStream stream(kRequest);
    answer_rpc_request(stream, context, "127.1.0.1");
    sent = stream.sent();
  }
  if (sent != kBareAnswer.size()) state.SkipWithError("the node's answer is not the expected one");
  state.SetItemsProcessed(state.iterations());
}

void BM_BareAnswerInMemory(benchmark::State& state) {
  for (auto _ : state) {
    MemoryStream stream(kRequest);
    std::string got;
    char piece[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < kRequest.size()) {
      const std::size_t n = stream.receive(piece);
      if (n == 0) break;
      got.append(piece, n);
    }
    stream.send_all(std::string(kBareAnswer));
    benchmark::DoNotOptimize(stream.sent());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RpcNodeServerSyncHeight(benchmark::State& state) { run_clients<NodeServer>(state); }
void BM_BareLoopbackConnectRequestClose(benchmark::State& state) {
  run_clients<BareServer<4>>(state);
}
void BM_BareSingleThreadAcceptReadWriteClose(benchmark::State& state) {
  run_clients<BareServer<1>>(state);
}

constexpr std::string_view kNodeName = "BM_RpcNodeServerSyncHeight";
constexpr std::string_view kBareName = "BM_BareSingleThreadAcceptReadWriteClose";
constexpr std::array<int, 3> kClients = {1, 8, 64};

// Prints the usual table, and keeps each row's requests per second by benchmark and clients for
// the comparison printed at the end.
class RatesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      rates_[{name, static_cast<int>(run.threads)}] = rate->second.value;
    }
  }

  // The node's rate beside the bare single-thread loop's, both from this run.
  void print_comparison() const {
    std::printf(
        "\nRequests per second, node server / bare single-thread loop (goal: at least 0.80)\n");
    std::printf("%8s %14s %14s %8s\n", "clients", "node", "bare loop", "ratio");
    for (const int clients : kClients) {
      const auto node = rates_.find({std::string(kNodeName), clients});
      const auto bare = rates_.find({std::string(kBareName), clients});
      if (node == rates_.end() || bare == rates_.end() || bare->second <= 0) continue;
      std::printf("%8d %14.0f %14.0f %8.2f\n", clients, node->second, bare->second,
                  node->second / bare->second);
    }
    const auto node = rates_.find({"BM_RpcNodeRequestPathInMemory", 1});
    const auto bare = rates_.find({"BM_BareAnswerInMemory", 1});
    if (node != rates_.end() && bare != rates_.end() && node->second > 0 && bare->second > 0) {
      std::printf(
          "\nOne call in memory, ns: node request path %.0f, header end and fixed answer %.0f\n",
          1e9 / node->second, 1e9 / bare->second);
    }
  }

 private:
  std::map<std::pair<std::string, int>, double> rates_;
};

}  // namespace

// The node's server and its reference one after the other at each count of clients, so that a
// change in the machine's load between them weighs as little as it can on their ratio.
BENCHMARK(BM_BareSingleThreadAcceptReadWriteClose)->Threads(1)->UseRealTime();
BENCHMARK(BM_RpcNodeServerSyncHeight)->Threads(1)->UseRealTime();
BENCHMARK(BM_BareSingleThreadAcceptReadWriteClose)->Threads(8)->UseRealTime();
BENCHMARK(BM_RpcNodeServerSyncHeight)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareSingleThreadAcceptReadWriteClose)->Threads(64)->UseRealTime();
BENCHMARK(BM_RpcNodeServerSyncHeight)->Threads(64)->UseRealTime();
BENCHMARK(BM_BareLoopbackConnectRequestClose)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_BareAnswerInMemory);
BENCHMARK(BM_RpcNodeRequestPathInMemory);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_comparison();
  benchmark::Shutdown();
  return 0;
}
