// The memory a node holds while it reads one orv_getBlocks answer of about 128 MiB (1,024 blocks
// of 64 KiB, written as hex) from a sync peer, from the raw bytes as they arrived to the decoded
// blocks. Printed per way of reading: the peak of live heap bytes above what was held before the
// raw bytes came (`peak_MiB`, and `of_answer`, that peak over the answer's size), beside the
// reference measured in the same run: the peak of a plain copy of the same bytes
// (`ref_copy_peak_MiB`). The former reading goes through a JSON tree (the whole body parsed, its
// result string decoded from hex into a byte string, then into blocks); the current one decodes
// the result where it lies.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/codec/hex.h"
#include "core/records/block.h"
#include "network/http_sync.h"
#include "network/rpc_call.h"
#include "support/heap_peak.h"

using namespace orvane;

namespace {

constexpr std::size_t kBlocks = 1'024;
constexpr std::size_t kMemoBytes = std::size_t{64} * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

const core::Bytes& large_answer() {
  static const core::Bytes answer = [] {
    std::string body;
    {
      std::vector<core::Block> blocks;
      for (std::size_t h = 1; h <= kBlocks; ++h) {
        core::Block b;
        b.header.height = h;
        core::Transaction tx;
        tx.memo = core::Bytes(kMemoBytes, static_cast<std::uint8_t>(h));
        b.transactions.push_back(std::move(tx));
        blocks.push_back(std::move(b));
      }
      body = R"({"id":1,"jsonrpc":"2.0","result":")" +
             core::to_hex(core::encode_block_list(blocks)) + "\"}";
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    core::Bytes raw(head.begin(), head.end());
    raw.insert(raw.end(), body.begin(), body.end());
    return raw;
  }();
  return answer;
}

// The peak of live bytes above those held when it starts, while `read` runs on a fresh copy of
// the answer (the copy counts: it stands for the bytes as they arrived).
template <typename Read>
std::int64_t peak_of(Read read) {
  const std::int64_t before = bench::heap_phase_start();
  read(core::Bytes(large_answer()));
  return bench::heap_phase_peak(before);
}

std::size_t plain_copy(core::Bytes raw) {
  benchmark::DoNotOptimize(raw.data());
  return raw.size();
}

std::size_t through_tree(core::Bytes raw) {
  auto result = network::rpc_result_of(raw);
  core::Bytes().swap(raw);
  const std::string text =
      result && result->is_string() ? result->get<std::string>() : std::string();
  auto bytes = core::decode_hex(text);
  auto blocks = core::decode_block_list(bytes.value());
  return blocks.value().size();
}

std::size_t in_place(core::Bytes raw) {
  return network::blocks_of_answer(std::move(raw)).value().size();
}

template <std::size_t (*Read)(core::Bytes)>
void BM_ReadLargeAnswer(benchmark::State& state) {
  const double answer_bytes = static_cast<double>(large_answer().size());
  const std::int64_t reference = peak_of(plain_copy);
  std::int64_t peak = 0;
  std::size_t blocks = 0;
  for (auto _ : state) {
    peak = peak_of([&](core::Bytes raw) { blocks = Read(std::move(raw)); });
  }
  if (Read != plain_copy && blocks != kBlocks)
    state.SkipWithError("the answer did not give its blocks");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer_bytes));
  state.counters["answer_MiB"] = answer_bytes / kMiB;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["of_answer"] = static_cast<double>(peak) / answer_bytes;
  state.counters["ref_copy_peak_MiB"] = static_cast<double>(reference) / kMiB;
}

}  // namespace

BENCHMARK(BM_ReadLargeAnswer<plain_copy>)
    ->Name("BM_ReadLargeAnswer/plain_copy")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ReadLargeAnswer<through_tree>)
    ->Name("BM_ReadLargeAnswer/through_tree")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ReadLargeAnswer<in_place>)
    ->Name("BM_ReadLargeAnswer/in_place")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_MAIN();
