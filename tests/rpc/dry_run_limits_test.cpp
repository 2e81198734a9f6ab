// The bounds of the dry runs: their own gas cap (refused above it by a query, applied by an
// estimate), the stop that a run's context carries once its time is up, and the gate that
// refuses a dry run at once while kMaxConcurrentDryRuns are running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/hex.h"
#include "core/records/contract.h"
#include "inline_support.h"
#include "rpc/methods/contracts.h"
#include "rpc/methods/dry_run_limits.h"
#include "rpc/params.h"
#include "vm/vm_fixture.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::contract_at;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// "call" and "deploy" write one key again and again until the gas runs out, which takes a
// thousand writes at the cap: the gas used is then all the run was given.
const core::Bytes kBurnsAllGas = vm::testing::contract(R"((memory (export "memory") 1)
  (data (i32.const 0) "k")
  (func $burn (result i32)
    (loop $again
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 0) (i32.const 1)))
      (br $again))
    (i32.const 0))
  (func (export "deploy") (result i32) (call $burn))
  (func (export "call") (result i32) (call $burn)))");

void publish(const RpcState& state, const core::Bytes& code) {
  core::ContractMeta meta;
  meta.code_hash = core::contract_code_hash(code);
  meta.code = code;
  meta.owner = account(1);
  state.set_contract_views({{contract_at(4).to_string(), meta}}, {}, {},
                           {{contract_at(4).to_string(), 0}});
}

nlohmann::json answer_of(const RpcState& state, std::string_view method,
                         const std::string& params) {
  return nlohmann::json::parse(call(state, method, params));
}

std::string estimate_deploy(const std::string& extra) {
  return R"([{"from":"{A1}","code":"0x)" + core::to_hex(kBurnsAllGas) + "\"" + extra + "}]";
}

