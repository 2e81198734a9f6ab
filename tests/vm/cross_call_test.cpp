// Nested calls: statuses, budgets and refunds, depth and re-entry, and what a failed callee
// leaves behind. The calling contract records the status, the scratch length afterwards and
// the fuel just before and after the call; between those two readings the caller itself spends
// 5,031 (the instructions around the call, call_contract_cost and the second gas_left), so the
// difference less 5,031 is exactly what the callee used.

#include <gtest/gtest.h>

#include "vm/sandbox.h"
#include "vm/vm_fixture.h"

namespace orvane::vm::testing {
namespace {

constexpr std::uint64_t kCallerOverhead = 5'031;
const core::Address kA = contract_at(0xAA);
const core::Address kB = contract_at(0xBB);
const core::Address kOrigin = account(0x01);

struct NestedCall {
  core::Address target = kB;
  std::string input{};
  std::optional<core::Amount> value{};  // none: a negative value pointer
  std::int64_t gas = 0;
  std::string before{};  // instructions before the call
  std::string after{};   // instructions after it
};

core::Bytes amount_le(core::u128 v) {
  core::Bytes out(16);
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Memory: target at 0, value at 64, input at 100, results at 200..224, free from 400.
core::Bytes caller_code(const NestedCall& n) {
  std::string body = R"((memory (export "memory") 1))" + data_at(0, n.target.bytes) +
                     data_at(64, amount_le(n.value ? n.value->value : 0)) +
                     data_at(100, text_bytes(n.input)) + R"((data (i32.const 400) "kbeforeafter"))";
  body += "(func (export \"call\") (result i32) " + n.before;
  body += "(i64.store (i32.const 216) (call $gas_left))";
  body +=
      "(i32.store (i32.const 200) (call $call_contract (i32.const 0) (i32.const 100) (i32.const " +
      std::to_string(n.input.size()) + ") (i32.const " + (n.value ? "64" : "-1") + ") (i64.const " +
      std::to_string(n.gas) + ")))";
  body += "(i64.store (i32.const 208) (call $gas_left))";
  body += "(i32.store (i32.const 204) (call $scratch_len))";
  body += n.after;
  body += "(drop (call $return_write (i32.const 200) (i32.const 24))) (i32.const 0))";
  return contract(body);
}

struct Recorded {
  std::int32_t status;
  std::int32_t scratch_len;
  std::uint64_t callee_used;
};

Recorded recorded(const ExecutionOutcome& o) {
  EXPECT_EQ(o.return_data.size(), 24u) << o.error.value_or("");
  if (o.return_data.size() != 24) return {INT32_MIN, INT32_MIN, 0};
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | o.return_data[at + i];
    return v;
  };
  const std::uint64_t after = le(8, 8), before = le(16, 8);
  return {static_cast<std::int32_t>(le(0, 4)), static_cast<std::int32_t>(le(4, 4)),
          before - after - kCallerOverhead};
}

ExecutionOutcome run(MemoryState& state, const core::Address& top,
                     std::uint64_t gas_limit = 10'000'000) {
  CallContext c;
  c.gas_limit = gas_limit;
  c.contract = top;
  c.caller = kOrigin;
  return call_contract_entry(new_vm(), state.code.at(top), c, state);
}

// Writes "k" = "callee" in its own storage, logs, then does `tail` (its last instruction
// gives the i32 status).
core::Bytes callee_code(std::string_view tail) {
  return contract(std::string(R"((memory (export "memory") 1) (data (i32.const 0) "kcalleeret")
    (func (export "call") (result i32)
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 6)))
      (drop (call $emit_log (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 6))) )") +
                  std::string(tail) + ")");
}

