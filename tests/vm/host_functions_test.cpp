// Each host function called on its own through a thin wrapper, so arguments, results, memory and
// fuel can be set and read directly. A wrapper with n parameters costs n + 1 fuel itself.

#include <gtest/gtest.h>

#include "vm/vm_fixture.h"

namespace orvane::vm::testing {
namespace {

core::Bytes filled(std::size_t n, std::uint8_t b) { return core::Bytes(n, b); }

struct CostCase {
  std::string_view name;
  std::vector<std::int32_t> args;  // the i64 gas of call_contract is always 0
  std::uint64_t host_cost;
};

// Every host function's charge on a successful call, at the schedule's defaults. The memory
// holds a valid address at 100 and a 16-byte amount of 0 at 200; storage is empty.
TEST(HostFunctions, EachChargesItsScheduledCost) {
  const CostCase cases[] = {
      {"input_len", {}, 20},
      {"input_read", {0}, 20},
      {"return_write", {0, 10}, 10 * 5 + 20},
      {"scratch_len", {}, 20},
      {"scratch_read", {0}, 20},
      {"storage_read", {0, 4}, 100},  // nothing there: no bytes returned
      {"storage_write",
       {0, 4, 8, 4},
       10'000 + 8 * 10 + 8 * 100},  // a new key: 8 bytes copied and grown
      {"storage_delete", {0, 4}, 10'000},
      {"storage_has", {0, 4}, 100},
      {"caller", {0}, 20},
      {"contract_address", {0}, 20},
      {"call_value", {0}, 20},
      {"block_height", {}, 20},
      {"block_timestamp", {}, 20},
      {"block_hash", {0}, 20},
      {"tx_hash", {0}, 20},
      {"gas_left", {}, 20},
      {"emit_log", {0, 4, 8, 4}, 200 + 8 * 8},
      {"balance", {100, 300}, 100},
      {"transfer", {100, 200}, 2'000},
      {"call_contract", {100, 0, 0, -1}, 5'000},  // no code at the target: -4, nothing else paid
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    HostHarness h;
    h.poke(100, account(0xB0).bytes);
    std::vector<wasm::Value> args;
    for (std::int32_t a : c.args) args.push_back(i32(a));
    if (c.name == "call_contract") args.push_back(i64(0));
    auto r = h.call(c.name, args);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(h.fuel_used(), args.size() + 1 + c.host_cost);
  }
}

TEST(HostFunctions, RevertChargesNothing) {
  HostHarness h;
  EXPECT_EQ(h.failure("revert", {i32(0), i32(0)}), "contract revert: ");
  EXPECT_EQ(h.fuel_used(), 3u);
}

TEST(HostFunctions, InputIsCopiedWhole) {
  HostHarness h;
  h.host.input = text_bytes("hello input");
  EXPECT_EQ(h.call_i32("input_len"), 11);
  EXPECT_EQ(h.call_i32("input_read", {i32(40)}), 11);
  EXPECT_EQ(to_text(h.peek(40, 11)), "hello input");
  // Each copy pays 1 per byte besides the call, however often the input is read.
  EXPECT_EQ(h.fuel_used(), 2u + 20 + 11);
  h.host.input = core::Bytes(32'768, 1);
  EXPECT_EQ(h.call_i32("input_read", {i32(0)}), 32'768);
  EXPECT_EQ(h.fuel_used(), 2u + 20 + 32'768);
  h.host.input = text_bytes("hello input");
  // No length argument: a destination too close to the end of memory faults.
  EXPECT_EQ(h.failure("input_read", {i32(65'536 - 10)}), "vm fault: memory write out of bounds");
  EXPECT_EQ(h.call_i32("input_read", {i32(65'536 - 11)}), 11);
}

TEST(HostFunctions, ReturnWriteReplacesEarlierData) {
  HostHarness h;
  h.poke(0, text_bytes("first second"));
  EXPECT_EQ(h.call_i32("return_write", {i32(0), i32(5)}), 0);
  EXPECT_EQ(to_text(h.host.return_data), "first");
  EXPECT_EQ(h.call_i32("return_write", {i32(6), i32(6)}), 0);
  EXPECT_EQ(to_text(h.host.return_data), "second");
  EXPECT_EQ(h.call_i32("return_write", {i32(0), i32(0)}), 0);
  EXPECT_TRUE(h.host.return_data.empty());
  h.poke(0, filled(65'536, 7));
  EXPECT_EQ(h.call_i32("return_write", {i32(0), i32(65'536)}), 0);
  EXPECT_EQ(h.host.return_data.size(), 65'536u);
}

// Priced before the length is checked: a negative length pays only the call, a length past the
// limit pays its full per-byte price and then faults, or runs out of gas when unaffordable.
TEST(HostFunctions, ReturnWriteIsPricedBeforeItsLimitIsChecked) {
  HostHarness h;
  EXPECT_EQ(h.failure("return_write", {i32(0), i32(-1)}), "vm fault: negative pointer or length");
  EXPECT_EQ(h.fuel_used(), 3u + 20);
  EXPECT_EQ(h.failure("return_write", {i32(0), i32(65'537)}),
            "vm fault: blob too large: 65537 > 65536");
  EXPECT_EQ(h.fuel_used(), 3u + 65'537 * 5 + 20);
  EXPECT_EQ(h.failure("return_write", {i32(0), i32(2'000'000)}), "out of gas: out of gas");
  EXPECT_EQ(h.store.fuel(), 0u);
}

TEST(HostFunctions, StorageReadFillsOrEmptiesScratch) {
  HostHarness h;
  h.state.put_text(h.host.contract, "key1", "value-one");
  h.state.put_text(contract_at(0xEE), "miss", "another contract's");
  h.poke(0, text_bytes("key1miss"));
  EXPECT_EQ(h.call_i32("storage_read", {i32(0), i32(4)}), 9);
  EXPECT_EQ(h.call_i32("scratch_len"), 9);
  // A missing key empties the scratch filled by the earlier read; storage is the running
  // contract's own only.
  EXPECT_EQ(h.call_i32("storage_read", {i32(4), i32(4)}), -1);
  EXPECT_EQ(h.call_i32("scratch_len"), 0);
  EXPECT_EQ(h.call_i32("storage_read", {i32(0), i32(4)}), 9);
  EXPECT_EQ(h.call_i32("scratch_read", {i32(100)}), 9);
  EXPECT_EQ(to_text(h.peek(100, 9)), "value-one");
  EXPECT_EQ(h.call_i32("scratch_len"), 0);
  EXPECT_EQ(h.call_i32("scratch_read", {i32(100)}), 0);
}

TEST(HostFunctions, StorageWriteDeleteHas) {
  HostHarness h;
  h.poke(0, text_bytes("kv"));
  EXPECT_EQ(h.call_i32("storage_has", {i32(0), i32(1)}), 0);
  EXPECT_EQ(h.call_i32("storage_write", {i32(0), i32(1), i32(1), i32(1)}), 0);
  EXPECT_EQ(h.state.text_at(h.host.contract, "k"), "v");
  EXPECT_EQ(h.call_i32("storage_has", {i32(0), i32(1)}), 1);
  EXPECT_EQ(h.call_i32("storage_delete", {i32(0), i32(1)}), 0);
  EXPECT_EQ(h.call_i32("storage_has", {i32(0), i32(1)}), 0);
  EXPECT_EQ(h.call_i32("storage_delete", {i32(0), i32(1)}), 0);  // absent: still 0
  // An empty key and an empty value are ordinary.
  EXPECT_EQ(h.call_i32("storage_write", {i32(0), i32(0), i32(0), i32(0)}), 0);
  EXPECT_EQ(h.state.text_at(h.host.contract, ""), "");
}

TEST(HostFunctions, StorageSizeLimits) {
  HostHarness h;
  // The largest key and value are allowed.
  EXPECT_EQ(h.call_i32("storage_write", {i32(0), i32(1'024), i32(0), i32(32'768)}), 0);
  EXPECT_EQ(h.state.storage.size(), 1u);
  EXPECT_EQ(h.failure("storage_write", {i32(0), i32(1'025), i32(0), i32(1)}),
            "vm fault: blob too large: 1025 > 1024");
  EXPECT_EQ(h.failure("storage_write", {i32(0), i32(1), i32(0), i32(32'769)}),
            "vm fault: blob too large: 32769 > 32768");
  for (std::string_view name : {"storage_read", "storage_delete", "storage_has"})
    EXPECT_EQ(h.failure(name, {i32(0), i32(1'025)}), "vm fault: blob too large: 1025 > 1024")
        << name;
}

// A write pays its base, 10 for each byte of its key and of the larger of the value it writes and
// the one it replaces (the journal keeps a copy of that), and 100 more for each byte it adds to
// storage: all of a new key and its value, or what a longer value adds.
TEST(HostFunctions, StorageWritesArePricedBySizeAndGrowth) {
  struct Case {
    const char* name;
    std::int32_t key_len;
    std::int32_t value_len;
    std::optional<std::size_t> old_len;  // none: the key is new
    std::uint64_t cost;
  };
  const Case cases[] = {
      {"empty key and value, new", 0, 0, std::nullopt, 10'000},
      {"small, new", 1, 1, std::nullopt, 10'000 + 2 * 10 + 2 * 100},
      {"largest, new", 1'024, 32'768, std::nullopt, 10'000 + 33'792 * 10 + 33'792 * 100},
      {"small over the same length", 1, 1, 1, 10'000 + 2 * 10},
      {"largest over the same length", 1'024, 32'768, 32'768, 10'000 + 33'792 * 10},
      {"longer value", 1, 100, 10, 10'000 + 101 * 10 + 90 * 100},
      {"shorter value: the old one is copied", 1, 10, 100, 10'000 + 101 * 10},
      {"empty over the largest", 1, 0, 32'768, 10'000 + 32'769 * 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    const core::Bytes key(static_cast<std::size_t>(c.key_len), 0);
    if (c.old_len) h.state.storage[{h.host.contract, key}] = core::Bytes(*c.old_len, 9);
    EXPECT_EQ(h.call_i32("storage_write", {i32(0), i32(c.key_len), i32(2'048), i32(c.value_len)}),
              0);
    EXPECT_EQ(h.fuel_used(), 5 + c.cost);
    EXPECT_EQ(h.state.storage.at({h.host.contract, key}).size(),
              static_cast<std::size_t>(c.value_len));
  }
  // What the table shows, said outright: growing costs more than replacing, large more than small.
  EXPECT_GT(cases[1].cost, cases[3].cost);
  EXPECT_GT(cases[2].cost, cases[4].cost);
  EXPECT_GT(cases[2].cost, cases[1].cost);
  EXPECT_GT(cases[4].cost, cases[3].cost);
}

// A value read back pays 1 per byte besides the base; a missing key only the base.
TEST(HostFunctions, StorageReadPaysForTheBytesItReturns) {
  HostHarness h;
  h.poke(0, text_bytes("key1"));
  h.state.put_text(h.host.contract, "key1", "nine byte");
  EXPECT_EQ(h.call_i32("storage_read", {i32(0), i32(4)}), 9);
  EXPECT_EQ(h.fuel_used(), 3u + 100 + 9);
  h.state.storage[{h.host.contract, text_bytes("key1")}] = core::Bytes(32'768, 1);
  EXPECT_EQ(h.call_i32("storage_read", {i32(0), i32(4)}), 32'768);
  EXPECT_EQ(h.fuel_used(), 3u + 100 + 32'768);
  EXPECT_EQ(h.call_i32("storage_read", {i32(0), i32(3)}), -1);
  EXPECT_EQ(h.fuel_used(), 3u + 100);
  // Short of gas for the bytes: the run ends and scratch keeps what it held.
  h.poke(0, text_bytes("key1"));
  h.host.scratch = text_bytes("earlier");
  wasm::FuncInstance* f = h.instance->get_func("h_storage_read");
  h.store.set_fuel(3 + 100 + 32'767);
  auto r = h.store.call(f, std::vector<wasm::Value>{i32(0), i32(4)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "out of gas: out of gas");
  EXPECT_EQ(to_text(h.host.scratch), "earlier");
}

TEST(HostFunctions, ContextValuesCrossAsRawBytes) {
  HostHarness h;
  h.host.value = core::Amount{(core::u128{0x0102030405060708ULL} << 64) | 0x1112131415161718ULL};
  h.host.block_hash.bytes.fill(0x5A);
  h.host.tx_hash.bytes.fill(0x7B);
  h.host.block_height = 0x8000'0000'0000'0005ULL;
  h.host.block_timestamp = 1'700'000'000;

  EXPECT_EQ(h.call_i32("caller", {i32(0)}), 42);
  EXPECT_EQ(h.peek(0, 42), raw(account(0xA1)));
  EXPECT_EQ(h.call_i32("contract_address", {i32(0)}), 42);
  EXPECT_EQ(h.peek(0, 42), raw(contract_at(0xC1)));
  EXPECT_EQ(h.call_i32("call_value", {i32(0)}), 16);
  EXPECT_EQ(h.peek(0, 16), (core::Bytes{0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x08, 0x07,
                                        0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(h.call_i32("block_hash", {i32(0)}), 32);
  EXPECT_EQ(h.peek(0, 32), filled(32, 0x5A));
  EXPECT_EQ(h.call_i32("tx_hash", {i32(0)}), 32);
  EXPECT_EQ(h.peek(0, 32), filled(32, 0x7B));

  auto height = h.call("block_height");
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(static_cast<std::uint64_t>((*height)[0].as_i64()), 0x8000'0000'0000'0005ULL);
  auto time = h.call("block_timestamp");
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ((*time)[0].as_i64(), 1'700'000'000);
  // Past the end by one byte.
  EXPECT_EQ(h.failure("caller", {i32(65'536 - 41)}), "vm fault: memory write out of bounds");
  EXPECT_EQ(h.failure("tx_hash", {i32(-1)}), "vm fault: negative pointer");
}

TEST(HostFunctions, GasLeftReportsFuelAfterItsOwnCharge) {
  HostHarness h;
  auto r = h.call("gas_left");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].as_i64(), static_cast<std::int64_t>(HostHarness::kFuel - 1 - 20));
  EXPECT_EQ(h.store.fuel(), HostHarness::kFuel - 1 - 20);
}

TEST(HostFunctions, EmitLogRecordsContractTopicDataAndHeight) {
  HostHarness h;
  h.host.block_height = 77;
  h.poke(0, text_bytes("topicdata"));
  EXPECT_EQ(h.call_i32("emit_log", {i32(0), i32(5), i32(5), i32(4)}), 0);
  EXPECT_EQ(h.call_i32("emit_log", {i32(0), i32(0), i32(5), i32(4)}), 0);
  ASSERT_EQ(h.host.logs.size(), 2u);
  EXPECT_EQ(h.host.logs[0],
            (core::ContractLog{contract_at(0xC1), {text_bytes("topic")}, text_bytes("data"), 77}));
  EXPECT_TRUE(h.host.logs[1].topics.empty());  // an empty topic gives no topic at all
  EXPECT_EQ(h.call_i32("emit_log", {i32(0), i32(32), i32(0), i32(16'384)}), 0);
  EXPECT_EQ(h.failure("emit_log", {i32(0), i32(33), i32(0), i32(0)}),
            "vm fault: blob too large: 33 > 32");
  EXPECT_EQ(h.failure("emit_log", {i32(0), i32(0), i32(0), i32(16'385)}),
            "vm fault: blob too large: 16385 > 16384");
  EXPECT_EQ(h.host.logs.size(), 3u);
}

// A log pays its base and 8 for each byte of its topic and data.
TEST(HostFunctions, LogsArePricedByTheirBytes) {
  struct Case {
    std::int32_t topic_len, data_len;
  };
  const Case cases[] = {{0, 0}, {0, 1}, {1, 0}, {32, 0}, {5, 4}, {0, 16'384}, {32, 16'384}};
  std::uint64_t one_byte = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.topic_len) + " " + std::to_string(c.data_len));
    HostHarness h;
    EXPECT_EQ(h.call_i32("emit_log", {i32(0), i32(c.topic_len), i32(100), i32(c.data_len)}), 0);
    const std::uint64_t cost = h.fuel_used() - 5;
    EXPECT_EQ(cost, 200u + 8 * static_cast<std::uint64_t>(c.topic_len + c.data_len));
    if (c.topic_len + c.data_len == 1) one_byte = cost;
  }
  HostHarness h;
  EXPECT_EQ(h.call_i32("emit_log", {i32(0), i32(0), i32(100), i32(16'384)}), 0);
  EXPECT_GT(h.fuel_used() - 5, one_byte);
  // Short of gas for the bytes: the run ends and no log is kept.
  wasm::FuncInstance* f = h.instance->get_func("h_emit_log");
  h.store.set_fuel(5 + 200 + 8 * 16'384 - 1);
  auto r = h.store.call(f, std::vector<wasm::Value>{i32(0), i32(0), i32(100), i32(16'384)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "out of gas: out of gas");
  EXPECT_EQ(h.host.logs.size(), 1u);
}

// The logs of a transaction's runs are capped in count and in bytes; the log past either cap
// fails the run and is not kept. The tally starts where the case puts it.
TEST(HostFunctions, LogsPastTheRunCapsFailTheRun) {
  struct Case {
    const char* name;
    LogTally before;
    std::int32_t topic_len, data_len;
    std::string failure;  // empty: the log is kept
  };
  const Case cases[] = {
      {"the last log the count allows", {kMaxRunLogs - 1, 0}, 0, 0, ""},
      {"one log past the count", {kMaxRunLogs, 0}, 0, 0, "vm fault: log count limit exceeded"},
      {"data up to the byte cap", {0, kMaxRunLogBytes - 16'384 - 32}, 32, 16'384, ""},
      {"one byte past it",
       {0, kMaxRunLogBytes - 16'384 - 31},
       32,
       16'384,
       "vm fault: log data limit exceeded"},
      {"a topic byte past it", {0, kMaxRunLogBytes}, 1, 0, "vm fault: log data limit exceeded"},
      {"an empty log at the byte cap", {0, kMaxRunLogBytes}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHarness h;
    *h.host.log_tally = c.before;
    const std::vector<wasm::Value> args = {i32(0), i32(c.topic_len), i32(100), i32(c.data_len)};
    if (c.failure.empty()) {
      EXPECT_EQ(h.call_i32("emit_log", args), 0);
      EXPECT_EQ(h.host.logs.size(), 1u);
      EXPECT_EQ(h.host.log_tally->logs, c.before.logs + 1);
      EXPECT_EQ(h.host.log_tally->bytes,
                c.before.bytes + static_cast<std::uint64_t>(c.topic_len + c.data_len));
    } else {
      EXPECT_EQ(h.failure("emit_log", args), c.failure);
      EXPECT_TRUE(h.host.logs.empty());
    }
  }
  // From an empty tally: 64 of the largest data fill the byte cap exactly, the 65th is refused.
  HostHarness h;
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(h.call_i32("emit_log", {i32(0), i32(0), i32(0), i32(16'384)}), 0) << i;
  EXPECT_EQ(h.failure("emit_log", {i32(0), i32(0), i32(0), i32(16'384)}),
            "vm fault: log data limit exceeded");
  EXPECT_EQ(h.host.logs.size(), 64u);
}

TEST(HostFunctions, BalanceWritesSixteenBytesLittleEndian) {
  HostHarness h;
  h.state.balances[account(0xB0)] = (core::u128{1} << 64) + 0x0201;
  h.poke(0, account(0xB0).bytes);
  EXPECT_EQ(h.call_i32("balance", {i32(0), i32(100)}), 0);
  EXPECT_EQ(h.peek(100, 16),
            (core::Bytes{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}));

  // An address is refused however often it comes and whatever valid one came just before: one
  // byte off in the checksum or in the payload of an address already read.
  for (std::size_t flipped : {41, 41, 5}) {
    SCOPED_TRACE(flipped);
    core::Address broken = account(0xB0);
    broken.bytes[flipped] ^= 1;
    h.poke(0, broken.bytes);
    EXPECT_EQ(h.failure("balance", {i32(0), i32(100)}),
              "vm fault: bad address: Invalid address: Checksum verification failed");
    h.poke(0, account(0xB0).bytes);
    EXPECT_EQ(h.call_i32("balance", {i32(0), i32(100)}), 0);
  }
  EXPECT_EQ(h.failure("balance", {i32(65'536 - 41), i32(100)}),
            "vm fault: memory read out of bounds");
}

TEST(HostFunctions, TransferPaysFromTheRunningContract) {
  HostHarness h;
  h.state.balances[h.host.contract] = 500;
  h.poke(0, account(0xB0).bytes);
  const core::Bytes amount = {0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 300
  h.poke(64, amount);
  EXPECT_EQ(h.call_i32("transfer", {i32(0), i32(64)}), 0);
  EXPECT_EQ(h.state.balances[h.host.contract], 200u);
  EXPECT_EQ(h.state.balances[account(0xB0)], 300u);
  // Refused: 1, nothing moves, the run goes on.
  EXPECT_EQ(h.call_i32("transfer", {i32(0), i32(64)}), 1);
  EXPECT_EQ(h.state.balances[h.host.contract], 200u);
  EXPECT_EQ(h.fuel_used(), 3u + 2'000);
  EXPECT_EQ(h.failure("transfer", {i32(0), i32(65'536 - 15)}),
            "vm fault: memory read out of bounds");
}

TEST(HostFunctions, RevertMessageIsDecodedLossily) {
  HostHarness h;
  h.poke(0, text_bytes("no funds"));
  EXPECT_EQ(h.failure("revert", {i32(0), i32(8)}), "contract revert: no funds");
  // Bad pointer or length, or a message past its limit: an empty message, never a fault.
  EXPECT_EQ(h.failure("revert", {i32(0), i32(-5)}), "contract revert: ");
  EXPECT_EQ(h.failure("revert", {i32(-1), i32(2)}), "contract revert: ");
  EXPECT_EQ(h.failure("revert", {i32(65'530), i32(10)}), "contract revert: ");
  EXPECT_EQ(h.failure("revert", {i32(0), i32(16'385)}), "contract revert: ");
  // Each invalid sequence becomes U+FFFD: a stray continuation byte, a lead cut short by an
  // ASCII byte, and a sequence cut off by the end of the message.
  h.poke(100, core::Bytes{'a', 0x80, 'b', 0xE2, 0x82, 'c', 0xF0, 0x9F, 0x98});
  EXPECT_EQ(h.failure("revert", {i32(100), i32(9)}),
            "contract revert: a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  h.poke(100, text_bytes("\xE2\x82\xAC ok"));
  EXPECT_EQ(h.failure("revert", {i32(100), i32(6)}), "contract revert: \xE2\x82\xAC ok");
}

// The guest memory routines' refusals, reached through storage_read and storage_write.
TEST(HostFunctions, GuestReadsAreBoundsChecked) {
  HostHarness h;
  EXPECT_EQ(h.failure("storage_read", {i32(-1), i32(1)}), "vm fault: negative pointer or length");
  EXPECT_EQ(h.failure("storage_read", {i32(0), i32(-1)}), "vm fault: negative pointer or length");
  EXPECT_EQ(h.failure("storage_read", {i32(65'536 - 3), i32(4)}),
            "vm fault: memory read out of bounds");
  EXPECT_EQ(h.failure("storage_read", {i32(0x7FFF'FFFF), i32(1'024)}),
            "vm fault: memory read out of bounds");
  EXPECT_EQ(h.call_i32("storage_read", {i32(65'536 - 4), i32(4)}), -1);
  EXPECT_EQ(h.call_i32("storage_read", {i32(65'536), i32(0)}), -1);
  EXPECT_EQ(h.failure("storage_write", {i32(0), i32(1), i32(65'536), i32(1)}),
            "vm fault: memory read out of bounds");
}

TEST(HostFunctions, ShortOfGasEndsTheRunWithNoFuelLeft) {
  HostHarness h;
  wasm::FuncInstance* f = h.instance->get_func("h_storage_write");
  // Short of the base, and short of the size part after the base: nothing is written either way.
  for (std::uint64_t fuel : {5u + 9'999, 5u + 10'000 + 2 * 110 - 1}) {
    SCOPED_TRACE(fuel);
    h.store.set_fuel(fuel);
    auto r = h.store.call(f, std::vector<wasm::Value>{i32(0), i32(1), i32(0), i32(1)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "out of gas: out of gas");
    EXPECT_EQ(h.store.fuel(), 0u);
    EXPECT_TRUE(h.state.storage.empty());
  }
  // Exactly enough succeeds and leaves nothing.
  h.store.set_fuel(5 + 10'000 + 2 * 110);
  ASSERT_TRUE(
      h.store.call(f, std::vector<wasm::Value>{i32(0), i32(1), i32(0), i32(1)}).has_value());
  EXPECT_EQ(h.store.fuel(), 0u);
}

// Without an exported memory only the functions that never touch it work; the others fault
// before charging anything.
TEST(HostFunctions, ModuleWithoutMemory) {
  HostHarness h("");
  for (std::string_view name :
       {"input_len", "scratch_len", "block_height", "block_timestamp", "gas_left"})
    EXPECT_TRUE(h.call(name).has_value()) << name;
  for (const HostSignature& s : host_signatures()) {
    if (s.params.empty()) continue;
    std::vector<wasm::Value> args;
    for (auto p : s.params) args.push_back(p == "i64" ? i64(0) : i32(0));
    EXPECT_EQ(h.failure(s.name, args), "vm fault: contract exports no `memory`") << s.name;
    EXPECT_EQ(h.fuel_used(), s.params.size() + 1) << s.name;
  }
}

// A memory exported under another name, or something else exported as "memory", is no memory.
TEST(HostFunctions, OnlyAMemoryNamedMemoryCounts) {
  HostHarness other_name(R"((memory (export "mem") 1))");
  EXPECT_EQ(other_name.failure("caller", {i32(0)}), "vm fault: contract exports no `memory`");
  HostHarness not_memory(R"((global (export "memory") i32 (i32.const 0)) (memory 1))");
  EXPECT_EQ(not_memory.failure("caller", {i32(0)}), "vm fault: contract exports no `memory`");
}

// Registration is in a fixed order and stops at the linker's first refusal.
TEST(HostFunctions, RegistrationStopsAtTheFirstRefusal) {
  wasm::Linker linker;
  ASSERT_TRUE(linker.define_host("env", "storage_read", wasm::FuncType{}, nullptr).has_value());
  auto r = register_host_functions(linker);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "import `env::storage_read` defined twice");
  auto link = [&](std::string_view import) {
    wasm::Store store;
    auto m = wasm::compile(text_bytes("(module (import \"env\" \"" + std::string(import) +
                                      "\" (func (param i32) (result i32))))"));
    EXPECT_TRUE(m.has_value());
    return linker.instantiate(store, *m);
  };
  EXPECT_TRUE(link("scratch_read").has_value());  // registered before the refusal
  auto later = link("caller");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().to_string(), "unknown import: `env::caller` has not been defined");
}

}  // namespace
}  // namespace orvane::vm::testing
