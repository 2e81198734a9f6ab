// The balance and activity views after one block, at 10,000, 100,000 and 1,000,000 unspent outputs
// held by one address in ten: the block spends the 100 oldest outputs and creates 100 (some of them
// locked rewards, stake and governance locks) and moves the height by one, and the views are
// refreshed as the chain extension refreshes them. Only the refresh is timed, in this thread's CPU
// time. Beside it, in the same run: a plain walk over the same output map (what any view built
// from the whole map pays at least), and the views built whole from that map (what every block
// paid while the views were rebuilt by walk). Then one contract call with its gas settlement on
// the same maps, after the same block, with the memory of the chain state's index of outputs by
// owner beside that of the output map itself: a call should cost its sender's outputs, not the map.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <map>
#include <memory>

#include "core/rules/lock_data.h"
#include "fixtures/allocations.h"
#include "fixtures/values.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/chain_state.h"
#include "storage/detail/contract_execution.h"
#include "storage/detail/spending.h"
#include "storage/outputs.h"
#include "vm/vm_fixture.h"

using namespace orvane;

namespace {

constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

core::Address numbered_address(std::uint64_t n) {
  core::AddressPayload payload{};
  for (int b = 0; b < 8; ++b) payload[b] = static_cast<std::uint8_t>(n >> (8 * b));
  payload[31] = 0x3C;
  return core::Address::account_from_payload(payload);
}

core::Hash numbered_hash(std::uint64_t n) {
  core::Hash h;
  // Spread over the key space, as transaction hashes are.
  std::uint64_t x = n * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(x >> (8 * (7 - b)));
  for (int b = 0; b < 8; ++b) h.bytes[8 + b] = static_cast<std::uint8_t>(n >> (8 * b));
  return h;
}

// One output in fifty a locked reward, one a stake lock and one a governance lock; output n's lock
// height is n, so as many locks come due per block at every size.
core::Bytes lock_for(std::uint64_t n) {
  if (n % 50 == 7)
    return core::Bytes(core::ORVANE_LOCKED_REWARD.begin(), core::ORVANE_LOCKED_REWARD.end());
  if (n % 50 == 13) return core::make_stake_lock(n);
  if (n % 50 == 29) return core::make_gov_lock(n);
  return {};
}

void add_numbered_output(storage::ChainState& state, std::uint64_t n, std::uint64_t addresses) {
  core::TxOutput output;
  output.recipient = numbered_address(n % addresses);
  output.amount = core::Amount{(n % 997 + 1) * kCoin};
  output.lock_data = lock_for(n);
  storage::add_output_utxo(state, numbered_hash(n), 0, output);
}

node::NodeRuntime runtime_with_outputs(std::uint64_t outputs) {
  node::NodeRuntime runtime =
      node::NodeRuntime::make(fixtures::account(9), fixtures::fixed_clock());
  runtime.chain_state.emplace();
  runtime.chain_state->height = 500;
  for (std::uint64_t n = 0; n < outputs; ++n)
    add_numbered_output(*runtime.chain_state, n, outputs / 10);
  return runtime;
}

// The refresh runs on this thread alone, so its CPU time is its cost, whatever else the shared
// machine runs meanwhile.
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// As many spent as created, so the unspent count stays what the benchmark says.
constexpr std::uint64_t kOutputsPerBlock = 100;
constexpr std::int64_t kBlocks = 300;

void BM_ViewsAfterOneBlock(benchmark::State& bench) {
  const auto outputs = static_cast<std::uint64_t>(bench.range(0));
  node::NodeRuntime runtime = runtime_with_outputs(outputs);
  storage::ChainState& state = *runtime.chain_state;
  node::refresh_activity_stats(runtime);
  node::refresh_balance_indexes(runtime);
  std::uint64_t next_spent = 0;
  std::uint64_t next_created = outputs;
  for (auto _ : bench) {
    for (std::uint64_t i = 0; i < kOutputsPerBlock; ++i) {
      storage::detail::mark_output_spent(state, numbered_hash(next_spent++), 0);
      add_numbered_output(state, next_created++, outputs / 10);
    }
    ++state.height;
    const double start = thread_seconds();
    node::refresh_activity_stats(runtime);
    node::refresh_balance_indexes(runtime);
    bench.SetIterationTime(thread_seconds() - start);
  }
  bench.counters["outputs"] = static_cast<double>(outputs);
  bench.counters["addresses"] = static_cast<double>(runtime.rpc->balances->get().size());
}
BENCHMARK(BM_ViewsAfterOneBlock)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(kBlocks)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Reference: one walk over the same output map, summing what the views read of each entry.
void BM_ReferenceWalkOfTheOutputMap(benchmark::State& bench) {
  const node::NodeRuntime runtime =
      runtime_with_outputs(static_cast<std::uint64_t>(bench.range(0)));
  for (auto _ : bench) {
    core::u128 sum = 0;
    for (const auto& [key, entry] : runtime.chain_state->utxos) {
      if (!entry.spent)
        sum += entry.amount.value + entry.lock_data.size() + entry.recipient.bytes[3];
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReferenceWalkOfTheOutputMap)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// Reference: the views built whole from the same map, as each block rebuilt them before.
void BM_ReferenceViewsBuiltWhole(benchmark::State& bench) {
  node::NodeRuntime runtime = runtime_with_outputs(static_cast<std::uint64_t>(bench.range(0)));
  for (auto _ : bench) {
    runtime.balance_view_index.reset();  // forgets what the views were built from
    node::refresh_activity_stats(runtime);
  }
}
BENCHMARK(BM_ReferenceViewsBuiltWhole)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// A call of a contract whose "call" returns at once, by the owner of ten outputs of the map, at
// gas price 1: the run, then the settlement, which reads the sender's balance and pays the fee
// from its outputs. Each iteration first applies a block's worth of output changes, which the
// index takes in before the call (untimed, and shown apart as the index's upkeep per block: what
// the block's own changes of the map cost it once more).
void BM_ContractCallAfterOneBlock(benchmark::State& bench) {
  const auto outputs = static_cast<std::uint64_t>(bench.range(0));
  const std::size_t map_start = fixtures::allocated_bytes();
  node::NodeRuntime runtime = runtime_with_outputs(outputs);
  storage::ChainState& state = *runtime.chain_state;
  const std::size_t map_bytes = fixtures::allocated_bytes() - map_start;
  const std::size_t index_start = fixtures::allocated_bytes();
  (void)state.owner_index();
  const std::size_t index_bytes = fixtures::allocated_bytes() - index_start;

  const core::Address target = fixtures::contract_at(0xC1);
  core::ContractMeta meta;
  meta.code = vm::testing::contract(R"((memory (export "memory") 1)
    (func (export "call") (result i32) (i32.const 0)))");
  meta.code_hash = core::contract_code_hash(meta.code);
  state.contracts.emplace(target, std::move(meta));
  core::Block block;
  block.header.height = state.height + 1;
  block.header.proposer = fixtures::account(0x9A);
  std::uint64_t next_spent = 0;
  std::uint64_t next_created = outputs;
  std::uint64_t call = 0;
  std::uint64_t next_sender = outputs / 20;
  double upkeep = 0;
  for (auto _ : bench) {
    for (std::uint64_t i = 0; i < kOutputsPerBlock; ++i) {
      storage::detail::mark_output_spent(state, numbered_hash(next_spent++), 0);
      add_numbered_output(state, next_created++, outputs / 10);
    }
    // A different sender each time, whose ten outputs are all free to pay with (those of lock_for's
    // locked residues are not).
    do {
      ++next_sender;
    } while (next_sender % 50 == 7 || next_sender % 50 == 13 || next_sender % 50 == 29);
    const core::Address sender = numbered_address(next_sender % (outputs / 10));
    core::ContractExecPayload payload;
    payload.target = target;
    core::Transaction tx =
        core::Transaction::make(fixtures::fixed_clock())
            .with_type(core::TransactionType::ContractExecution{std::move(payload)});
    tx.sender = sender;
    tx.gas_limit = 10'000;
    tx.gas_price = 1;
    tx.nonce = ++call;
    const double upkeep_start = thread_seconds();
    (void)state.owner_index();
    upkeep += thread_seconds() - upkeep_start;
    const double start = thread_seconds();
    const core::Amount burned =
        storage::execute_contract_transactions(state, tx, block, block.header.proposer).burned;
    bench.SetIterationTime(thread_seconds() - start);
    if (burned.value == 0) {
      bench.SkipWithError("the call burned no gas");
      break;
    }
  }
  bench.counters["outputs"] = static_cast<double>(outputs);
  bench.counters["index_upkeep_us_per_block"] =
      upkeep * 1e6 / static_cast<double>(bench.iterations());
  bench.counters["index_bytes"] = static_cast<double>(index_bytes);
  bench.counters["ref_map_bytes"] = static_cast<double>(map_bytes);
  bench.counters["index_owners"] = static_cast<double>(state.owner_index().owners());
}
BENCHMARK(BM_ContractCallAfterOneBlock)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(kBlocks)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
