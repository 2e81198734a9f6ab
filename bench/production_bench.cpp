// Block production from a full mempool: each round a node runtime at the genesis tip takes 1,000
// signed transfers, builds the coinbase and system transactions, selects, hashes and signs, runs
// consensus and commits the block into its in-memory chain state (sender proofs checked on all
// cores), reported as transactions per second; once with the commit and once without a chain
// state. The view publication the runtime does afterwards is left out. Beside it, the
// single-thread Ed25519 verification rate of the same run.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "core/crypto/keys.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "node/production/runtime_host.h"
#include "node/runtime/block_tree.h"
#include "storage/chain_state.h"
#include "storage/outputs.h"

using namespace orvane;

namespace {

constexpr std::size_t kMempoolTransfers = 1'000;
constexpr std::size_t kSenders = 64;

struct NoSwitch final : node::ForkSwitch {
  void reorg_to_tip(node::NodeRuntime&, const core::Hash&) override {}
};

core::Hash funding_hash(std::size_t i) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[31] = 0xF7;
  return h;
}

// 1,000 transfers from 64 senders, each spending its own funded output of 1,000 base units.
struct Workload {
  std::vector<fixtures::TestKey> senders;
  std::vector<node::MempoolEntry> mempool;

  Workload() {
    for (std::size_t k = 0; k < kSenders; ++k) {
      senders.push_back(fixtures::test_key(static_cast<std::uint8_t>(k + 2)));
    }
    for (std::size_t i = 0; i < kMempoolTransfers; ++i) {
      core::Transaction tx =
          fixtures::signed_transfer(senders[i % kSenders], {funding_hash(i), 0, {}},
                                    senders[(i + 1) % kSenders].address, core::Amount{600}, i);
      const core::Hash id = tx.hash();
      mempool.push_back({std::move(tx), 0, id});
    }
  }

  storage::ChainState funded_state() const {
    storage::ChainState state;
    for (std::size_t i = 0; i < kMempoolTransfers; ++i) {
      storage::add_output_utxo(state, funding_hash(i), 0,
                               {senders[i % kSenders].address, core::Amount{1'000}, {}});
    }
    return state;
  }
};

node::NodeRuntime node_at_genesis(const fixtures::TestKey& miner) {
  node::NodeRuntime runtime = node::NodeRuntime::make(miner.address, fixtures::fixed_clock());
  runtime.set_signing_secret(miner.keypair.secret);
  runtime.consensus.set_local_validator(miner.address, fixtures::vrf_key_of(miner.address));
  const core::Block genesis = core::Block::genesis();
  runtime.tip_hash = genesis.header.hash();
  runtime.block_tree.emplace(genesis);
  return runtime;
}

void BM_ProduceBlockFromFullMempool(benchmark::State& bench) {
  const bool commit = bench.range(0) != 0;
  const Workload workload;
  const fixtures::TestKey miner = fixtures::test_key(1);
  NoSwitch views;
  std::size_t included = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    node::NodeRuntime runtime = node_at_genesis(miner);
    if (commit) runtime.chain_state = workload.funded_state();
    runtime.mempool = workload.mempool;
    bench.ResumeTiming();
    const auto block = node::produce_block_step(runtime, views, node::no_views());
    if (!block) {
      bench.SkipWithError("no block was produced");
      return;
    }
    included = block->transactions.size() - 1;
    bench.PauseTiming();
    runtime = node::NodeRuntime::make(miner.address);  // its teardown is not production
    bench.ResumeTiming();
  }
  if (included != kMempoolTransfers) bench.SkipWithError("not every transfer was included");
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kMempoolTransfers));
  bench.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_ProduceBlockFromFullMempool)
    ->ArgName("commit")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: Ed25519 verifications per second on one thread, over a transfer's signing hash.
void BM_Ed25519VerifyOneThread(benchmark::State& bench) {
  const fixtures::TestKey key = fixtures::test_key(2);
  const core::Hash digest = Workload().mempool.front().tx.signing_hash();
  const core::Signature signature = core::sign_message(key.keypair.secret, digest.bytes);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(core::verify_signature_32(key.public_key(), digest, signature));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Ed25519VerifyOneThread);

}  // namespace

BENCHMARK_MAIN();
