#pragma once
// Helpers for the execution tests: modules written in the text format and compiled by the
// engine itself, instantiated in a fresh store with a linker the test fills in.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "wasm/engine.h"

namespace orvane::wasm::testing {

inline ModuleHandle compile_text(std::string_view wat) {
  auto compiled = compile(std::span(reinterpret_cast<const uint8_t*>(wat.data()), wat.size()));
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message);
  return compiled ? *compiled : nullptr;
}

// A store with one instance of a module.
struct Sandbox {
  Store store;
  Linker linker;
  Instance* instance = nullptr;

  // Instantiates with `fuel` available to the start function; false (with a test failure) if
  // compiling or instantiating fails.
  bool load(std::string_view wat, uint64_t fuel = 1'000'000) {
    ModuleHandle m = compile_text(wat);
    if (!m) return false;
    store.set_fuel(fuel);
    auto inst = linker.instantiate(store, m);
    EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().to_string());
    if (!inst) return false;
    instance = *inst;
    return true;
  }

  RunResult<std::vector<Value>> call(std::string_view name, std::vector<Value> args = {}) {
    FuncInstance* f = instance->get_func(name);
    EXPECT_NE(f, nullptr) << name;
    if (!f) return std::unexpected(RunError{std::string("missing export")});
    return store.call(f, args);
  }

  RunResult<std::vector<Value>> call_with_fuel(std::string_view name, uint64_t fuel) {
    store.set_fuel(fuel);
    return call(name);
  }

  uint32_t load_u32(uint32_t offset) {
    MemoryInstance* m = instance->get_memory("memory");
    uint8_t b[4] = {};
    EXPECT_TRUE(m && m->read(offset, b));
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
};

// Compiles and instantiates in a given store; the instantiation's own result.
inline RunResult<Instance*> instantiate_text(Store& store, std::string_view wat) {
  ModuleHandle m = compile_text(wat);
  if (!m) return std::unexpected(RunError{std::string("does not compile")});
  return Linker{}.instantiate(store, m);
}

inline HostFunction no_op_host() {
  return [](Caller&, std::span<const Value>, std::span<Value>) -> std::expected<void, HostError> {
    return {};
  };
}

}  // namespace orvane::wasm::testing
