// What decoding one 16 MiB JSON-RPC body costs the node. A body of empty objects as the parameters
// of orv_getBalance is refused by the request decoder once it passes its bound on values; beside
// it, in the same run, the same body parsed into a plain JSON tree without any bound (what the
// node held for it before), and a legitimate body of the same size, one hex string as
// orv_submitBlock carries, decoded whole. Printed per case: the time of one decode and the bytes
// the allocator holds for its outcome while it is kept (none for a refusal).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "rpc/json_rpc.h"

using namespace orvane::rpc;

namespace {

constexpr std::size_t kBodyBytes = 16u << 20;

std::size_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

const std::string& value_bomb() {
  static const std::string body = [] {
    std::string text = R"({"jsonrpc":"2.0","method":"orv_getBalance","id":1,"params":[{})";
    while (text.size() + 5 < kBodyBytes) text += ",{}";
    return text + "]}";
  }();
  return body;
}

const std::string& hex_submission() {
  static const std::string body = [] {
    const std::string head = R"({"jsonrpc":"2.0","method":"orv_submitBlock","id":1,"params":[")";
    const std::string tail = R"("]})";
    return head + std::string(kBodyBytes - head.size() - tail.size(), 'a') + tail;
  }();
  return body;
}

template <class Decode>
void run(benchmark::State& state, const std::string& body, Decode decode) {
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = allocated_bytes();
    auto outcome = decode(body);
    const std::size_t after = allocated_bytes();
    held = after > before ? after - before : 0;
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["held_MB"] = static_cast<double>(held) / 1e6;
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

void BM_ValueBombRefusedByTheRequestDecoder(benchmark::State& state) {
  run(state, value_bomb(), [](const std::string& body) { return RpcRequest::from_json(body); });
}

void BM_ValueBombAsAnUnboundedTreeReference(benchmark::State& state) {
  run(state, value_bomb(), [](const std::string& body) { return nlohmann::json::parse(body); });
}

void BM_HexSubmissionOfTheSameSizeDecoded(benchmark::State& state) {
  run(state, hex_submission(), [](const std::string& body) { return RpcRequest::from_json(body); });
}

}  // namespace

BENCHMARK(BM_ValueBombRefusedByTheRequestDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueBombAsAnUnboundedTreeReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HexSubmissionOfTheSameSizeDecoded)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
