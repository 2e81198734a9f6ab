// Dry-run queries per second through the orv_queryContract handler, on 1 and 8 client threads,
// against published contract views of 64 contracts with 64 storage entries each; beside it, in
// the same run, the engine alone running the same call on a state that is already built, which
// is what a query costs at best. The gap is the per-request copy of the views and the JSON.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/records/contract.h"
#include "rpc/log.h"
#include "rpc/methods/call_state_view.h"
#include "rpc/methods/contracts.h"
#include "rpc/rpc_state.h"
#include "vm/sandbox.h"

using namespace orvane;

namespace {

// Reads key "k" of its own storage and returns the value.
const std::string kModule = R"((module
  (import "env" "storage_read" (func $storage_read (param i32 i32) (result i32)))
  (import "env" "scratch_read" (func $scratch_read (param i32) (result i32)))
  (import "env" "return_write" (func $return_write (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "k")
  (func (export "call") (result i32) (local $len i32)
    (local.set $len (call $storage_read (i32.const 0) (i32.const 1)))
    (if (i32.gt_s (local.get $len) (i32.const 0))
      (then (drop (call $scratch_read (i32.const 16)))
            (drop (call $return_write (i32.const 16) (local.get $len)))))
    (i32.const 0)))
)";

core::Address contract_address(std::uint8_t n) {
  return core::derive_contract_address(
      core::Address::from_str(std::string(core::kSystemContractAddressText)).value(), n);
}

struct Fixture {
  rpc::RpcState state;
  core::Bytes code{kModule.begin(), kModule.end()};
  core::Address target = contract_address(0);
  std::vector<nlohmann::json> params;

  Fixture() {
    rpc::TextMap<core::ContractMeta> metas;
    rpc::ContractStorageView storage;
    rpc::TextMap<core::u128> balances;
    for (std::uint8_t n = 0; n < 64; ++n) {
      const std::string text = contract_address(n).to_string();
      core::ContractMeta meta;
      meta.code = code;
      meta.code_hash = core::contract_code_hash(code);
      metas.emplace(text, meta);
      auto& entries = storage[text];
      entries[core::Bytes{'k'}] = core::Bytes(32, n);
      for (std::uint8_t k = 1; k < 64; ++k) entries[core::Bytes{'x', k}] = core::Bytes(32, k);
      balances[text] = 1'000;
    }
    state.set_contract_views(std::move(metas), std::move(storage), {}, std::move(balances));
    params = {nlohmann::json{{"to", target.to_string()}, {"gasLimit", 100'000}}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_QueryContractHandler(benchmark::State& st) {
  rpc::rpc_log()->set_level(spdlog::level::warn);
  Fixture& f = fixture();
  for (auto _ : st) {
    auto answer = rpc::query_contract(f.state, f.params);
    if (!answer || !(*answer)["success"].get<bool>()) st.SkipWithError("query failed");
    benchmark::DoNotOptimize(answer);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_QueryContractHandler)->Threads(1)->Threads(8)->UseRealTime();

// Reference: the VM call alone on a view built once per thread.
void BM_EngineOnlyCall(benchmark::State& st) {
  Fixture& f = fixture();
  rpc::CallStateView view = rpc::CallStateView::from_state(f.state);
  vm::CallContext context;
  context.contract = f.target;
  context.caller = f.target;
  context.gas_limit = 100'000;
  for (auto _ : st) {
    auto outcome = vm::call_contract_entry(*f.state.contract_vm, f.code, context, view);
    if (!outcome.success) st.SkipWithError("call failed");
    benchmark::DoNotOptimize(outcome);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EngineOnlyCall)->Threads(1)->Threads(8)->UseRealTime();

// Reference: the per-request copy of the three views alone.
void BM_CallStateViewCopy(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    auto view = rpc::CallStateView::from_state(f.state);
    benchmark::DoNotOptimize(view);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CallStateViewCopy)->Threads(1)->Threads(8)->UseRealTime();

// How long the runtime's publication of new contract views takes while 8 threads keep querying,
// beside the same publication with no query running: the queries' copies must not hold it up
// for more than about one copy.
void publish_views(benchmark::State& st, int query_threads) {
  rpc::rpc_log()->set_level(spdlog::level::warn);
  Fixture& f = fixture();
  const auto metas = f.state.contract_metas->get();
  const auto storage = f.state.contract_storage->get();
  const auto balances = f.state.contract_balances->get();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < query_threads; ++i) {
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed))
        benchmark::DoNotOptimize(rpc::query_contract(f.state, f.params));
    });
  }
  for (auto _ : st) {
    st.PauseTiming();
    auto m = metas;
    auto s = storage;
    auto b = balances;
    st.ResumeTiming();
    f.state.set_contract_views(std::move(m), std::move(s), {}, std::move(b));
  }
  stop = true;
  for (auto& client : clients) client.join();
}
void BM_PublishWhileEightThreadsQuery(benchmark::State& st) { publish_views(st, 8); }
void BM_PublishWithNoQueries(benchmark::State& st) { publish_views(st, 0); }
BENCHMARK(BM_PublishWhileEightThreadsQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishWithNoQueries)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