TEST(DryRunGas, AQueryAboveTheCapIsRefusedAndAnEstimateRunsWithTheCap) {
  RpcState state;
  publish(state, kBurnsAllGas);
  const std::string refused = err(-32602, "gasLimit must be in (0, 10000000]");
  EXPECT_EQ(call(state, "orv_queryContract", R"([{"to":"{C4}","gasLimit":10000001}])"), refused);
  EXPECT_EQ(call(state, "orv_queryContract", R"([{"to":"{C4}","gasLimit":20000000}])"), refused);
  EXPECT_EQ(call(state, "orv_queryContract", R"([{"to":"{C4}","gasLimit":0}])"), refused);

  // The gas each form of request runs with: all of it is used.
  struct Run {
    std::string method, params;
    std::uint64_t limit;
  };
  const std::vector<Run> runs = {
      {"orv_queryContract", R"([{"to":"{C4}","gasLimit":10000000}])", kDryRunGasCap},
      {"orv_queryContract", R"([{"to":"{C4}","gasLimit":50000}])", 50'000},
      {"orv_estimateGas", R"([{"to":"{C4}"}])", kDryRunGasCap},
      {"orv_estimateGas", R"([{"to":"{C4}","gasLimit":20000000}])", kDryRunGasCap},
      {"orv_estimateGas", R"([{"to":"{C4}","gasLimit":50000000}])", kDryRunGasCap},
      {"orv_estimateGas", R"([{"to":"{C4}","gasLimit":70000}])", 70'000},
      {"orv_estimateGas", estimate_deploy(""), kDryRunGasCap},
      {"orv_estimateGas", estimate_deploy(R"(,"gasLimit":30000000)"), kDryRunGasCap},
  };
  for (const Run& run : runs) {
    const auto answer = answer_of(state, run.method, run.params)["result"];
    EXPECT_EQ(answer["gasUsed"], run.limit)
        << run.method << " " << run.params << " " << answer.dump();
    EXPECT_EQ(answer["errorCode"], -2) << run.method << " " << run.params;
  }
  static_assert(kDryRunGasCap < kMaxGasLimit);
}

TEST(DryRunGas, TheSuggestionForARunAtTheCapStaysUsableForATransaction) {
  // A suggestion is a transaction's gas limit: a fifth more than a dry run used may exceed the
  // dry runs' own cap, never the transaction's.
  vm::ExecutionOutcome outcome;
  outcome.gas_used = kDryRunGasCap;
  EXPECT_EQ(gas_estimate_response(outcome)["suggestedGasLimit"], kDryRunGasCap + kDryRunGasCap / 5);
}

// A clock that reads what the test set.
struct FakeClock {
  std::shared_ptr<steady_clock::time_point> now =
      std::make_shared<steady_clock::time_point>(steady_clock::now());
  SteadyClock source() const {
    return [now = now] { return *now; };
  }
};

TEST(DryRunTime, TheContextStopsTheRunOnceTheTimeLimitHasPassed) {
  RpcState state;
  state.set_chain_height(41);
  const FakeClock clock;
  const steady_clock::time_point start = *clock.now;
  const vm::CallContext context = dry_run_context(state, 30'000'000, clock.source());
  EXPECT_EQ(context.gas_limit, kDryRunGasCap);
  EXPECT_EQ(context.block_height, 41u);
  ASSERT_TRUE(context.should_stop);

  struct Moment {
    steady_clock::duration after_start;
    bool stops;
  };
  // Time only goes forward, so the moments come in order.
  for (const auto [after_start, stops] :
       std::vector<Moment>{{milliseconds(0), false},
                           {kDryRunTimeLimit - milliseconds(1), false},
                           {kDryRunTimeLimit, true},
                           {kDryRunTimeLimit + milliseconds(1), true},
                           {std::chrono::hours(1), true}}) {
    *clock.now = start + after_start;
    EXPECT_EQ(context.should_stop(), stops)
        << std::chrono::duration_cast<milliseconds>(after_start).count() << " ms";
  }

  // Each run's deadline counts from its own start.
  const vm::CallContext later = dry_run_context(state, 1'000, clock.source());
  EXPECT_EQ(later.gas_limit, 1'000u);
  EXPECT_FALSE(later.should_stop());
  EXPECT_TRUE(context.should_stop());
}

TEST(DryRunGate, LetsInAtMostItsCapacityAndTakesBackEveryPass) {
  DryRunGate gate(2);
  {
    auto first = gate.try_enter();
    auto second = gate.try_enter();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gate.in_flight(), 2u);
    EXPECT_FALSE(gate.try_enter());
    EXPECT_EQ(gate.in_flight(), 2u);  // a refusal holds nothing
    { const auto moved = std::move(*first); }
    EXPECT_EQ(gate.in_flight(), 1u);  // the moved-from pass gives nothing back twice
    first.reset();
    EXPECT_EQ(gate.in_flight(), 1u);
    EXPECT_TRUE(gate.try_enter());
  }
  EXPECT_EQ(gate.in_flight(), 0u);

  // Many threads at once never hold more than the capacity together.
  DryRunGate narrow(3);
  std::atomic<int> inside{0}, most{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2'000; ++i) {
        const auto pass = narrow.try_enter();
        if (!pass) {
          refused.fetch_add(1);
          continue;
        }
        const int now = inside.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(narrow.in_flight(), 0u);
}

TEST(DryRunGate, AFullGateRefusesEveryDryRunAtOnceAndParamsAreStillCheckedFirst) {
  RpcState state;
  publish(state, kBurnsAllGas);
  const std::vector<Case> runs = {
      {"orv_queryContract", R"([{"to":"{C4}"}])", ""},
      {"orv_estimateGas", R"([{"to":"{C4}"}])", ""},
      {"orv_estimateGas", estimate_deploy(""), ""},
  };
  const std::string busy = err(-32000, "too many concurrent contract executions, try again");
  {
    std::vector<DryRunGate::Pass> held;
    for (std::size_t i = 0; i < kMaxConcurrentDryRuns; ++i) {
      auto pass = dry_run_gate().try_enter();
      ASSERT_TRUE(pass);
      held.push_back(std::move(*pass));
    }
    for (const Case& run : runs) EXPECT_EQ(call(state, run.method, run.params), busy) << run.method;
    // Requests that would not run answer what they answered before.
    EXPECT_EQ(call(state, "orv_queryContract", R"([{"to":"{A3}"}])"),
              err(-32000, "contract {A3} not found"));
    EXPECT_EQ(call(state, "orv_queryContract", R"([{"to":"{C4}","gasLimit":0}])"),
              err(-32602, "gasLimit must be in (0, 10000000]"));
    EXPECT_EQ(dry_run_gate().in_flight(), kMaxConcurrentDryRuns);
  }
  for (const Case& run : runs) {
    const auto answer = answer_of(state, run.method, run.params);
    EXPECT_TRUE(answer["error"].is_null()) << run.method << " " << answer.dump();
    EXPECT_GT(answer["result"]["gasUsed"].get<std::uint64_t>(), 0u) << run.method;
  }
  EXPECT_EQ(dry_run_gate().in_flight(), 0u);
}

}  // namespace
}  // namespace orvane::rpc