// Each way a callee can end, and the status the caller sees. Effects are kept only on success.
TEST(CrossCall, StatusOfEachCalleeEnding) {
  struct Case {
    const char* name;
    core::Bytes callee;
    std::int32_t status;
  };
  const Case cases[] = {
      {"success", callee_code("(i32.const 0)"), 0},
      {"returns_data",
       callee_code("(drop (call $return_write (i32.const 7) (i32.const 3))) (i32.const 0)"), 3},
      {"trap", callee_code("(unreachable)"), -1},
      {"fault", callee_code("(call $caller (i32.const -1))"), -1},
      {"no_call_export", text_bytes(R"((module (func (export "deploy"))))"), -1},
      {"invalid_module", text_bytes("(module (func"), -1},
      {"out_of_gas", callee_code("(loop $l (br $l)) (i32.const 0)"), -2},
      {"revert", callee_code("(call $revert (i32.const 7) (i32.const 3)) (i32.const 0)"), -3},
      {"status_5", callee_code("(i32.const 5)"), -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state;
    state.code[kA] = caller_code({.gas = 200'000});
    state.code[kB] = c.callee;
    auto o = run(state, kA);
    ASSERT_TRUE(o.success) << o.error.value_or("");
    const Recorded r = recorded(o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.scratch_len, c.status > 0 ? c.status : 0);
    const bool kept = c.status >= 0;
    EXPECT_EQ(state.text_at(kB, "k"), kept ? std::optional<std::string>("callee") : std::nullopt);
    EXPECT_EQ(o.logs.size(), kept ? 1u : 0u);
    if (c.status == -2) {
      EXPECT_EQ(r.callee_used, 200'000u);  // the whole budget
    }
  }
}

// A callee's instantiation is paid out of its budget for what it declares, before anything is
// allocated: a budget short of it ends the callee out of gas, having used all of it.
TEST(CrossCall, CalleeInstantiationIsPaidFromItsBudget) {
  MemoryState state;
  state.code[kB] = contract(
      R"((memory 256) (table 1048576 funcref) (func (export "call") (result i32) (i32.const 0)))");
  const std::uint64_t price = 256 * wasm::kMemoryGrowPageFuel +
                              1'048'576 * wasm::kTableGrowElementFuel + wasm::kInstantiateItemFuel -
                              wasm::kFreeInstantiationFuel;
  struct Case {
    std::int64_t gas;
    std::int32_t status;
    std::uint64_t callee_used;
  };
  const Case cases[] = {
      {10, -2, 10},
      {static_cast<std::int64_t>(price), -2,
       price},  // nothing left for the export's one instruction
      {static_cast<std::int64_t>(price) + 1, 0, price + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gas);
    state.code[kA] = caller_code({.gas = c.gas});
    auto o = run(state, kA);
    ASSERT_TRUE(o.success) << o.error.value_or("");
    const Recorded r = recorded(o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.callee_used, c.callee_used);
  }
}

// Exact gas of a nested call: the caller loses call_contract_cost and what the callee used.
TEST(CrossCall, BudgetIsReservedAndTheRestGivenBack) {
  MemoryState state;
  // storage_write of a new 1-byte key with 6 bytes: 4 consts + call + 10,000 + 7 x (10 + 100);
  // emit_log of 6 bytes: 4 consts + call + 200 + 6 x 8; const.
  const std::uint64_t callee_fuel = 5 + 10'000 + 7 * 110 + 5 + 200 + 6 * 8 + 1;
  state.code[kB] = callee_code("(i32.const 0)");
  for (std::int64_t gas :
       {std::int64_t{0}, std::int64_t{-7}, std::int64_t{20'000}, std::int64_t{callee_fuel}}) {
    SCOPED_TRACE(gas);
    state.code[kA] = caller_code({.gas = gas});
    state.storage.clear();  // each callee's write is of a new key
    auto o = run(state, kA);
    ASSERT_TRUE(o.success) << o.error.value_or("");
    const Recorded r = recorded(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.callee_used, callee_fuel);
  }
  // One short of what the callee needs: it runs out, spends the whole budget, and is undone.
  state.code[kA] = caller_code({.gas = static_cast<std::int64_t>(callee_fuel - 1)});
  state.storage.clear();
  auto short_budget = run(state, kA);
  const Recorded r = recorded(short_budget);
  EXPECT_EQ(r.status, -2);
  EXPECT_EQ(r.callee_used, callee_fuel - 1);
  EXPECT_FALSE(state.text_at(kB, "k").has_value());
}

// Asking for more than is left hands over everything; a callee that burns it all leaves the
// caller nothing, so the caller's very next instruction runs out.
TEST(CrossCall, RequestAboveTheFuelLeftHandsOverEverything) {
  MemoryState state;
  state.code[kA] = caller_code({.gas = INT64_MAX});
  state.code[kB] = callee_code("(loop $l (br $l)) (i32.const 0)");
  auto o = run(state, kA, 100'000);
  EXPECT_EQ(o.error.value_or(""), "out of gas: fuel exhausted");
  EXPECT_EQ(o.gas_used, 100'000u);
}

TEST(CrossCall, RefusedBeforeRunning) {
  MemoryState state;
  state.code[kB] = callee_code("(i32.const 0)");
  state.put_text(kA, "k", "stored");
  // Fill scratch first: a refusal must empty it.
  const std::string fill_scratch = "(drop (call $storage_read (i32.const 400) (i32.const 1)))";
  struct Case {
    const char* name;
    core::Address target;
    std::int32_t status;
  };
  const Case cases[] = {
      {"self", kA, -6},
      {"no_code", contract_at(0x99), -4},
      {"account", account(0xBB), -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.code[kA] = caller_code({.target = c.target, .before = fill_scratch});
    auto o = run(state, kA);
    ASSERT_TRUE(o.success) << o.error.value_or("");
    const Recorded r = recorded(o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.scratch_len, 0);
    EXPECT_EQ(r.callee_used, 0u);  // nothing beyond call_contract_cost
    EXPECT_FALSE(state.text_at(kB, "k").has_value());
  }
}

// A value the caller does not have: -1, the callee does not run, the caller pays only
// call_contract_cost and its budget comes back whole.
TEST(CrossCall, RefusedValueTransfer) {
  MemoryState state;
  state.balances[kA] = 10;
  state.code[kA] = caller_code({.value = core::Amount{11}, .gas = 50'000});
  state.code[kB] = callee_code("(i32.const 0)");
  auto o = run(state, kA);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  const Recorded r = recorded(o);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.callee_used, 0u);
  EXPECT_FALSE(state.text_at(kB, "k").has_value());
  EXPECT_EQ(state.balances[kA], 10u);
}

// A value sent to a callee that reverts comes back through the journal, with the callee's
// storage changes; the caller's own changes before the call stay and it carries on.
TEST(CrossCall, RevertedCalleeIsUndoneToTheCheckpoint) {
  MemoryState state;
  state.balances[kA] = 100;
  const std::string write_before =
      "(drop (call $storage_write (i32.const 400) (i32.const 1) (i32.const 401) (i32.const 6)))";
  const std::string write_after =
      "(drop (call $storage_write (i32.const 401) (i32.const 6) (i32.const 407) (i32.const 5)))";
  state.code[kA] =
      caller_code({.value = core::Amount{30}, .before = write_before, .after = write_after});
  state.code[kB] = callee_code("(call $revert (i32.const 7) (i32.const 3)) (i32.const 0)");
  auto o = run(state, kA);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(recorded(o).status, -3);
  EXPECT_EQ(state.balances[kA], 100u);
  EXPECT_EQ(state.balances[kB], 0u);
  EXPECT_FALSE(state.text_at(kB, "k").has_value());
  EXPECT_EQ(state.text_at(kA, "k"), "before");
  EXPECT_EQ(state.text_at(kA, "before"), "after");
}

// The callee sees the caller as its caller, the value, its own address and the input; its
// return data lands in the caller's scratch.
TEST(CrossCall, CalleeSeesItsContext) {
  MemoryState state;
  state.balances[kA] = 1'000;
  state.code[kB] = contract(R"((memory (export "memory") 1)
    (func (export "call")
      (drop (call $caller (i32.const 0)))
      (drop (call $call_value (i32.const 42)))
      (drop (call $contract_address (i32.const 58)))
      (drop (call $input_read (i32.const 100)))
      (drop (call $return_write (i32.const 0) (i32.add (i32.const 100) (call $input_len))))))");
  const std::string copy_scratch =
      "(drop (call $scratch_read (i32.const 1000))) (drop (call $storage_write "
      "(i32.const 400) (i32.const 1) (i32.const 1000) (i32.const 107)))";
  state.code[kA] =
      caller_code({.input = "payload", .value = core::Amount{258}, .after = copy_scratch});
  auto o = run(state, kA);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  const Recorded r = recorded(o);
  EXPECT_EQ(r.status, 107);
  EXPECT_EQ(r.scratch_len, 107);
  auto seen = state.storage_read(kA, text_bytes("k"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(core::Bytes(seen->begin(), seen->begin() + 42), raw(kA));
  EXPECT_EQ(core::Bytes(seen->begin() + 42, seen->begin() + 58), amount_le(258));
  EXPECT_EQ(core::Bytes(seen->begin() + 58, seen->begin() + 100), raw(kB));
  EXPECT_EQ(to_text(core::Bytes(seen->begin() + 100, seen->end())), "payload");
  EXPECT_EQ(state.balances[kB], 258u);
  EXPECT_EQ(state.balances[kA], 742u);
}

// Logs: the caller's before the call, then the callee's (under the callee's address), then
// the caller's after it.
TEST(CrossCall, SuccessfulCalleeLogsJoinTheCallersInOrder) {
  MemoryState state;
  const std::string log =
      "(drop (call $emit_log (i32.const 400) (i32.const 1) (i32.const 401) (i32.const 6)))";
  state.code[kA] = caller_code({.before = log, .after = log});
  state.code[kB] = callee_code("(i32.const 0)");
  auto o = run(state, kA);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  ASSERT_EQ(o.logs.size(), 3u);
  EXPECT_EQ(o.logs[0].contract, kA);
  EXPECT_EQ(o.logs[1].contract, kB);
  EXPECT_TRUE(o.logs[1].topics.empty());
  EXPECT_EQ(to_text(o.logs[1].data), "callee");
  EXPECT_EQ(o.logs[2].contract, kA);
}

// A top-level run that fails after a successful nested call undoes the callee's changes too.
// The log caps hold for the whole transaction: a callee's logs count on top of its caller's, so
// a callee whose one log would go past the count fails (-1, its log not kept).
TEST(CrossCall, CalleeLogsCountTowardsTheRunsCaps) {
  for (std::uint64_t caller_logs : {kMaxRunLogs - 1, kMaxRunLogs}) {
    SCOPED_TRACE(caller_logs);
    MemoryState state;
    state.code[kA] = caller_code({.gas = 0,
                                  .before = R"((loop $l
        (drop (call $emit_log (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0)))
        (i32.store (i32.const 500) (i32.add (i32.load (i32.const 500)) (i32.const 1)))
        (br_if $l (i32.lt_u (i32.load (i32.const 500)) (i32.const )" +
                                            std::to_string(caller_logs) + "))))"});
    state.code[kB] = callee_code("(i32.const 0)");
    auto o = run(state, kA);
    ASSERT_TRUE(o.success) << o.error.value_or("");
    const bool fits = caller_logs < kMaxRunLogs;
    EXPECT_EQ(recorded(o).status, fits ? 0 : -1);
    EXPECT_EQ(o.logs.size(), kMaxRunLogs);
    EXPECT_EQ(state.text_at(kB, "k"), fits ? std::optional<std::string>("callee") : std::nullopt);
  }
}

TEST(CrossCall, TopLevelFailureUndoesTheCallee) {
  MemoryState state;
  state.code[kA] = caller_code({.after = "(call $revert (i32.const 0) (i32.const 0))"});
  state.code[kB] = callee_code("(i32.const 0)");
  auto o = run(state, kA);
  EXPECT_EQ(o.error.value_or(""), "contract revert: ");
  EXPECT_FALSE(state.text_at(kB, "k").has_value());
  EXPECT_EQ(o.logs.size(), 1u);  // the callee's, kept with the failed outcome
}

// A callee that reverts after its own nested call succeeded takes that grandchild's value,
// storage and logs down with it; an earlier successful call of the same caller stays.
TEST(CrossCall, FailedCalleeUndoesWhatItsOwnCalleesDid) {
  MemoryState state;
  const core::Address kC = contract_at(0xCC);
  state.balances[kA] = 100;
  state.balances[kB] = 50;
  state.code[kC] = callee_code("(i32.const 0)");
  // B sends 20 to C, C succeeds, then B reverts.
  state.code[kB] = contract(R"((memory (export "memory") 1))" + data_at(0, kC.bytes) +
                            data_at(64, amount_le(20)) + R"(
    (func (export "call") (result i32)
      (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 64) (i64.const 0)))
      (call $revert (i32.const 0) (i32.const 0)) (i32.const 0)))");
  // A first calls C directly (kept), then B (undone with everything below it).
  state.code[kA] = contract(R"((memory (export "memory") 1))" + data_at(0, kB.bytes) +
                            data_at(300, kC.bytes) + R"(
    (func (export "call") (result i32)
      (i32.store (i32.const 200) (call $call_contract (i32.const 300) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const 0)))
      (i32.store (i32.const 204) (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const 0)))
      (drop (call $return_write (i32.const 200) (i32.const 8)))
      (i32.const 0)))");
  auto o = run(state, kA);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  ASSERT_EQ(o.return_data.size(), 8u);
  EXPECT_EQ(o.return_data[0], 0);     // the direct call to C succeeded
  EXPECT_EQ(o.return_data[4], 0xFD);  // -3 from B, little-endian
  EXPECT_EQ(o.return_data[7], 0xFF);
  EXPECT_EQ(state.text_at(kC, "k"), "callee");  // from the first call, not undone by B's failure
  EXPECT_EQ(state.balances[kB], 50u);
  EXPECT_EQ(state.balances[kC], 0u);
  ASSERT_EQ(o.logs.size(), 1u);  // C's log from the direct call only
  EXPECT_EQ(o.logs[0].contract, kC);
}

// Each contract of a chain forwards to the next with all its fuel and stores the status it got.
core::Bytes forwarder(const core::Address& next) {
  return contract(R"((memory (export "memory") 1) (data (i32.const 100) "status"))" +
                  data_at(0, next.bytes) + R"(
    (func (export "call")
      (i32.store (i32.const 200) (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const 0)))
      (drop (call $storage_write (i32.const 100) (i32.const 6) (i32.const 200) (i32.const 4)))))");
}

std::optional<std::int32_t> status_of(MemoryState& state, const core::Address& c) {
  auto v = state.storage_read(c, text_bytes("status"));
  if (!v || v->size() != 4) return std::nullopt;
  return static_cast<std::int32_t>((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16 | (*v)[3] << 24);
}

TEST(CrossCall, FourLevelsBelowTheTopAndNoDeeper) {
  MemoryState state;
  const core::Address chain[] = {contract_at(1), contract_at(2), contract_at(3),
                                 contract_at(4), contract_at(5), contract_at(6)};
  for (int i = 0; i < 5; ++i) state.code[chain[i]] = forwarder(chain[i + 1]);
  state.code[chain[5]] = forwarder(chain[0]);
  auto o = run(state, chain[0]);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(status_of(state, chain[4]), -5);  // E, at depth 4
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status_of(state, chain[i]), 0) << i;
  EXPECT_FALSE(status_of(state, chain[5]).has_value());
}

TEST(CrossCall, ContractOnThePathCannotBeEnteredAgain) {
  MemoryState state;
  state.code[kA] = forwarder(kB);
  state.code[kB] = forwarder(kA);
  auto o = run(state, kA);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(status_of(state, kB), -6);
  EXPECT_EQ(status_of(state, kA), 0);
}

// Only bad arguments end the caller's run.
TEST(CrossCall, BadArgumentsEndTheCallersRun) {
  MemoryState state;
  core::Address broken = kB;
  broken.bytes[2] ^= 0xFF;
  state.code[kA] = caller_code({.target = broken});
  EXPECT_EQ(run(state, kA).error.value_or(""),
            "vm fault: bad address: Invalid address: Checksum verification failed");
  state.code[kA] = contract(R"((memory (export "memory") 2))" + data_at(0, kB.bytes) + R"(
    (func (export "call") (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 65537) (i32.const -1) (i64.const 0)))))");
  EXPECT_EQ(run(state, kA).error.value_or(""), "vm fault: blob too large: 65537 > 65536");
  state.code[kA] = contract(R"((memory (export "memory") 1))" + data_at(0, kB.bytes) + R"(
    (func (export "call") (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 65530) (i64.const 0)))))");
  EXPECT_EQ(run(state, kA).error.value_or(""), "vm fault: memory read out of bounds");
}

}  // namespace
}  // namespace orvane::vm::testing
