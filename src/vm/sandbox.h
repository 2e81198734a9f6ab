// The VM's front: the engine and its settings, the module cache, and the entry points through
// which the node validates, deploys and calls contracts.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "vm/gas.h"
#include "vm/outcome.h"
#include "vm/state_access.h"
#include "wasm/engine.h"

namespace orvane::vm {

// The engine settings contracts run under. Our engine implements exactly this feature set, with
// fuel metering always on and its WebAssembly stack budget fixed at max_wasm_stack_bytes; no
// on-disk cache of compiled code exists.
struct EngineSettings {
  bool fuel_metering = true;
  bool threads = false;
  bool simd = false;
  bool relaxed_simd = false;
  bool memory64 = false;
  bool reference_types = true;
  bool bulk_memory = true;
  bool multi_value = true;
  std::uint64_t max_wasm_stack_bytes = 524'288;
};

struct Engine {
  EngineSettings settings;
};

Engine build_engine();

// Bytes of compiled modules the cache keeps unless told otherwise: room for the contracts a
// node runs often, while code that RPC callers submit for validation cannot grow it further.
inline constexpr std::size_t kDefaultModuleCacheBytes = std::size_t{256} << 20;

// Engine and module cache, shared by every copy of a ContractVm. Safe to use from several
// threads; the lock is held only for a lookup or an insert, never while compiling. The cache
// holds at most `cache_bytes` of compiled modules (by wasm::compiled_size) and lets the least
// recently used go first. Only speed depends on it: an evicted module is compiled again.
class Sandbox {
 public:
  explicit Sandbox(Engine engine, std::size_t cache_bytes = kDefaultModuleCacheBytes)
      : engine_(engine), cache_limit_(cache_bytes) {}

  const Engine& engine() const { return engine_; }

  // The compiled module of `code` (binary, or text when it lacks the binary magic), compiled
  // once per digest while it stays cached; when two threads race, the later insert wins. A
  // module larger than the whole cache is compiled and returned but not kept.
  // Failure: "invalid wasm module: {}" with the engine's message; nothing is cached.
  std::expected<wasm::ModuleHandle, std::string> compile_cached(core::ByteSpan code);

  std::size_t cached_modules() const;
  std::size_t cached_bytes() const;

 private:
  struct Entry {
    core::Hash key;
    wasm::ModuleHandle module;
    std::size_t bytes = 0;
  };

  Engine engine_;
  std::size_t cache_limit_;
  mutable std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::map<core::Hash, std::list<Entry>::iterator> modules_;  // key: SHA-256 of the code
  std::size_t cached_bytes_ = 0;
};

struct ContractVm {
  std::shared_ptr<Sandbox> sandbox;
  GasSchedule schedule;
};

// A fresh engine, an empty cache and the default schedule.
ContractVm new_vm();

// Compiles (and caches) the code; fails only with "invalid wasm module: {}".
std::expected<void, std::string> validate_module(const ContractVm& vm, core::ByteSpan code);

// Runs the export "call"; intrinsic cost base_cost + input length x input_byte_cost.
ExecutionOutcome call_contract_entry(const ContractVm& vm, core::ByteSpan code, const CallContext& context,
                                     ContractStateAccess& state);

// Runs the export "deploy"; intrinsic cost base_cost + 20 x code length + input length x
// input_byte_cost.
ExecutionOutcome deploy_contract_entry(const ContractVm& vm, core::ByteSpan code, const CallContext& context,
                                       ContractStateAccess& state);

}  // namespace orvane::vm
