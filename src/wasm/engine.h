#pragma once
// The execution side of the WebAssembly engine: compiling a module once into an immutable,
// shareable form, and running it in a store under fuel metering, a resource limiter and a
// fixed WebAssembly stack budget.
//
// A Store owns everything a run creates (instances, functions, memories, tables, globals), its
// fuel and its user data. Stores are independent: a host function may build a new store and run
// another module in it on the same thread. The engine keeps no global mutable state that a run
// can observe: each thread only keeps a few released memory mappings, scrubbed to zero, for reuse.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "wasm/error.h"
#include "wasm/memory_buffer.h"
#include "wasm/module.h"
#include "wasm/trap.h"

namespace orvane::wasm {

// The consensus rules of execution, in one place.
//   Fuel: every executed instruction costs 1, except nop, drop, block, loop, else, end,
//   unreachable and return, which cost 0; an instruction that costs more than the fuel left traps
//   with Trap::OutOfFuel before it runs.
//   Stack: each active frame costs 8 bytes per value slot (parameters, locals and the function's
//   maximum operand-stack height) plus 48 bytes; a call beyond kMaxStackBytes traps with
//   Trap::StackExhausted.
inline constexpr uint64_t kMaxStackBytes = 524'288;
inline constexpr uint64_t kFrameOverheadBytes = 48;
inline constexpr uint64_t kSlotBytes = 8;
inline constexpr uint64_t kPageBytes = 65'536;

// Work and memory an instruction causes beyond its dispatch are priced by what it moves or
// allocates, on top of its fuel above; each is taken when the instruction runs, before it does
// any of its work, from the fuel left after its straight-line run was paid for. When that does
// not cover it the instruction traps with Trap::OutOfFuel and does nothing. A refused growth (the
// maximum or the store's limits) costs nothing beyond the instruction's own fuel.
//   memory.fill, memory.copy, memory.init: one unit per kBulkBytesPerFuel bytes (rounded down).
//   table.fill, table.copy, table.init: one unit per kBulkElementsPerFuel elements (rounded down).
//   memory.grow: kMemoryGrowPageFuel per page added; table.grow: kTableGrowElementFuel per
//   element added. Both hold memory until the run ends: one unit per 8 bytes at most.
//   call, call_indirect: one unit per kZeroedLocalsPerFuel locals the callee declares beyond its
//   parameters (rounded down), which the call zeroes.
inline constexpr uint64_t kBulkBytesPerFuel = 16;
inline constexpr uint64_t kBulkElementsPerFuel = 2;
inline constexpr uint64_t kMemoryGrowPageFuel = kPageBytes / 8;
inline constexpr uint64_t kTableGrowElementFuel = 1;
inline constexpr uint64_t kZeroedLocalsPerFuel = 8;

// Instantiating a module allocates and fills what it declares; before anything of its own is
// allocated it pays, beyond kFreeInstantiationFuel (what any small module needs, which a run's
// fixed costs cover), kMemoryGrowPageFuel per page of its memories' minimum sizes,
// kTableGrowElementFuel per element of its tables' minimum sizes, kInstantiateItemFuel per
// function and per global it defines, and the bulk price of its active data segments' bytes and
// of its element segments' items. Short of fuel it fails with Trap::OutOfFuel, nothing allocated.
inline constexpr uint64_t kInstantiateItemFuel = 32;
inline constexpr uint64_t kFreeInstantiationFuel = kMemoryGrowPageFuel + 32 * kInstantiateItemFuel;

constexpr uint64_t bulk_bytes_fuel(uint64_t bytes) { return bytes / kBulkBytesPerFuel; }
constexpr uint64_t bulk_elements_fuel(uint64_t elements) { return elements / kBulkElementsPerFuel; }
constexpr uint64_t zeroed_locals_fuel(uint64_t locals) { return locals / kZeroedLocalsPerFuel; }

// A run in a store with an interrupt check (Store::set_interrupt) asks it each time it has used
// up about this much fuel; the check never changes what the run is charged.
inline constexpr uint64_t kInterruptSliceFuel = 100'000;

constexpr uint64_t instruction_fuel(uint8_t opcode) {
  switch (opcode) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x05:
    case 0x0B:
    case 0x0F:
    case 0x1A: return 0;
    default: return 1;
  }
}

class CompiledModule;
using ModuleHandle = std::shared_ptr<const CompiledModule>;

// Decodes (or, when the bytes do not begin with "\0asm", parses as text), validates and translates.
Result<ModuleHandle> compile(std::span<const uint8_t> bytes);

// The decoded module behind a compiled one, for looking at its imports and exports.
const Module& module_of(const CompiledModule& compiled);

// The memory a compiled module holds, in bytes (its code, metadata and decoded sections).
size_t compiled_size(const CompiledModule& compiled);

// What instantiating the module costs (see kFreeInstantiationFuel).
uint64_t instantiation_fuel(const CompiledModule& compiled);

