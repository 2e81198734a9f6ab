// Block production from a full mempool: each round the step takes 1,000 signed transfers, builds
// the coinbase, selects, hashes and signs, runs consensus and commits the block into an in-memory
// chain state (sender proofs checked on all cores), reported as transactions per second; once
// with the commit and once without a chain state, beside the single-thread Ed25519 verification
// rate of the same run.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "core/crypto/keys.h"
#include "node/production/production_step.h"
#include "node/production_fake_host.h"
#include "storage/admission.h"
#include "storage/chain_state.h"
#include "storage/outputs.h"

using namespace orvane;

namespace {

constexpr std::size_t kMempoolTransfers = 1'000;

struct Sender {
  core::Keypair keys;
  core::Address address;
};

std::vector<Sender> make_senders(std::size_t count) {
  std::vector<Sender> senders;
  for (std::size_t i = 0; i < count; ++i) {
    const core::Bytes seed = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0xB7};
    const core::Keypair keys = core::keypair_from_seed(seed);
    senders.push_back({keys, core::address_from_public_key(keys.public_key)});
  }
  return senders;
}

core::Hash funding_hash(std::size_t i) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[31] = 0xF7;
  return h;
}

// 1,000 transfers, each spending its own funded output of 1,000 base units, from 64 senders.
struct Mempool {
  std::vector<Sender> senders = make_senders(64);
  std::vector<node::PendingTransaction> entries;

  Mempool() {
    for (std::size_t i = 0; i < kMempoolTransfers; ++i) {
      const Sender& from = senders[i % senders.size()];
      core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
      tx.inputs.push_back({funding_hash(i), 0, {}});
      tx.outputs.push_back({senders[(i + 1) % senders.size()].address, core::Amount{600}, {}});
      tx.outputs.push_back({from.address, core::Amount{399}, {}});
      tx.nonce = i;
      tx.sender = from.address;
      const core::Signature sig = core::sign_message(from.keys.secret, tx.signing_hash().bytes);
      core::Bytes witness(from.keys.public_key.begin(), from.keys.public_key.end());
      witness.insert(witness.end(), sig.begin(), sig.end());
      tx.signature = std::move(witness);
      entries.push_back({std::move(tx), 0});
    }
  }

  void fund(storage::ChainState& state) const {
    state = storage::ChainState();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      storage::add_output_utxo(state, funding_hash(i), 0,
                               {senders[i % senders.size()].address, core::Amount{1'000}, {}});
    }
  }
};

void BM_ProduceBlockFromFullMempool(benchmark::State& bench) {
  const bool commit = bench.range(0) != 0;
  const Mempool mempool;
  storage::ChainState state;
  node::testing::FakeHost host(fixtures::test_key(1), 0);
  host.gate = 0;
  host.tip = core::Hash{};
  host.engine_value.last_block_hash = core::Hash{};
  host.engine_value.last_block_timestamp = 0;
  host.now = 1'750'000'000;
  host.has_chain_state = commit;
  host.sender_rule = [](const core::Transaction& tx) { return storage::verify_sender_signature(tx); };
  host.store = [&state](const core::Block& block) { return state.apply_block(block); };
  const consensus::ConsensusEngine fresh_engine = host.engine_value.clone();

  std::size_t included = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    mempool.fund(state);
    host.engine_value = fresh_engine.clone();
    host.mempool = mempool.entries;
    host.calls.clear();
    bench.ResumeTiming();
    const auto block = node::produce_block_step(host);
    if (!block) {
      bench.SkipWithError("no block was produced");
      return;
    }
    included = block->transactions.size() - 1;
  }
  if (included != kMempoolTransfers) bench.SkipWithError("not every transfer was included");
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kMempoolTransfers));
  bench.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_ProduceBlockFromFullMempool)->ArgName("commit")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: Ed25519 verifications per second on one thread.
void BM_Ed25519VerifyOneThread(benchmark::State& bench) {
  const std::vector<Sender> senders = make_senders(16);
  std::vector<core::Hash> digests(16);
  std::vector<core::Signature> signatures(16);
  for (std::size_t i = 0; i < 16; ++i) {
    digests[i].bytes.fill(static_cast<std::uint8_t>(i));
    signatures[i] = core::sign_message(senders[i].keys.secret, digests[i].bytes);
  }
  std::size_t i = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(
        core::verify_signature_32(senders[i].keys.public_key, digests[i], signatures[i]));
    i = (i + 1) % senders.size();
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Ed25519VerifyOneThread);

}  // namespace

BENCHMARK_MAIN();
