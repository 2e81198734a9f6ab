/*
 * Compiles contract code, keeps the modules in a bounded cache and runs one export under a gas
 * limit. A call or deployment is priced first; execute then wraps the state in a journal,
 * run_entry instantiates the cached module in a fresh store and calls the export, and
 * finish_outcome turns the engine's result into an outcome. A failed run is rolled back before
 * execute returns. The cache pairs a recency list, which owns the entries, with an index of
 * positions in it; both change together with the byte count under one lock.
 */
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "vm/host_functions.h"
#include "vm/detail/run.h"
#include "vm/state_journal.h"

namespace orvane::vm {

Engine build_engine() {
  Engine engine;
  if (auto registered = register_host_functions(engine.host_linker); !registered) {
    std::fprintf(stderr, "fatal: host linker setup failed: %s\n",
                 registered.error().message.c_str());
    std::abort();
  }
  return engine;
}

namespace {

// Mixes two words by multiplying them to 128 bits and xoring the halves, so the high bits of the
// product count too. For 2^63 and 4 the product is 2^65: low half 0, high half 2, result 2.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  // Copied rather than read through a cast pointer, because p may sit at any alignment.
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Drawn once for the process: opening the system's random source for every sandbox cost more
// than a whole run. Odd, so that no key word is zero.
const std::array<std::uint64_t, 2>& process_fingerprint_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device seed;
    std::array<std::uint64_t, 2> k;
    for (std::uint64_t& word : k) word = (std::uint64_t{seed()} << 32 | seed()) | 1;
    return k;
  }();
  return key;
}

}  // namespace

Sandbox::Sandbox(Engine engine, std::size_t cache_bytes)
    : engine_(std::move(engine)),
      cache_limit_(cache_bytes),
      fingerprint_key_(process_fingerprint_key()) {}

// Sixteen bytes per multiplication, each step chained on the last of its lane; four lanes run
// side by side over 64-byte blocks, so that large code does not wait on one chain of
// multiplications. The length goes in first so that codes differing only by trailing zero
// bytes part at once.
std::uint64_t Sandbox::fingerprint(core::ByteSpan code) const {
  const std::uint64_t k0 = fingerprint_key_[0];
  const std::uint64_t k1 = fingerprint_key_[1];
  std::uint64_t h = fold_multiply(code.size() ^ k0, k1);
  const std::uint8_t* p = code.data();
  std::size_t left = code.size();
  // A 100-byte code passes through the block loop once, leaving 36 bytes; the loop after it takes
  // two steps of 16, and the last 4 bytes go into the zero-padded tail.
  if (left >= 64) {
    std::uint64_t lane[4] = {h, h ^ k0, h ^ k1, h + k0};
    for (; left >= 64; left -= 64, p += 64)
      for (std::size_t j = 0; j < 4; ++j)
        lane[j] = fold_multiply(load_word(p + 16 * j) ^ k0, load_word(p + 16 * j + 8) ^ lane[j]);
    h = fold_multiply(lane[0] ^ k0, lane[1] ^ k1) ^ fold_multiply(lane[2] ^ k1, lane[3] ^ k0);
  }
  for (; left >= 16; left -= 16, p += 16)
    h = fold_multiply(load_word(p) ^ k0, load_word(p + 8) ^ h);
  std::uint8_t tail[16] = {};
  // The tail is mixed in even when nothing is left, as zeros. The copy is skipped then, since an
  // empty span may have a null pointer.
  if (left > 0) std::memcpy(tail, p, left);
  h = fold_multiply(load_word(tail) ^ k0, load_word(tail + 8) ^ h);
  return fold_multiply(h ^ k1, k0);
}

// Several codes can share a fingerprint, so the equal range is walked until the bytes themselves
// match. Empty code is settled by its size, without handing memcmp a pointer that may be null.
Sandbox::Index::iterator Sandbox::find_locked(std::uint64_t fingerprint, core::ByteSpan code) {
  auto [it, end] = modules_.equal_range(fingerprint);
  for (; it != end; ++it) {
    const core::Bytes& kept = it->second->code;
    if (kept.size() == code.size() &&
        (code.empty() || std::memcmp(kept.data(), code.data(), code.size()) == 0))
      return it;
  }
  return modules_.end();
}

// The order matters: the byte count and the list node are reached through the index entry, so that
// entry goes last.
void Sandbox::erase_locked(Index::iterator it) {
  cached_bytes_ -= it->second->bytes;
  recent_.erase(it->second);
  modules_.erase(it);
}

