// One transaction encoded, decoded, identified and validated: a plain signed transfer, and one
// with many inputs where the duplicate-input rule does the work.
#include <benchmark/benchmark.h>

#include "core/records/transaction.h"

using namespace orvane::core;

namespace {

// Builds a transaction with `inputs` different inputs and one output. Since no input repeats below
// 65,536, a search for duplicates finds no pair that would let it stop early.
Transaction transfer_with_inputs(std::size_t inputs) {
  Transaction tx = Transaction::make([] { return std::uint64_t{1'750'000'000}; });
  for (std::size_t i = 0; i < inputs; ++i) {
    TxInput in;
    in.prev_tx_hash.bytes[0] = static_cast<std::uint8_t>(i);
    in.prev_tx_hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    // Cycles through 0, 1 and 2: input 259 gets hash bytes 03 01 and output index 1.
    in.output_index = static_cast<std::uint32_t>(i % 3);
    tx.inputs.push_back(in);
  }
  // One payload serves both recipient and sender, so the transfer pays its own sender.
  AddressPayload payload{};
  payload.fill(7);
  tx.outputs.push_back(TxOutput{Address::account_from_payload(payload), Amount{1000}, {}});
  tx.sender = Address::account_from_payload(payload);
  // Filler as long as a 32-byte public key followed by a 64-byte Ed25519 signature; no key signs
  // here, which keeps the setup cheap.
  tx.signature = Bytes(96, 0x42);
  return tx;
}

void BM_TransactionEncode(benchmark::State& state) {
  const Transaction tx = transfer_with_inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tx.to_bytes());
}
BENCHMARK(BM_TransactionEncode)->Arg(1)->Arg(100);

void BM_TransactionDecode(benchmark::State& state) {
  const Bytes bytes = transfer_with_inputs(static_cast<std::size_t>(state.range(0))).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(Transaction::from_bytes(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TransactionDecode)->Arg(1)->Arg(100);

void BM_TransactionHashes(benchmark::State& state) {
  const Transaction tx = transfer_with_inputs(1);
  // Both hashes are taken in each round, so the reported time is their sum.
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx.hash());
    benchmark::DoNotOptimize(tx.signing_hash());
  }
}
BENCHMARK(BM_TransactionHashes);

void BM_TransactionValidate(benchmark::State& state) {
  const Transaction tx = transfer_with_inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tx.validate());
}
// The sizes lie far apart to show how the cost of validation grows with the number of inputs.
BENCHMARK(BM_TransactionValidate)->Arg(1)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
