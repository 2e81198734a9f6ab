// The VM's front: the engine and its settings, the module cache, and the entry points through
// which the node validates, deploys and calls contracts.
#pragma once

#include <cstdint>
#include <expected>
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

// Engine and module cache, shared by every copy of a ContractVm. Safe to use from several
// threads; the lock is held only for a lookup or an insert, never while compiling.
class Sandbox {
 public:
  explicit Sandbox(Engine engine) : engine_(engine) {}

  const Engine& engine() const { return engine_; }

  // The compiled module of `code` (binary, or text when it lacks the binary magic), compiled at
  // most once per digest unless two threads race, in which case the later insert wins.
  // Failure: "invalid wasm module: {}" with the engine's message; nothing is cached.
  std::expected<wasm::ModuleHandle, std::string> compile_cached(core::ByteSpan code);

  std::size_t cached_modules() const;

 private:
  Engine engine_;
  mutable std::mutex mutex_;
  std::map<core::Hash, wasm::ModuleHandle> modules_;  // key: SHA-256 of the code; never evicted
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
