// Mempool admission of 1,000 signed transfers against a chain state that funds each of them, cold
// (the process-wide proof cache emptied before each round, so every proof is verified, as for
// transactions the node has not seen) and warm (every proof found in the cache, as when a block
// brings transactions the mempool admitted). Beside them, measured in the same run, the raw
// Ed25519 rate of verifying the same 1,000 signatures on one thread: cold admission verifies each
// proof once, so what it adds on top of verification (validation, the UTXO checks, hashing, the
// duplicate scan) shows directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "core/crypto/keys.h"
#include "node/runtime/mempool.h"
#include "node/runtime/node_runtime.h"
#include "storage/admission.h"
#include "storage/outputs.h"
#include "storage/sender_proof_cache.h"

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

void add_to_mempool_rounds(benchmark::State& bench, bool cold) {
  const Workload& w = workload();
  node::NodeRuntime runtime =
      node::NodeRuntime::make(fixtures::account(9), fixtures::fixed_clock());
  runtime.chain_state = w.state.clone();
  storage::SenderProofCache& cache = storage::sender_proof_cache();
  cache.clear();
  if (!cold) {
    for (const core::Transaction& tx : w.transfers) (void)storage::verify_sender_signature(tx);
  }
  std::size_t admitted = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    runtime.mempool.clear();
    if (cold) cache.clear();
    std::vector<core::Transaction> batch = w.transfers;
    bench.ResumeTiming();
    for (core::Transaction& tx : batch) {
      admitted += node::add_to_mempool(runtime, std::move(tx)) == node::MempoolVerdict::Admitted;
    }
  }
  if (admitted != kTransfers * bench.iterations()) bench.SkipWithError("a transfer was refused");
  // Cold: no round found a proof in the cache; warm: every round found all of them.
  bench.counters["proof_cache_hits"] =
      benchmark::Counter(static_cast<double>(cache.hits()), benchmark::Counter::kAvgIterations);
  bench.SetItemsProcessed(static_cast<std::int64_t>(kTransfers * bench.iterations()));
}

void BM_AddToMempool1000SignedTransfers_Cold(benchmark::State& bench) {
  add_to_mempool_rounds(bench, true);
}
BENCHMARK(BM_AddToMempool1000SignedTransfers_Cold)->Unit(benchmark::kMillisecond);

void BM_AddToMempool1000SignedTransfers_Warm(benchmark::State& bench) {
  add_to_mempool_rounds(bench, false);
}
BENCHMARK(BM_AddToMempool1000SignedTransfers_Warm)->Unit(benchmark::kMillisecond);

// The reference: the Ed25519 verification of the same 1,000 signatures over their signing hashes,
// one thread, with no cache in the way (the key, signature and hash taken apart beforehand).
void BM_RawEd25519Verify1000SenderProofs(benchmark::State& bench) {
  struct Proof {
    core::PublicKey key;
    core::Signature signature;
    core::Hash signed_hash;
  };
  std::vector<Proof> proofs;
  for (const core::Transaction& tx : workload().transfers) {
    Proof p;
    std::copy_n(tx.signature->begin(), p.key.size(), p.key.begin());
    std::copy_n(tx.signature->begin() + p.key.size(), p.signature.size(), p.signature.begin());
    p.signed_hash = tx.signing_hash();
    proofs.push_back(p);
  }
  std::size_t good = 0;
  for (auto _ : bench) {
    for (const Proof& p : proofs)
      good += core::verify_signature_32(p.key, p.signed_hash, p.signature);
  }
  if (good != kTransfers * bench.iterations()) bench.SkipWithError("a proof failed");
  bench.SetItemsProcessed(static_cast<std::int64_t>(kTransfers * bench.iterations()));
}
BENCHMARK(BM_RawEd25519Verify1000SenderProofs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
