// Merkle roots, block encoding and decoding, and block validation at block sizes the chain sees.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/records/block.h"
#include "core/rules/merkle.h"

using namespace orvane::core;

namespace {

// Each leaf carries its index in its first two bytes, low byte first: leaf 1000 starts with E8 03.
// The leaves therefore stay distinct up to 65,536 of them, well above the largest size run here.
std::vector<Hash> leaves(std::size_t n) {
  std::vector<Hash> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].bytes[0] = static_cast<std::uint8_t>(i);
    out[i].bytes[1] = static_cast<std::uint8_t>(i >> 8);
  }
  return out;
}

// Starts from the genesis block and overwrites the header fields set below. The result holds
// `transfers` + 1 transactions, the coinbase first.
Block block_of(std::size_t transfers) {
  const Clock clock = [] { return std::uint64_t{1'750'000'000}; };
  Block b = Block::genesis();
  b.header.height = 10;
  b.header.parent_hash.bytes.fill(1);
  b.header.timestamp = clock();
  b.transactions.push_back(Transaction::make(clock).with_type(TransactionType::Coinbase{}));
  for (std::size_t i = 0; i < transfers; ++i) {
    TxInput in;
    // A different previous hash per transfer, so no two of them name the same output; the pattern
    // repeats from 65,536 transfers on.
    in.prev_tx_hash.bytes[0] = static_cast<std::uint8_t>(i);
    in.prev_tx_hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    in.unlock_data.assign(96, 0x5A);
    TxOutput out;
    out.amount = Amount{1000 + i};
    b.transactions.push_back(Transaction::make(clock).with_input(in).with_output(out));
  }
  // Must follow the last push_back: the root covers the hashes of all the transactions, so one
  // added later would leave it stale.
  b.header.transactions_root = merkle_root(collect_transaction_hashes(b.transactions));
  return b;
}

void BM_MerkleRoot(benchmark::State& state) {
  const std::vector<Hash> hashes = leaves(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(merkle_root(hashes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MerkleRoot)->Arg(1)->Arg(3)->Arg(1000)->Arg(10000);

void BM_BlockEncode(benchmark::State& state) {
  const Block b = block_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(b.to_bytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.encoded_size()));
}
BENCHMARK(BM_BlockEncode)->Arg(10)->Arg(1000);

void BM_BlockDecode(benchmark::State& state) {
  // Encoded once ahead of the loop, so only decoding is timed.
  const Bytes bytes = block_of(static_cast<std::size_t>(state.range(0))).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(Block::from_bytes(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BlockDecode)->Arg(10)->Arg(1000);

void BM_ValidateBasic(benchmark::State& state) {
  const Block b = block_of(static_cast<std::size_t>(state.range(0)));
  // The same instant block_of stamps on the header and its transactions, so the block is neither
  // older nor newer than the clock it is checked against.
  const Clock clock = [] { return std::uint64_t{1'750'000'000}; };
  for (auto _ : state) benchmark::DoNotOptimize(b.validate_basic(clock));
  // Counts transfers only: with Arg(10) the block holds 11 transactions but 10 items are reported
  // per round.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateBasic)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