Result<wasm::ModuleHandle> Sandbox::compile_cached(core::ByteSpan code) {
  const std::uint64_t key = fingerprint(code);
  {
    core::MutexLock lock(mutex_);
    if (auto it = find_locked(key, code); it != modules_.end()) {
      // Splicing relinks the node without moving it, so the position held in the index stays
      // valid.
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->module;
    }
  }
  auto compiled = wasm::compile(code);
  if (!compiled)
    return std::unexpected(SandboxError::fault("invalid wasm module: " + compiled.error().message));
  const std::size_t bytes = wasm::compiled_size(**compiled) + code.size();
  // This check also lets the eviction loop end: a module that passes fits into an emptied cache,
  // so the loop never looks for an oldest entry in an empty list.
  if (bytes > cache_limit_) return *compiled;

  core::MutexLock lock(mutex_);
  // The lock was free during compilation, so another thread may have added the same code; its
  // entry is dropped, or the code would be held and counted twice.
  if (auto it = find_locked(key, code); it != modules_.end()) erase_locked(it);
  // With a limit of 100, 90 bytes held and 30 to add, entries leave from the back of the list
  // until at most 70 remain.
  while (cached_bytes_ + bytes > cache_limit_) {
    const Position oldest = std::prev(recent_.end());
    // Only the list position tells the oldest entry from others with the same fingerprint.
    auto it = modules_.find(oldest->fingerprint);
    while (it->second != oldest) ++it;
    erase_locked(it);
  }
  // The code is copied, since the span only borrows the caller's bytes. The node must be at the
  // front before its position is indexed.
  recent_.push_front(Entry{key, core::Bytes(code.begin(), code.end()), *compiled, bytes});
  modules_.emplace(key, recent_.begin());
  cached_bytes_ += bytes;
  return *compiled;
}

std::size_t Sandbox::cached_modules() const {
  core::MutexLock lock(mutex_);
  return modules_.size();
}

std::size_t Sandbox::cached_bytes() const {
  core::MutexLock lock(mutex_);
  return cached_bytes_;
}

ContractVm new_vm() { return ContractVm{std::make_shared<Sandbox>(build_engine()), GasSchedule{}}; }

Result<void> validate_module(const ContractVm& vm, core::ByteSpan code) {
  auto module = vm.sandbox->compile_cached(code);
  if (!module) return std::unexpected(std::move(module.error()));
  return {};
}

ExecutionOutcome call_contract_entry(const ContractVm& vm, core::ByteSpan code,
                                     const CallContext& context, ContractStateAccess& state) {
  return detail::execute(vm, code, "call", call_intrinsic_cost(vm.schedule, context.input.size()),
                         context, state);
}

ExecutionOutcome run_named_entry(const ContractVm& vm, core::ByteSpan code, std::string_view entry,
                                 const CallContext& context, ContractStateAccess& state) {
  return detail::execute(vm, code, entry, call_intrinsic_cost(vm.schedule, context.input.size()),
                         context, state);
}

ExecutionOutcome deploy_contract_entry(const ContractVm& vm, core::ByteSpan code,
                                       const CallContext& context, ContractStateAccess& state) {
  return detail::execute(vm, code, "deploy",
                         deploy_intrinsic_cost(vm.schedule, code.size(), context.input.size()),
                         context, state);
}