struct FuncInstance;
struct TableInstance;
struct MemoryInstance;
struct GlobalInstance;
class Instance;
class Store;

// A run-time value. i32/f32 sit in the low 32 bits; a funcref holds its FuncInstance (0 = null);
// a non-null externref holds the host's number plus one (0 = null).
struct Value {
  ValType type = ValType::I32;
  uint64_t bits = 0;

  static Value i32(int32_t v) { return {ValType::I32, static_cast<uint32_t>(v)}; }
  static Value i64(int64_t v) { return {ValType::I64, static_cast<uint64_t>(v)}; }
  static Value f32_bits(uint32_t b) { return {ValType::F32, b}; }
  static Value f64_bits(uint64_t b) { return {ValType::F64, b}; }
  static Value f32(float v);
  static Value f64(double v);
  static Value null(ValType ref_type) { return {ref_type, 0}; }
  static Value func(FuncInstance* f) { return {ValType::FuncRef, reinterpret_cast<uintptr_t>(f)}; }
  static Value externref(uint64_t host) { return {ValType::ExternRef, host + 1}; }

  int32_t as_i32() const { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }
  int64_t as_i64() const { return static_cast<int64_t>(bits); }
  uint32_t as_f32_bits() const { return static_cast<uint32_t>(bits); }
  uint64_t as_f64_bits() const { return bits; }
  bool is_null() const { return bits == 0; }
  FuncInstance* as_func() const {
    return reinterpret_cast<FuncInstance*>(static_cast<uintptr_t>(bits));
  }
  uint64_t as_extern() const { return bits - 1; }
  bool operator==(const Value&) const = default;
};

// The zero value of a type (0, +0.0 or null).
inline Value default_value(ValType t) { return {t, 0}; }

// An error a host function raises to end the run. The payload is handed back to the engine's
// caller untouched; the message is what the error displays as.
struct HostError {
  // Not an aggregate: clang would otherwise, while checking whether a std::expected holding one
  // can be built from another expected, try to build the std::any member from that expected and
  // loop on its own question.
  HostError() = default;
  HostError(std::any payload, std::string message)
      : payload(std::move(payload)), message(std::move(message)) {}

  std::any payload;
  std::string message;
};

// Why a run (an instantiation or a call) ended without a result: a trap, a host function's own
// error, or a failure before running (linking, limits), described by its text.
struct RunError {
  std::variant<Trap, HostError, std::string> cause;

  bool is_trap() const { return std::holds_alternative<Trap>(cause); }
  const Trap* trap() const { return std::get_if<Trap>(&cause); }
  const HostError* host_error() const { return std::get_if<HostError>(&cause); }
  // "wasm trap: {}" for a trap, the host error's message, or the text.
  std::string to_string() const;
};

template <class T>
using RunResult = std::expected<T, RunError>;

using Extern = std::variant<FuncInstance*, TableInstance*, MemoryInstance*, GlobalInstance*>;

// Per-store resource limits. Growth beyond a limit makes memory.grow / table.grow return -1; a
// module whose minimum sizes or counts exceed them fails to instantiate.
struct ResourceLimits {
  uint64_t memory_bytes = UINT64_MAX;          // per linear memory
  uint64_t table_elements = UINT64_MAX;        // per table
  uint64_t table_elements_total = UINT64_MAX;  // all tables the store creates, together
  uint64_t instances = UINT64_MAX;
  uint64_t tables = UINT64_MAX;
  uint64_t memories = UINT64_MAX;
};

// What a host function sees of its call.
class Caller {
 public:
  Caller(Store& store, Instance* instance) : store_(store), instance_(instance) {}
  Store& store() { return store_; }
  // The calling instance; null when the host function is called directly by the embedder.
  Instance* instance() { return instance_; }
  std::optional<Extern> get_export(std::string_view name) const;
  // The calling instance's export of that name if it is a memory.
  MemoryInstance* memory(std::string_view name = "memory") const;
  uint64_t fuel() const;
  void set_fuel(uint64_t fuel);
  std::any& data();

 private:
  Store& store_;
  Instance* instance_;
};

using HostFunction = std::function<std::expected<void, HostError>(
    Caller&, std::span<const Value> params, std::span<Value> results)>;

struct GlobalInstance {
  GlobalType type;
  uint64_t bits = 0;
  Value value() const { return {type.type, bits}; }
};

struct MemoryInstance {
  MemoryType type;
  MemoryBuffer bytes;
  uint64_t max_pages() const;  // the declared maximum, capped at 65,536 pages
  uint32_t pages() const { return static_cast<uint32_t>(bytes.size() / kPageBytes); }
  // Copies out / in; false when the range runs past the end.
  bool read(uint64_t offset, std::span<uint8_t> out) const;
  bool write(uint64_t offset, std::span<const uint8_t> in);
};

struct TableInstance {
  TableType type;
  std::vector<uint64_t> elements;  // Value::bits of each element
  uint32_t size() const { return static_cast<uint32_t>(elements.size()); }
};

