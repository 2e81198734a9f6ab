// One contract that stores, reads, logs, transfers and calls another, run from the entry point
// with the exact gas the schedule and the engine's metering give. Instruction fuel is counted by
// hand: one per executed instruction except drop, end and the other free ones.

#include <gtest/gtest.h>

#include "vm/sandbox.h"
#include "vm/vm_fixture.h"

namespace orvane::vm::testing {
namespace {

const core::Address kA = contract_at(0xA0);
const core::Address kB = contract_at(0xB0);
const core::Address kPayee = account(0x77);

// Memory of A: B's address at 0, the amount 25 at 64, "count7hi" at 100, the payee at 120.
const std::string kCallerBody =
    R"((memory (export "memory") 1))" + data_at(0, kB.bytes) +
    data_at(64, core::Bytes{25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
    data_at(120, kPayee.bytes) + R"((data (i32.const 100) "count7hi")
  (func (export "call") (result i32)
    (drop (call $storage_write (i32.const 100) (i32.const 5) (i32.const 105) (i32.const 1)))
    (drop (call $storage_read (i32.const 100) (i32.const 5)))
    (drop (call $scratch_read (i32.const 300)))
    (drop (call $emit_log (i32.const 100) (i32.const 5) (i32.const 300) (i32.const 1)))
    (drop (call $transfer (i32.const 120) (i32.const 64)))
    (drop (call $call_contract (i32.const 0) (i32.const 106) (i32.const 2) (i32.const -1) (i64.const 0)))
    (drop (call $scratch_read (i32.const 400)))
    (drop (call $return_write (i32.const 400) (i32.const 2)))
    (i32.const 0)))";

// B stores its input under "seen", logs it without a topic and returns it.
const std::string kCalleeBody = R"((memory (export "memory") 1) (data (i32.const 0) "seen")
  (func (export "call") (result i32)
    (drop (call $input_read (i32.const 100)))
    (drop (call $storage_write (i32.const 0) (i32.const 4) (i32.const 100) (i32.const 2)))
    (drop (call $emit_log (i32.const 0) (i32.const 0) (i32.const 100) (i32.const 2)))
    (drop (call $return_write (i32.const 100) (call $input_len)))
    (i32.const 0)))";

// B: input_read of 2 bytes (2 + 20 + 2), storage_write of a new 4-byte key with 2 bytes (5 + 10,000 + 6 x (10 +
// 100)), emit_log of 2 bytes (5 + 200 + 2 x 8), return_write of 2 bytes (const, input_len's call
// and 20, call, 2 x 5 + 20), const.
constexpr std::uint64_t kCalleeGas =
    (2 + 20 + 2) + (5 + 10'000 + 6 * 110) + (5 + 200 + 2 * 8) + (1 + 1 + 20 + 1 + 30) + 1;
// A: storage_write of a new 5-byte key with 1 byte, storage_read of that byte, scratch_read,
// emit_log of 6 bytes, transfer, call_contract with B's usage, scratch_read, return_write of 2
// bytes, const.
constexpr std::uint64_t kCallerGas = (5 + 10'000 + 6 * 110) + (3 + 100 + 1) + (2 + 20) +
                                     (5 + 200 + 6 * 8) + (3 + 2'000) + (6 + 5'000 + kCalleeGas) +
                                     (2 + 20) + (3 + 30) + 1;
constexpr std::uint64_t kTotalGas = 1'000 + kCallerGas;  // no input: intrinsic is base_cost alone

struct World {
  MemoryState state;
  World() {
    state.code[kA] = contract(kCallerBody);
    state.code[kB] = contract(kCalleeBody);
    state.balances[kA] = 100;
  }
  ExecutionOutcome run(std::uint64_t gas_limit) {
    CallContext c;
    c.gas_limit = gas_limit;
    c.contract = kA;
    c.caller = account(0x01);
    c.block_height = 42;
    return call_contract_entry(new_vm(), state.code.at(kA), c, state);
  }
};

TEST(EndToEnd, StoresReadsLogsTransfersAndCallsWithExactGas) {
  static_assert(kCalleeGas == 10'964);
  static_assert(kTotalGas == 30'073);
  World w;
  auto o = w.run(1'000'000);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.error_code, 0);
  EXPECT_EQ(o.gas_used, kTotalGas);
  EXPECT_EQ(to_text(o.return_data), "hi");
  ASSERT_EQ(o.logs.size(), 2u);
  EXPECT_EQ(o.logs[0], (core::ContractLog{kA, {text_bytes("count")}, text_bytes("7"), 42}));
  EXPECT_EQ(o.logs[1], (core::ContractLog{kB, {}, text_bytes("hi"), 42}));
  EXPECT_EQ(w.state.text_at(kA, "count"), "7");
  EXPECT_EQ(w.state.text_at(kB, "seen"), "hi");
  EXPECT_EQ(w.state.balances[kA], 75u);
  EXPECT_EQ(w.state.balances[kPayee], 25u);
}

// The exact figure is also the least limit that succeeds: one unit less runs out on the final
// instruction, and everything, the callee's work and the transfer included, is undone.
TEST(EndToEnd, OneUnitShortRunsOutAndUndoesEverything) {
  World exact;
  auto o = exact.run(kTotalGas);
  EXPECT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.gas_used, kTotalGas);

  World shy;
  auto failed = shy.run(kTotalGas - 1);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error.value_or(""), "out of gas: fuel exhausted");
  EXPECT_EQ(failed.error_code, -2);
  EXPECT_EQ(failed.gas_used, kTotalGas - 1);
  EXPECT_EQ(to_text(failed.return_data), "hi");  // set just before the last instruction
  EXPECT_EQ(failed.logs.size(), 2u);
  EXPECT_FALSE(shy.state.text_at(kA, "count").has_value());
  EXPECT_FALSE(shy.state.text_at(kB, "seen").has_value());
  EXPECT_EQ(shy.state.balances[kA], 100u);
  EXPECT_EQ(shy.state.balances[kPayee], 0u);
}

}  // namespace
}  // namespace orvane::vm::testing