namespace detail {
namespace {

// The two signatures an entry export may have, built once rather than on every run.
const wasm::FuncType& status_entry_type() {
  static const wasm::FuncType type{{}, {wasm::ValType::I32}};
  return type;
}
const wasm::FuncType& plain_entry_type() {
  static const wasm::FuncType type{};
  return type;
}

ExecutionOutcome setup_failure(std::string text) {
  ExecutionOutcome outcome;
  outcome.error = std::move(text);
  outcome.error_code = kCodeFault;
  return outcome;
}

}  // namespace

ExecutionOutcome execute(const ContractVm& vm, core::ByteSpan code, std::string_view entry,
                         std::uint64_t intrinsic, const CallContext& context,
                         ContractStateAccess& state) {
  // Equality fails too, as no fuel would be left to run on: a limit of 1000 against a cost of 1000
  // uses up all 1000 and leaves the state untouched.
  if (context.gas_limit <= intrinsic) {
    ExecutionOutcome outcome;
    outcome.error = fmt::format("out of gas: intrinsic cost {} exceeds the {} gas limit", intrinsic,
                                context.gas_limit);
    outcome.error_code = kCodeOutOfGas;
    outcome.gas_used = context.gas_limit;
    return outcome;
  }
  // The run reaches the journal and the host by pointer, so both must live until run_entry has
  // returned.
  StateJournal journal(state);
  HostState host =
      new_host_state(journal, context.contract, context.caller, context.gas_limit - intrinsic);
  host.value = context.value;
  copy_block_fields(host, context);
  host.input = context.input;
  host.schedule = vm.schedule;
  host.sandbox = vm.sandbox;
  ExecutionOutcome outcome = run_entry(vm.sandbox, code, entry, host, context.should_stop);
  if (!outcome.success) journal.rollback_to(0);
  // With a limit of 1000, a cost of 300 and 250 of the 700 fuel used, the outcome reports 550. A
  // compile failure used no fuel and costs the intrinsic part alone.
  outcome.gas_used = std::min(context.gas_limit, saturating_add(intrinsic, outcome.gas_used));
  return outcome;
}

// Runs one export in a store of its own and moves the return data and logs out of host. When
// compilation fails it returns early and leaves *stopped unwritten.
ExecutionOutcome run_entry(const std::shared_ptr<Sandbox>& sandbox, core::ByteSpan code,
                           std::string_view entry, HostState& host,
                           const std::function<bool()>& should_stop, bool* stopped) {
  auto module = sandbox->compile_cached(code);
  // The outcome shows the compile failure's text alone, without the "vm fault: " of a run's fault.
  if (!module) return setup_failure(std::move(module.error().text));
  // Setting the fuel cannot be refused by this engine, so "fuel initialisation failed" has no
  // path here.
  wasm::Store store{std::any(&host)};
  // Limits, fuel and interrupt are set before instantiation, because a module's start function
  // already runs there.
  store.set_limits(host.limits);
  store.set_fuel(host.fuel_limit);
  if (should_stop) store.set_interrupt(should_stop);

  std::optional<wasm::RunError> error;
  std::optional<std::int32_t> status;
  bool missing_entry = false;
  auto instance = sandbox->engine().host_linker.instantiate(store, *module);
  if (!instance) {
    error = std::move(instance.error());
  } else if (wasm::FuncInstance* export_fn = (*instance)->get_func(entry);
             export_fn && store.type_of(export_fn) == status_entry_type()) {
    auto results = store.call(export_fn, {});
    if (results)
      status = (*results)[0].as_i32();
    else
      error = std::move(results.error());
  } else if (export_fn && store.type_of(export_fn) == plain_entry_type()) {
    // This form yields no status, so returning without an error counts as success.
    auto results = store.call(export_fn, {});
    if (!results) error = std::move(results.error());
  } else {
    error = wasm::RunError{
        fmt::format("contract exports no `{}` with signature () -> i32 or () -> ()", entry)};
    missing_entry = true;
  }
  if (stopped) *stopped = store.interrupted();
  ExecutionOutcome outcome = finish_outcome(store, host, error, status);
  outcome.missing_entry = missing_entry && !store.interrupted();
  return outcome;
}

ExecutionOutcome finish_outcome(const wasm::Store& store, HostState& host,
                                const std::optional<wasm::RunError>& error,
                                std::optional<std::int32_t> status) {
  ExecutionOutcome outcome;
  const std::uint64_t fuel_left = store.fuel();
  // Compared first so that the unsigned subtraction cannot wrap.
  std::uint64_t fuel_used = host.fuel_limit > fuel_left ? host.fuel_limit - fuel_left : 0;
  outcome.return_data = std::move(host.return_data);
  outcome.logs = std::move(host.logs);
  if (error && store.interrupted()) {
    // Whatever ended it on the way out (the interrupt trap, or the fault a nested call raised
    // when its own run was stopped), the run was stopped; it used what it used.
    outcome.error = std::string(kStoppedText);
    outcome.error_code = kCodeFault;
  } else if (error) {
    if (const SandboxError* raised = sandbox_error_of(*error)) {
      outcome.error = raised->to_string();
      outcome.error_code = raised->error_code();
      // Running out of gas costs the whole fuel limit, whatever the store has left; a revert or
      // fault pays only for the fuel used.
      if (raised->kind == SandboxError::Kind::OutOfGas) fuel_used = host.fuel_limit;
    } else if (const wasm::Trap* trap = error->trap(); trap && *trap == wasm::Trap::OutOfFuel) {
      outcome.error = "out of gas: fuel exhausted";
      outcome.error_code = kCodeOutOfGas;
      fuel_used = host.fuel_limit;
    } else if (trap) {
      outcome.error = "trap: " + error->to_string();
      outcome.error_code = kCodeFault;
    } else {
      outcome.error = error->to_string();
      outcome.error_code = kCodeFault;
    }
  } else if (status && *status != 0) {
    // Negative values count as well: a status of -1 gives "contract returned status -1" with the
    // revert code.
    outcome.error = fmt::format("contract returned status {}", *status);
    outcome.error_code = kCodeRevert;
  } else {
    outcome.success = true;
  }
  outcome.gas_used = fuel_used;
  return outcome;
}

}  // namespace detail
}  // namespace orvane::vm
