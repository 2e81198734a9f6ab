// Cost of persisting a chain state of realistic size (one synced atomic write per block) and the
// throughput of reading stored blocks back, against RocksDB in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/scratch_dir.h"
#include "core/records/block.h"
#include "storage/block_reads.h"
#include "storage/chain_state.h"
#include "storage/persistence.h"
#include "storage/storage.h"

using namespace orvane;
using namespace orvane::storage;

namespace {

using orvane::bench::ScratchDir;

core::Hash numbered_hash(std::uint64_t n, std::uint8_t tag) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  h.bytes[31] = tag;
  return h;
}

core::Address numbered_address(std::uint64_t n, bool contract) {
  core::AddressPayload payload{};
  for (int b = 0; b < 8; ++b) payload[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return contract ? core::Address::new_contract(payload, 0)
                  : core::Address::account_from_payload(payload);
}

// A state of a busy chain: `accounts` app miners with ledger entries, pending unlocks and
// action counts, ten seen transactions per account, `contracts` contracts of 4 KiB of code with
// eight storage rows each, and as many UTXOs as seen transactions (kept in memory only).
void fill_state(ChainState& state, std::uint64_t accounts, std::uint64_t contracts) {
  state.height = 123'456;
  state.state_root = numbered_hash(1, 1);
  for (std::uint64_t i = 0; i < accounts; ++i) {
    const core::Address who = numbered_address(i, false);
    state.activity_ledger.credit(who, 1000 + i, 7);
    state.pending_step_unlocks[who] = 10 * i + 1;
    state.activity_action_counts[core::ActivityActionKey{who, 7, 0}] = i % 20;
    state.invite_devices.insert("device-" + std::to_string(i));
    state.step_device_day.insert({"device-" + std::to_string(i), 7});
    state.applied_invite_devices[numbered_hash(i, 2)] = "device-" + std::to_string(i);
    state.applied_step_keys[numbered_hash(i, 3)] = {"device-" + std::to_string(i), 7};
    state.activity_report_credited[numbered_hash(i, 4)] = i;
    for (std::uint64_t t = 0; t < 10; ++t) {
      const core::Hash tx = numbered_hash(i * 10 + t, 5);
      state.seen_txs.insert(tx);
      core::UtxoEntry entry;
      entry.tx_hash = tx;
      entry.amount = core::Amount{i};
      entry.recipient = who;
      state.utxos[{tx, 0}] = entry;
    }
  }
  for (std::uint64_t c = 0; c < contracts; ++c) {
    const core::Address address = numbered_address(c, true);
    core::ContractMeta meta;
    meta.code = core::Bytes(4096, static_cast<std::uint8_t>(c));
    meta.owner = numbered_address(c, false);
    state.contracts[address] = meta;
    for (std::uint8_t k = 0; k < 8; ++k)
      state.contract_storage[{address, core::Bytes{k}}] = core::Bytes(64, k);
  }
}

// Gives the state a store in the directory, or marks the benchmark failed.
bool attach_store(benchmark::State& bench, const ScratchDir& dir, ChainState& state) {
  auto storage = open_storage(StorageConfig{dir.db(), 128});
  if (!storage) {
    bench.SkipWithError(storage.error().to_string().c_str());
    return false;
  }
  state.storage = std::move(*storage);
  return true;
}

void BM_PersistChainState(benchmark::State& bench) {
  ScratchDir dir;
  ChainState state;
  if (!attach_store(bench, dir, state)) return;
  fill_state(state, static_cast<std::uint64_t>(bench.range(0)),
             static_cast<std::uint64_t>(bench.range(1)));
  const bool contracts_changed = bench.range(2) != 0;
  state.contracts_dirty = true;
  (void)persist_chain_state(state);
  for (auto _ : bench) {
    ++state.height;
    state.contracts_dirty = contracts_changed;
    if (auto persisted = persist_chain_state(state); !persisted) {
      bench.SkipWithError(persisted.error().to_string().c_str());
      break;
    }
  }
  bench.counters["utxos"] = static_cast<double>(state.utxos.size());
  bench.counters["contracts"] = static_cast<double>(state.contracts.size());
}
// (accounts, contracts, contract trees rewritten)
BENCHMARK(BM_PersistChainState)
    ->Args({1000, 100, 0})
    ->Args({1000, 100, 1})
    ->Args({5000, 2000, 0})
    ->Args({5000, 2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

core::Block stored_block(std::uint64_t height, std::size_t transactions) {
  core::Block block = core::Block::genesis();
  block.header.height = height;
  for (std::size_t i = 0; i < transactions; ++i) {
    core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'700'000'000}; });
    core::TxInput input;
    input.prev_tx_hash = numbered_hash(height * 1000 + i, 6);
    input.unlock_data = core::Bytes(96, 0x11);
    tx.inputs.push_back(input);
    core::TxOutput output;
    output.recipient = numbered_address(i, false);
    output.amount = core::Amount{height + i};
    tx.outputs.push_back(output);
    tx.outputs.push_back(output);
    tx.signature = core::Bytes(96, 0x22);
    block.transactions.push_back(std::move(tx));
  }
  return block;
}

void BM_GetBlocksRange(benchmark::State& bench) {
  ScratchDir dir;
  ChainState state;
  if (!attach_store(bench, dir, state)) return;
  constexpr std::uint64_t kBlocks = 512;
  const auto transactions = static_cast<std::size_t>(bench.range(0));
  std::uint64_t block_bytes = 0;
  for (std::uint64_t h = 0; h < kBlocks; ++h) {
    core::Block block = stored_block(h, transactions);
    block_bytes += block.encoded_size();
    (void)state.put_block(block);
  }
  // Timed once the blocks are in the block cache: the first read also pays for the files.
  benchmark::DoNotOptimize(get_blocks_range(state, 0, 256));
  std::uint64_t blocks_read = 0;
  for (auto _ : bench) {
    auto blocks = get_blocks_range(state, 0, 256);
    blocks_read += blocks.size();
    benchmark::DoNotOptimize(blocks);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(blocks_read));
  bench.SetBytesProcessed(static_cast<std::int64_t>(blocks_read * (block_bytes / kBlocks)));
}
// Transactions per block.
BENCHMARK(BM_GetBlocksRange)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// Opening a store on an empty data directory (which creates it) beside opening the same store
// again, as a node does on its first start and on every later one: the time to a usable store,
// which a node spends before it can ask for its first block.
void BM_OpenStore(benchmark::State& bench) {
  const bool fresh = bench.range(0) == 1;
  double seconds = 0;
  std::int64_t rounds = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    ScratchDir dir;
    if (!fresh) {
      auto made = open_storage(StorageConfig{dir.db(), 8});
      if (!made) return bench.SkipWithError(made.error().to_string().c_str());
    }
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_storage(StorageConfig{dir.db(), 8});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
    if (!opened) return bench.SkipWithError(opened.error().to_string().c_str());
    bench.PauseTiming();
    opened = core::fail(core::CoreError::storage_error("closed"));
    bench.ResumeTiming();
  }
  bench.counters["open_ms"] = seconds * 1e3 / static_cast<double>(rounds);
}
// 1: a fresh data directory; 0: the store already there (the reference).
BENCHMARK(BM_OpenStore)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
