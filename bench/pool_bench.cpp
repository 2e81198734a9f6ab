// The pool at its limit: admitting a transaction into a full pool (1,000 entries of one flooding
// sender, each newcomer from another sender taking the place of the flood's latest), beside the
// raw Ed25519 verification of the same newcomers' proofs in the same run; and selecting a block
// from a full pool whose entries hold more than a block can carry, beside the raw encoding of
// the same entries.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/crypto/keys.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "governance/treasury.h"
#include "node/production/selection.h"
#include "node/runtime/mempool.h"
#include "node/runtime/node_runtime.h"
#include "storage/admission.h"
#include "storage/outputs.h"
#include "storage/sender_proof_cache.h"

using namespace orvane;

namespace {

constexpr std::size_t kNewcomers = 256;
constexpr std::size_t kMemoBytes = 2'500;  // 1,000 of them hold more than a 2 MB block

core::Hash numbered_hash(std::uint64_t n) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  h.bytes[31] = 0x5A;
  return h;
}

core::Transaction flood_vote(std::uint64_t n) {
  const fixtures::TestKey& flooder = fixtures::test_key(3);
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock())
                             .with_type(core::TransactionType::GovernanceVote{core::Bytes(33, 9)});
  tx.sender = flooder.address;
  tx.nonce = n;
  tx.memo = core::Bytes(kMemoBytes, 0x46);
  return fixtures::signed_by(std::move(tx), flooder);
}

struct Workload {
  Workload() {
    for (std::uint64_t n = 0; n < node::kMempoolCapacity; ++n) flood.push_back(flood_vote(n));
    // Each newcomer from a sender of its own, funded by the state.
    for (std::uint64_t i = 0; i < kNewcomers; ++i) {
      const fixtures::TestKey key = fixtures::test_key(static_cast<std::uint8_t>(10 + i % 200));
      core::TxOutput funds;
      funds.recipient = key.address;
      funds.amount = core::Amount{1000};
      storage::add_output_utxo(state, numbered_hash(i), 0, funds);
      newcomers.push_back(fixtures::signed_transfer(key, core::TxInput{numbered_hash(i), 0, {}},
                                                    fixtures::account(0x77), core::Amount{900}, i));
    }
  }
  storage::ChainState state;
  std::vector<core::Transaction> flood;
  std::vector<core::Transaction> newcomers;
};

const Workload& workload() {
  static const Workload w;
  return w;
}

node::NodeRuntime full_runtime(const Workload& w) {
  node::NodeRuntime runtime =
      node::NodeRuntime::make(fixtures::account(9), fixtures::fixed_clock());
  runtime.chain_state = w.state.clone();
  for (const core::Transaction& tx : w.flood) (void)node::add_to_mempool(runtime, tx);
  return runtime;
}

// Per newcomer, proofs cold: the cache is cleared before each round, so each admission verifies.
void BM_AdmissionAtAFullPool(benchmark::State& bench) {
  const Workload& w = workload();
  std::size_t admitted = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    node::NodeRuntime runtime = full_runtime(w);
    if (runtime.mempool.size() != node::kMempoolCapacity) bench.SkipWithError("pool not full");
    std::vector<core::Transaction> batch = w.newcomers;
    storage::sender_proof_cache().clear();
    bench.ResumeTiming();
    for (core::Transaction& tx : batch) {
      admitted += node::add_to_mempool(runtime, std::move(tx)) == node::MempoolVerdict::Admitted;
    }
    bench.PauseTiming();
    if (runtime.mempool.size() != node::kMempoolCapacity) bench.SkipWithError("pool grew");
    bench.ResumeTiming();
  }
  if (admitted != kNewcomers * bench.iterations()) bench.SkipWithError("a newcomer was cut");
  bench.SetItemsProcessed(static_cast<std::int64_t>(kNewcomers * bench.iterations()));
}
BENCHMARK(BM_AdmissionAtAFullPool)->Unit(benchmark::kMicrosecond);

// The reference: the newcomers' Ed25519 signatures alone, with no cache in between.
void BM_RawVerifyOfTheNewcomersProofs(benchmark::State& bench) {
  const Workload& w = workload();
  std::size_t good = 0;
  for (auto _ : bench) {
    for (const core::Transaction& tx : w.newcomers) {
      const core::Bytes& proof = *tx.signature;
      core::PublicKey key;
      core::Signature signature;
      std::copy_n(proof.begin(), key.size(), key.begin());
      std::copy_n(proof.begin() + key.size(), signature.size(), signature.begin());
      good += core::verify_signature_32(key, tx.signing_hash(), signature) ? 1 : 0;
    }
  }
  if (good != kNewcomers * bench.iterations()) bench.SkipWithError("a proof failed");
  bench.SetItemsProcessed(static_cast<std::int64_t>(kNewcomers * bench.iterations()));
}
BENCHMARK(BM_RawVerifyOfTheNewcomersProofs)->Unit(benchmark::kMicrosecond);

// One selection over the whole full pool into a 2,000,000-byte block.
void BM_SelectionOverAFullPool(benchmark::State& bench) {
  const Workload& w = workload();
  const node::WithdrawalCheck refuse = [](const core::Transaction&, core::u128) {
    return core::Result<governance::TreasuryWithdrawal>(
        core::fail(core::CoreError::governance_error("none")));
  };
  std::size_t admitted = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<core::Transaction> pending = w.flood;
    std::vector<core::Transaction> block = {fixtures::coinbase_for(5, fixtures::account(9), 1)};
    bench.ResumeTiming();
    const node::SelectionOutcome outcome = node::select_transactions(
        block, std::move(pending), node::transaction_budget(2'000'000, 600),
        consensus::kMaxBlockGas, 0, refuse);
    admitted = outcome.admitted;
    benchmark::DoNotOptimize(block.data());
  }
  if (admitted == 0 || admitted == node::kMempoolCapacity) bench.SkipWithError("not a full block");
  bench.counters["admitted"] = static_cast<double>(admitted);
  bench.SetItemsProcessed(static_cast<std::int64_t>(node::kMempoolCapacity * bench.iterations()));
}
BENCHMARK(BM_SelectionOverAFullPool)->Unit(benchmark::kMicrosecond);

// The reference: encoding the same 1,000 entries to bytes once each.
void BM_RawEncodeOfTheFullPool(benchmark::State& bench) {
  const Workload& w = workload();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    bytes = 0;
    for (const core::Transaction& tx : w.flood) bytes += tx.to_bytes().size();
    benchmark::DoNotOptimize(bytes);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
  bench.SetItemsProcessed(static_cast<std::int64_t>(node::kMempoolCapacity * bench.iterations()));
}
BENCHMARK(BM_RawEncodeOfTheFullPool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
