// The memory the node's RPC server keeps after a burst of large answers: 64 clients at once ask
// orv_getUtxos for an address holding 20,000 outputs (an answer of about 2 MB, built whole as JSON
// and then as text on the connection's thread) for a few seconds. Printed: the process's resident
// memory before, right after the burst and once the server is gone, and the bytes still allocated
// then, beside the reference of the same run: the bytes of one answer, and those of 64 answers at
// once. A connection the full server closed for a newcomer counts as refused.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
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

using namespace orvane::rpc;

namespace {

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 12;
constexpr std::size_t kOutputs = 20'000;
const std::string kHolder = "ov1holder";

std::size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string request_for(const std::string& address) {
  const std::string body =
      R"({"jsonrpc":"2.0","method":"orv_getUtxos","params":[")" + address + R"("],"id":1})";
  return "POST / HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request from its own loopback address (so the per-address limits do not refuse the burst);
// the bytes of the answer, 0 when it was refused.
std::size_t one_request(std::uint16_t port, std::uint32_t client, const std::string& request) {
  const std::string answer = orvane::bench::loopback_request(
      port, htonl((127u << 24) | (2u << 16) | (client & 0xFFFFu)), request);
  return answer.starts_with("HTTP/1.1 200") ? answer.size() : 0;
}

void BM_RpcLargeAnswersMemory(benchmark::State& state) {
  rpc_log()->set_level(spdlog::level::err);
  RpcState rpc;
  rpc.set_chain_height(7);
  rpc.spendable_utxos->write([](auto& view) {
    RpcUtxoList& outputs = view[kHolder];
    for (std::size_t i = 0; i < kOutputs; ++i) {
      outputs.insert(RpcUtxo{std::string(64, "0123456789abcdef"[i % 16]),
                             static_cast<std::uint32_t>(i),
                             std::to_string(1'000'000'000'000'000'000ull + i)});
    }
    return true;
  });
  auto server = std::move(
      RpcServer::start("127.0.0.1:0", rpc_handlers(rpc), rpc_server_settings(rpc)).value());
  std::thread loop([&] { server->serve(); });
  const std::uint16_t port = server->local_endpoint().port();
  const std::string request = request_for(kHolder);

  std::size_t before = 0;
  std::size_t after_burst = 0;
  std::size_t answer_bytes = 0;
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint32_t> next_client{0};
  for (auto _ : state) {
    answer_bytes = one_request(port, next_client++, request);
    before = resident_bytes();
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int r = 0; r < kRequestsPerClient; ++r) {
          if (one_request(port, next_client++, request) == 0) ++refused;
        }
      });
    }
    for (auto& client : clients) client.join();
    after_burst = resident_bytes();
  }
  server->stop();
  loop.join();
  server.reset();
  state.counters["rss_before"] = static_cast<double>(before);
  state.counters["rss_after_burst"] = static_cast<double>(after_burst);
  state.counters["rss_after_server"] = static_cast<double>(resident_bytes());
  const struct mallinfo2 info = ::mallinfo2();
  state.counters["in_use_after_server"] = static_cast<double>(info.uordblks + info.hblkhd);
  state.counters["refused"] = static_cast<double>(refused.load());
  state.counters["ref_answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["ref_64_answers_bytes"] = static_cast<double>(answer_bytes * kClients);
}

}  // namespace

BENCHMARK(BM_RpcLargeAnswersMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
