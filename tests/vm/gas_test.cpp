// Intrinsic costs with their saturation, and charge_gas at the edges of the fuel left.

#include <gtest/gtest.h>

#include "vm/gas.h"

namespace orvane::vm {
namespace {

// Gas totals elsewhere in the VM tests are written out from these defaults as plain numbers, so
// changing one here means reworking those sums too.
TEST(Gas, ScheduleDefaults) {
  const GasSchedule s;
  EXPECT_EQ(s.base_cost, 1'000u);
  EXPECT_EQ(s.input_byte_cost, 10u);
  EXPECT_EQ(s.storage_read_cost, 100u);
  EXPECT_EQ(s.storage_write_cost, 10'000u);
  EXPECT_EQ(s.log_cost, 200u);
  EXPECT_EQ(s.return_byte_cost, 5u);
  EXPECT_EQ(s.host_call_cost, 20u);
  EXPECT_EQ(s.transfer_cost, 2'000u);
  EXPECT_EQ(s.call_contract_cost, 5'000u);
  EXPECT_EQ(s.log_byte_cost, 8u);
  EXPECT_EQ(s.storage_byte_cost, 10u);
  EXPECT_EQ(s.storage_grow_byte_cost, 100u);
  EXPECT_EQ(s.storage_read_byte_cost, 1u);
  EXPECT_EQ(s.input_read_byte_cost, 1u);
}

// A call pays base_cost plus 10 per input byte and ignores the code length; a deploy also pays 20
// per code byte. With 100 bytes of code and 3 of input that is 1,030 against 3,030.
TEST(Gas, IntrinsicCosts) {
  const GasSchedule s;
  struct Case {
    std::uint64_t code_len, input_len, call, deploy;
  };
  // UINT64_MAX - 1,000 leaves remainder 5 when divided by 10, so the largest input that fits costs
  // UINT64_MAX - 5. One more byte needs 10 where 5 remain, and the sum sticks at the maximum
  // instead of wrapping to a cheap price.
  const Case cases[] = {
      {0, 0, 1'000, 1'000},
      {100, 3, 1'030, 1'000 + 2'000 + 30},
      // The per-byte product saturates, and so does the sum.
      {0, UINT64_MAX / 10 + 1, UINT64_MAX, UINT64_MAX},
      {0, (UINT64_MAX - 1'000) / 10, 1'000 + (UINT64_MAX - 1'000) / 10 * 10,
       1'000 + (UINT64_MAX - 1'000) / 10 * 10},
      {0, (UINT64_MAX - 1'000) / 10 + 1, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX / 20 + 1, 0, 1'000, UINT64_MAX},
      // 20 x code + base lands 15 below the top: 1 input byte fits, 2 saturate.
      {(UINT64_MAX - 1'000) / 20, 1, 1'010, UINT64_MAX - 5},
      {(UINT64_MAX - 1'000) / 20, 2, 1'020, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code_len) + " " + std::to_string(c.input_len));
    EXPECT_EQ(call_intrinsic_cost(s, c.input_len), c.call);
    EXPECT_EQ(deploy_intrinsic_cost(s, c.code_len, c.input_len), c.deploy);
  }
}

TEST(Gas, ChargeTakesExactlyTheCostOrEverything) {
  wasm::Store store;
  store.set_fuel(100);
  ASSERT_TRUE(charge_gas(store, 0).has_value());
  ASSERT_TRUE(charge_gas(store, 40).has_value());
  EXPECT_EQ(store.fuel(), 60u);
  // One more than the 60 left: the charge fails and also drains the store to 0, so the fuel has to
  // be set again before the next case.
  auto short_of = charge_gas(store, 61);
  ASSERT_FALSE(short_of.has_value());
  EXPECT_EQ(short_of.error(), SandboxError::out_of_gas("out of gas"));
  // The first half is the prefix for the error's kind, the second the message passed in.
  EXPECT_EQ(short_of.error().to_string(), "out of gas: out of gas");
  EXPECT_EQ(short_of.error().error_code(), -2);
  EXPECT_EQ(store.fuel(), 0u);
  store.set_fuel(60);
  ASSERT_TRUE(charge_gas(store, 60).has_value());  // equal to what is left: allowed, leaves 0
  EXPECT_EQ(store.fuel(), 0u);
}

TEST(Gas, SandboxErrorDisplayAndCodes) {
  EXPECT_EQ(SandboxError::revert("why").to_string(), "contract revert: why");
  EXPECT_EQ(SandboxError::revert("why").error_code(), -3);
  EXPECT_EQ(SandboxError::fault("fuel accounting failed: refused").to_string(),
            "vm fault: fuel accounting failed: refused");
  EXPECT_EQ(SandboxError::fault("x").error_code(), -1);
  // A SandboxError crosses the wasm engine inside a host error and is recovered by
  // sandbox_error_of, equal to the one put in.
  const wasm::RunError carried{SandboxError::fault("x").to_host_error()};
  ASSERT_NE(sandbox_error_of(carried), nullptr);
  EXPECT_EQ(*sandbox_error_of(carried), SandboxError::fault("x"));
  EXPECT_EQ(carried.to_string(), "vm fault: x");
  // A plain trap, or a host error carrying some other payload type, yields null, so callers must
  // check before dereferencing.
  EXPECT_EQ(sandbox_error_of(wasm::RunError{wasm::Trap::Unreachable}), nullptr);
  EXPECT_EQ(sandbox_error_of(wasm::RunError{wasm::HostError{std::string("other"), "other"}}),
            nullptr);
}

}  // namespace
}  // namespace orvane::vm
