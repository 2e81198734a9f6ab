#pragma once
// Helpers for the VM's tests: addresses, contracts written in the text format with every host
// function imported under a $name, data segments for raw bytes, and a harness that calls host
// functions one at a time through thin exported wrappers.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/records/address.h"
#include "fixtures/bytes.h"
#include "fixtures/values.h"
#include "vm/host_functions.h"
#include "vm/host_state.h"
#include "vm/memory_state.h"
#include "vm/sandbox.h"
#include "wasm/engine.h"

namespace orvane::vm::testing {

using fixtures::account;
using fixtures::contract_at;
using fixtures::payload_of;
using fixtures::raw;
using fixtures::text_bytes;
inline std::string to_text(const core::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The 22 imports, each under $<name>.
inline constexpr std::string_view kImports = R"(
  (import "env" "input_len" (func $input_len (result i32)))
  (import "env" "input_read" (func $input_read (param i32) (result i32)))
  (import "env" "return_write" (func $return_write (param i32 i32) (result i32)))
  (import "env" "scratch_len" (func $scratch_len (result i32)))
  (import "env" "scratch_read" (func $scratch_read (param i32) (result i32)))
  (import "env" "storage_read" (func $storage_read (param i32 i32) (result i32)))
  (import "env" "storage_write" (func $storage_write (param i32 i32 i32 i32) (result i32)))
  (import "env" "storage_delete" (func $storage_delete (param i32 i32) (result i32)))
  (import "env" "storage_has" (func $storage_has (param i32 i32) (result i32)))
  (import "env" "caller" (func $caller (param i32) (result i32)))
  (import "env" "contract_address" (func $contract_address (param i32) (result i32)))
  (import "env" "call_value" (func $call_value (param i32) (result i32)))
  (import "env" "block_height" (func $block_height (result i64)))
  (import "env" "block_timestamp" (func $block_timestamp (result i64)))
  (import "env" "block_hash" (func $block_hash (param i32) (result i32)))
  (import "env" "tx_hash" (func $tx_hash (param i32) (result i32)))
  (import "env" "gas_left" (func $gas_left (result i64)))
  (import "env" "emit_log" (func $emit_log (param i32 i32 i32 i32) (result i32)))
  (import "env" "balance" (func $balance (param i32 i32) (result i32)))
  (import "env" "transfer" (func $transfer (param i32 i32) (result i32)))
  (import "env" "call_contract" (func $call_contract (param i32 i32 i32 i32 i64) (result i32)))
  (import "env" "revert" (func $revert (param i32 i32)))
)";

// "(module <imports> <body>)" as code bytes.
inline core::Bytes contract(std::string_view body) {
  std::string text = "(module ";
  text += kImports;
  text += body;
  text += ")";
  return text_bytes(text);
}

// A data segment placing raw bytes at an offset of memory 0.
inline std::string data_at(std::uint32_t offset, core::ByteSpan bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "(data (i32.const " + std::to_string(offset) + ") \"";
  for (std::uint8_t b : bytes) {
    out += '\\';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "\")";
}

// One host function's wrapper: the name, its parameter and result types in text form.
struct HostSignature {
  std::string_view name;
  std::vector<std::string_view> params;
  std::string_view result;  // empty: none
};

inline const std::vector<HostSignature>& host_signatures() {
  static const std::vector<HostSignature> rows = {
      {"input_len", {}, "i32"},
      {"input_read", {"i32"}, "i32"},
      {"return_write", {"i32", "i32"}, "i32"},
      {"scratch_len", {}, "i32"},
      {"scratch_read", {"i32"}, "i32"},
      {"storage_read", {"i32", "i32"}, "i32"},
      {"storage_write", {"i32", "i32", "i32", "i32"}, "i32"},
      {"storage_delete", {"i32", "i32"}, "i32"},
      {"storage_has", {"i32", "i32"}, "i32"},
      {"caller", {"i32"}, "i32"},
      {"contract_address", {"i32"}, "i32"},
      {"call_value", {"i32"}, "i32"},
      {"block_height", {}, "i64"},
      {"block_timestamp", {}, "i64"},
      {"block_hash", {"i32"}, "i32"},
      {"tx_hash", {"i32"}, "i32"},
      {"gas_left", {}, "i64"},
      {"emit_log", {"i32", "i32", "i32", "i32"}, "i32"},
      {"balance", {"i32", "i32"}, "i32"},
      {"transfer", {"i32", "i32"}, "i32"},
      {"call_contract", {"i32", "i32", "i32", "i32", "i64"}, "i32"},
      {"revert", {"i32", "i32"}, ""},
  };
  return rows;
}

// Exports "h_<name>" for every host function: the parameters passed straight on. A wrapper
// with n parameters costs n + 1 fuel (n local.get, one call) before the host function charges.
inline std::string host_wrappers() {
  std::string out;
  for (const HostSignature& s : host_signatures()) {
    out += "(func (export \"h_" + std::string(s.name) + "\")";
    for (auto p : s.params) out += " (param " + std::string(p) + ")";
    if (!s.result.empty()) out += " (result " + std::string(s.result) + ")";
    out += " (call $" + std::string(s.name);
    for (size_t i = 0; i < s.params.size(); ++i) out += " (local.get " + std::to_string(i) + ")";
    out += "))\n";
  }
  return out;
}

// A store holding one instance of a module with the host wrappers, over a MemoryState.
struct HostHarness {
  MemoryState state;
  HostState host;
  wasm::Store store;
  wasm::Instance* instance = nullptr;
  static constexpr std::uint64_t kFuel = 10'000'000;  // enough for the largest storage write

  // `body` adds to the module; by default one page of exported memory.
  explicit HostHarness(std::string_view body = R"((memory (export "memory") 1))",
                       const core::Address& self = contract_at(0xC1),
                       const core::Address& caller = account(0xA1))
      : host(new_host_state(state, self, caller, kFuel)), store(std::any(&host)) {
    host.sandbox = new_vm().sandbox;
    auto module = wasm::compile(contract(std::string(body) + host_wrappers()));
    EXPECT_TRUE(module.has_value()) << (module ? "" : module.error().message);
    if (!module) return;
    wasm::Linker linker;
    EXPECT_TRUE(register_host_functions(linker).has_value());
    store.set_limits(host.limits);
    store.set_fuel(kFuel);
    auto inst = linker.instantiate(store, *module);
    EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().to_string());
    if (inst) instance = *inst;
  }

  // Calls h_<name>; the fuel is reset to kFuel first.
  wasm::RunResult<std::vector<wasm::Value>> call(std::string_view name,
                                                 std::vector<wasm::Value> args = {}) {
    store.set_fuel(kFuel);
    wasm::FuncInstance* f = instance ? instance->get_func("h_" + std::string(name)) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    if (!f) return std::unexpected(wasm::RunError{std::string("missing wrapper")});
    return store.call(f, args);
  }
  std::int32_t call_i32(std::string_view name, std::vector<wasm::Value> args = {}) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().to_string());
    return r && !r->empty() ? (*r)[0].as_i32() : INT32_MIN;
  }
  // The display text of the SandboxError that ended the call ("" when it did not end with one).
  std::string failure(std::string_view name, std::vector<wasm::Value> args = {}) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " should have failed";
    if (r) return "";
    return r.error().to_string();
  }
  // Fuel the last call took in all, wrapper included.
  std::uint64_t fuel_used() const { return kFuel - store.fuel(); }

  wasm::MemoryInstance& memory() { return *instance->get_memory("memory"); }
  void poke(std::uint32_t offset, core::ByteSpan bytes) {
    ASSERT_TRUE(memory().write(offset, bytes));
  }
  core::Bytes peek(std::uint32_t offset, std::size_t n) {
    core::Bytes out(n);
    EXPECT_TRUE(memory().read(offset, out));
    return out;
  }
};

inline wasm::Value i32(std::int32_t v) { return wasm::Value::i32(v); }
inline wasm::Value i64(std::int64_t v) { return wasm::Value::i64(v); }

}  // namespace orvane::vm::testing