class Instance {
 public:
  std::optional<Extern> get_export(std::string_view name) const;
  // The exported function of that name when its type is exactly `type`; otherwise null.
  FuncInstance* get_func(std::string_view name, const FuncType& type) const;
  FuncInstance* get_func(std::string_view name) const;
  MemoryInstance* get_memory(std::string_view name) const;
  GlobalInstance* get_global(std::string_view name) const;
  TableInstance* get_table(std::string_view name) const;
  const std::map<std::string, Extern, std::less<>>& exports() const { return exports_; }

 private:
  friend class Store;
  friend class Linker;
  friend struct InstanceAccess;
  ModuleHandle module_;
  std::vector<FuncInstance*> functions_;
  std::vector<TableInstance*> tables_;
  std::vector<MemoryInstance*> memories_;
  std::vector<GlobalInstance*> globals_;
  // Module type index -> the store's interned copy. Within one store two functions have the same
  // signature exactly when their interned copies are the same object; a function from another
  // store (imported, or in an imported table) has to be compared by its signature.
  std::vector<const FuncType*> types_;
  std::vector<uint8_t> dropped_elements_;  // element segments dropped (or used actively)
  std::vector<uint8_t> dropped_data_;      // data segments dropped (or used actively)
  std::vector<std::vector<uint64_t>> element_values_;  // evaluated element segment items
  std::map<std::string, Extern, std::less<>> exports_;
};

class Store {
 public:
  // `data` is the embedder's own state for its host functions (std::any needs a copyable type:
  // hold move-only state through a pointer).
  explicit Store(std::any data = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void set_limits(const ResourceLimits& limits) { limits_ = limits; }
  const ResourceLimits& limits() const { return limits_; }
  uint64_t fuel() const { return fuel_ + fuel_held_back_; }
  void set_fuel(uint64_t fuel);

  // For runs bounded by something besides fuel (a clock): `check` is asked about every
  // kInterruptSliceFuel units of fuel used; once it says true the run ends with
  // Trap::Interrupted. Without one, nothing is asked and nothing of the run differs.
  void set_interrupt(std::function<bool()> check);
  const std::function<bool()>& interrupt() const { return interrupt_; }
  // True once the check ended a run of this store, or the embedder said a nested run of its own,
  // started by a host function, was ended by it.
  bool interrupted() const { return interrupted_; }
  void mark_interrupted() { interrupted_ = true; }
  std::any& data() { return data_; }

  FuncInstance* create_host_function(const FuncType& type, HostFunction fn);
  Result<MemoryInstance*> create_memory(const MemoryType& type);
  Result<TableInstance*> create_table(const TableType& type, Value init);
  GlobalInstance* create_global(const GlobalType& type, Value init);

  // Calls a function of this store; arguments must match its parameter types. Runs on the
  // store's fuel; a host function may call back in, on the same stack budget.
  RunResult<std::vector<Value>> call(FuncInstance* func, std::span<const Value> args);

  const FuncType& type_of(const FuncInstance* func) const;

 private:
  friend class Linker;
  friend struct StoreAccess;
  uint32_t intern_type(const FuncType& type);

  ResourceLimits limits_;
  // With an interrupt check, the fuel a run sees is at most one slice; the rest is held back
  // and handed over slice by slice, the check asked at each.
  uint64_t fuel_ = 0;
  uint64_t fuel_held_back_ = 0;
  std::function<bool()> interrupt_;
  bool interrupted_ = false;
  std::any data_;
  uint64_t stack_bytes_in_use_ = 0;     // across re-entrant calls from host functions
  uint64_t table_elements_in_use_ = 0;  // elements of all tables created in this store
  // The store's instances, functions, memories, tables, globals, interned signatures and stacks
  // (detail/runtime.h).
  std::unique_ptr<struct StoreParts> parts_;
};

// Resolves imports by (module, name) and instantiates modules into a store.
class Linker {
 public:
  // Fails when the name is already defined.
  Result<void> define_host(std::string module, std::string name, FuncType type, HostFunction fn);
  Result<void> define(std::string module, std::string name, Extern item);
  // Defines every export of the instance under the module name.
  Result<void> define_instance(const std::string& module, const Instance& instance);

  // Links imports, allocates, initialises segments and runs the start function (metered).
  RunResult<Instance*> instantiate(Store& store, const ModuleHandle& module) const;

 private:
  struct HostDefinition {
    FuncType type;
    HostFunction fn;
  };
  using Definition = std::variant<HostDefinition, Extern>;
  // Found by views of an import's two names: linking, which every contract run does once per
  // import, copies no string and compares the names once.
  using NameView = std::pair<std::string_view, std::string_view>;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(NameView name) const;
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(NameView a, NameView b) const { return a == b; }
  };
  std::unordered_map<std::pair<std::string, std::string>, Definition, NameHash, NameEqual>
      definitions_;
};

}  // namespace orvane::wasm
