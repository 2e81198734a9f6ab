// Heap of a chain state loaded from its store, for chains that made many outputs but left few of
// them unspent, beside the same-run reference of a chain of as many blocks that made only the
// unspent ones. The loaded state holds the unspent outputs alone: what the latest blocks an undo
// can reach (kKeptBlockPriors) spent is in those blocks' rows of the store, read back only by an
// undo, so the figure follows the live state, not every output the chain ever made nor the
// outputs spent within that window.
//
// Each chain: genesis funds `lanes` senders, then the transactions, spread evenly over the
// blocks, each spend a lane's latest outputs (its genesis output, or the 100 its previous
// transaction made) into 100 new ones; the last round of each lane is what stays unspent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/heap_peak.h"
#include "support/scratch_dir.h"
#include "core/crypto/keys.h"
#include "core/records/block.h"
#include "storage/chain_state.h"
#include "storage/startup_load.h"
#include "storage/storage.h"

using namespace orvane;
using namespace orvane::storage;

namespace {

constexpr std::uint32_t kOutputsPerTx = 100;
constexpr core::u128 kOutputAmount = 1'000;

struct Lane {
  core::Keypair keys;
  core::Address address;
  std::vector<OutPoint> outputs;
};

core::Transaction signed_split(const Lane& lane, std::uint64_t nonce) {
  core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
  for (const OutPoint& key : lane.outputs) {
    core::TxInput input;
    input.prev_tx_hash = key.first;
    input.output_index = key.second;
    tx.inputs.push_back(input);
  }
  for (std::uint32_t i = 0; i < kOutputsPerTx; ++i)
    tx.outputs.push_back({lane.address, core::Amount{kOutputAmount}, {}});
  tx.nonce = nonce;
  tx.sender = lane.address;
  const core::Signature sig = core::sign_message(lane.keys.secret, tx.signing_hash().bytes);
  core::Bytes proof(lane.keys.public_key.begin(), lane.keys.public_key.end());
  proof.insert(proof.end(), sig.begin(), sig.end());
  tx.signature = std::move(proof);
  return tx;
}

// Commits a chain of `blocks` blocks above genesis that makes about `made` outputs and leaves
// `unspent` of them unspent, into the store; false when a block did not commit whole.
bool build_chain(const Storage& storage, std::uint64_t made, std::uint64_t unspent,
                 std::uint64_t blocks) {
  const std::uint64_t lanes = unspent / kOutputsPerTx;
  const std::uint64_t rounds = made / unspent;
  std::vector<Lane> all(lanes);
  core::Block genesis = core::Block::genesis();
  core::Transaction funding = core::Transaction::make([] {
                                return std::uint64_t{1'750'000'000};
                              }).with_type(core::TransactionType::Coinbase{});
  for (std::uint64_t l = 0; l < lanes; ++l) {
    const core::Bytes seed = {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8),
                              0xB7};
    all[l].keys = core::keypair_from_seed(seed);
    all[l].address = core::address_from_public_key(all[l].keys.public_key);
    funding.outputs.push_back({all[l].address, core::Amount{kOutputAmount * kOutputsPerTx}, {}});
  }
  genesis.transactions.push_back(funding);
  const core::Hash funding_id = funding.hash();
  for (std::uint64_t l = 0; l < lanes; ++l)
    all[l].outputs = {OutPoint{funding_id, static_cast<std::uint32_t>(l)}};

  ChainState state;
  state.storage = storage;
  state.commit_durability = Durability::kLogged;
  if (auto outcome = state.apply_block(genesis); !outcome) return false;
  const std::uint64_t txs = lanes * rounds;
  std::uint64_t next = 0;
  for (std::uint64_t h = 1; h <= blocks; ++h) {
    core::Block block = core::Block::genesis();
    block.header.height = h;
    block.header.parent_hash.bytes[0] = static_cast<std::uint8_t>(h);
    block.header.parent_hash.bytes[1] = static_cast<std::uint8_t>(h >> 8);
    const std::uint64_t until = txs * h / blocks;
    for (; next < until; ++next) {
      Lane& lane = all[next % lanes];
      block.transactions.push_back(signed_split(lane, next));
      const core::Hash id = block.transactions.back().hash();
      lane.outputs.clear();
      for (std::uint32_t i = 0; i < kOutputsPerTx; ++i) lane.outputs.emplace_back(id, i);
    }
    auto outcome = state.apply_block(block);
    if (!outcome || !outcome->dropped.empty()) return false;
  }
  return storage.sync().has_value();
}

// The live heap bytes of the chain state loaded from the store: what is freed when it goes.
std::int64_t loaded_state_bytes(const Storage& storage) {
  auto loaded = load_chain_state(storage);
  if (!loaded) return -1;
  const std::int64_t with_state = orvane::bench::heap_live.load();
  { ChainState gone = std::move(*loaded); }
  return with_state - orvane::bench::heap_live.load();
}

void BM_HeapAfterLoad(benchmark::State& bench) {
  const auto made = static_cast<std::uint64_t>(bench.range(0));
  const auto unspent = static_cast<std::uint64_t>(bench.range(1));
  const auto blocks = static_cast<std::uint64_t>(bench.range(2));
  orvane::bench::ScratchDir chain_dir, reference_dir;
  auto chain = open_storage(StorageConfig{chain_dir.db(), 8});
  auto reference = open_storage(StorageConfig{reference_dir.db(), 8});
  if (!chain || !reference) return bench.SkipWithError("cannot open a store");
  if (!build_chain(*chain, made, unspent, blocks) ||
      !build_chain(*reference, unspent, unspent, blocks)) {
    return bench.SkipWithError("a block did not commit whole");
  }
  std::int64_t chain_bytes = 0, reference_bytes = 0;
  for (auto _ : bench) {
    chain_bytes = loaded_state_bytes(*chain);
    reference_bytes = loaded_state_bytes(*reference);
  }
  if (chain_bytes < 0 || reference_bytes < 0) return bench.SkipWithError("the load failed");
  bench.counters["state_MB"] = static_cast<double>(chain_bytes) / 1e6;
  bench.counters["reference_MB"] = static_cast<double>(reference_bytes) / 1e6;
  bench.counters["ratio"] = static_cast<double>(chain_bytes) / static_cast<double>(reference_bytes);
  // The spent outputs an undo may still need, those of the latest kKeptBlockPriors blocks, which
  // the store holds for it.
  bench.counters["window_spent"] =
      static_cast<double>(std::min(blocks, kKeptBlockPriors) * made) / static_cast<double>(blocks);
}
// made, unspent, blocks: a history ten times the undo window, and one as long as the window.
BENCHMARK(BM_HeapAfterLoad)
    ->Args({1'000'000, 4'000, 12'000})
    ->Args({1'000'000, 100'000, 12'000})
    ->Args({1'000'000, 1'000'000, 12'000})
    ->Args({100'000, 4'000, 1'200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
