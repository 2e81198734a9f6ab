// The VM's front: the engine, the module cache, and the entry points through which the node
// validates, deploys and calls contracts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/thread_annotations.h"
#include "vm/gas.h"
#include "vm/outcome.h"
#include "vm/sandbox_error.h"
#include "vm/state_access.h"
#include "wasm/engine.h"

namespace orvane::vm {

// The engine contracts run under. Our engine implements one feature set and has no switches:
// fuel metering always on; threads, SIMD, relaxed SIMD and 64-bit memories off; reference types,
// bulk memory and multi-value on; the WebAssembly stack budget fixed at wasm::kMaxStackBytes
// (512 KiB); no on-disk cache of compiled code. What an engine holds is the host linker with the
// 22 host functions, built once and shared by every run and nested call of its sandbox (the host
// functions keep no state of their own; each run's state is its store's data).
struct Engine {
  wasm::Linker host_linker;
};

// The process ends with a fatal error when a host function cannot be defined.
Engine build_engine();

// Bytes of compiled modules the cache keeps unless told otherwise: room for the contracts a
// node runs often, while code that RPC callers submit for validation cannot grow it further.
inline constexpr std::size_t kDefaultModuleCacheBytes = std::size_t{256} << 20;

// Engine and module cache, shared by every copy of a ContractVm. Safe to use from several
// threads; the lock is held only for a lookup or an insert, never while compiling. The cache
// holds at most `cache_bytes` of compiled modules and their code (by wasm::compiled_size plus
// the code's length) and lets the least recently used go first. Only speed depends on it: an
// evicted module is compiled again.
class Sandbox {
 public:
  explicit Sandbox(Engine engine, std::size_t cache_bytes = kDefaultModuleCacheBytes);

  const Engine& engine() const { return engine_; }

  // The compiled module of `code` (binary, or text when it lacks the binary magic), compiled
  // once per distinct code while it stays cached; when two threads race, the later insert wins.
  // A module larger than the whole cache is compiled and returned but not kept.
  // Failure: a Fault with the text "invalid wasm module: {}" and the engine's message; nothing
  // is cached.
  Result<wasm::ModuleHandle> compile_cached(core::ByteSpan code);

  std::size_t cached_modules() const;
  std::size_t cached_bytes() const;

 private:
  // A hit is decided by comparing the code itself with the entry's copy, so the module returned
  // was always compiled from the very same bytes. The fingerprint only picks the entries worth
  // comparing: it is keyed by a secret drawn for the process, so that no contract can be made
  // to share it with another on purpose, and it is far cheaper than a cryptographic digest.
  struct Entry {
    std::uint64_t fingerprint = 0;
    core::Bytes code;
    wasm::ModuleHandle module;
    std::size_t bytes = 0;
  };
  using Position = std::list<Entry>::iterator;
  using Index = std::unordered_multimap<std::uint64_t, Position>;  // by fingerprint

  std::uint64_t fingerprint(core::ByteSpan code) const;
  // The entry holding exactly `code`, or modules_.end(). Both need the lock.
  Index::iterator find_locked(std::uint64_t fingerprint, core::ByteSpan code) REQUIRES(mutex_);
  void erase_locked(Index::iterator it) REQUIRES(mutex_);

  Engine engine_;
  std::size_t cache_limit_;
  std::array<std::uint64_t, 2> fingerprint_key_;
  mutable core::Mutex mutex_;
  std::list<Entry> recent_ GUARDED_BY(mutex_);  // most recently used first
  Index modules_ GUARDED_BY(mutex_);
  std::size_t cached_bytes_ GUARDED_BY(mutex_) = 0;
};

struct ContractVm {
  std::shared_ptr<Sandbox> sandbox;
  GasSchedule schedule;
};

// A fresh engine, an empty cache and the default schedule.
ContractVm new_vm();

// Compiles (and caches) the code; fails only with the Fault "invalid wasm module: {}" of
// compile_cached.
Result<void> validate_module(const ContractVm& vm, core::ByteSpan code);

// Runs the export "call"; intrinsic cost base_cost + input length x input_byte_cost.
ExecutionOutcome call_contract_entry(const ContractVm& vm, core::ByteSpan code,
                                     const CallContext& context, ContractStateAccess& state);

// Runs the export `entry` priced as a call: what a read-only query of any export costs. An
// export the module lacks is a failed run, as a call to it would be.
ExecutionOutcome run_named_entry(const ContractVm& vm, core::ByteSpan code, std::string_view entry,
                                 const CallContext& context, ContractStateAccess& state);

// Runs the export "deploy"; intrinsic cost base_cost + 20 x code length + input length x
// input_byte_cost.
ExecutionOutcome deploy_contract_entry(const ContractVm& vm, core::ByteSpan code,
                                       const CallContext& context, ContractStateAccess& state);

}  // namespace orvane::vm
