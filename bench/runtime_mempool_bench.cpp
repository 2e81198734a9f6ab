// Mempool admission of 1,000 signed transfers against a chain state that funds each of them, beside
// the raw rate of checking the same 1,000 sender proofs: admission verifies each proof once, so
// what it adds on top of verification (validation, the UTXO checks, hashing, the duplicate scan)
// shows directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "node/runtime/mempool.h"
#include "node/runtime/node_runtime.h"
#include "storage/admission.h"
#include "storage/outputs.h"

using namespace orvane;

namespace {

constexpr std::size_t kTransfers = 1000;

core::Hash numbered_hash(std::uint64_t n) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  h.bytes[31] = 0xA5;
  return h;
}

struct Workload {
  Workload() {
    const fixtures::TestKey alice = fixtures::test_key(1);
    const fixtures::TestKey bob = fixtures::test_key(2);
    for (std::uint64_t i = 0; i < kTransfers; ++i) {
      core::TxOutput funds;
      funds.recipient = alice.address;
      funds.amount = core::Amount{1000};
      storage::add_output_utxo(state, numbered_hash(i), 0, funds);
      transfers.push_back(fixtures::signed_transfer(alice, core::TxInput{numbered_hash(i), 0, {}},
                                                    bob.address, core::Amount{900}, i));
    }
  }
  storage::ChainState state;
  std::vector<core::Transaction> transfers;
};

const Workload& workload() {
  static const Workload w;
  return w;
}

void BM_AddToMempool1000SignedTransfers(benchmark::State& bench) {
  const Workload& w = workload();
  node::NodeRuntime runtime = node::NodeRuntime::make(fixtures::account(9), fixtures::fixed_clock());
  runtime.chain_state = w.state.clone();
  std::size_t admitted = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    runtime.mempool.clear();
    std::vector<core::Transaction> batch = w.transfers;
    bench.ResumeTiming();
    for (core::Transaction& tx : batch) {
      admitted += node::add_to_mempool(runtime, std::move(tx)) == node::MempoolVerdict::Admitted;
    }
  }
  if (admitted != kTransfers * bench.iterations()) bench.SkipWithError("a transfer was refused");
  bench.SetItemsProcessed(static_cast<std::int64_t>(kTransfers * bench.iterations()));
}
BENCHMARK(BM_AddToMempool1000SignedTransfers)->Unit(benchmark::kMillisecond);

// The reference: the sender proofs alone, one thread, as admission checks them.
void BM_RawVerify1000SenderProofs(benchmark::State& bench) {
  const Workload& w = workload();
  std::size_t good = 0;
  for (auto _ : bench) {
    for (const core::Transaction& tx : w.transfers) good += storage::verify_sender_signature(tx);
  }
  if (good != kTransfers * bench.iterations()) bench.SkipWithError("a proof failed");
  bench.SetItemsProcessed(static_cast<std::int64_t>(kTransfers * bench.iterations()));
}
BENCHMARK(BM_RawVerify1000SenderProofs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
