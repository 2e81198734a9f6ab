#pragma once
// Internals shared by the store, the linker and the interpreter: the function instance record,
// the per-store execution stack, and access to the private parts of Store and Instance.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "wasm/detail/code.h"
#include "wasm/engine.h"

namespace orvane::wasm {

struct FuncInstance {
  // The interned copy of the store that made the function: a function costs no copy of its
  // signature, and every contract run makes one per host function it imports.
  const FuncType* type = nullptr;
  Instance* instance = nullptr;            // defining instance (WebAssembly functions)
  const CompiledFunction* code = nullptr;  // null for host functions
  HostFunction host;
};

struct Frame {
  const Word* return_pc;  // null: return to the embedder
  uint64_t* fp;
  Instance* instance;
  const CompiledFunction* function;
};

// The value and frame stacks of one store. Host functions that call back into the store run on
// the same stacks above the caller's frames, under the same stack budget.
struct ExecStack {
  // Room for the whole budget's worth of value slots plus one maximal frame, so the slot check at
  // a call only fires for frames that the byte budget would refuse anyway.
  static constexpr size_t kSlots = kMaxStackBytes / kSlotBytes + 0x10000;
  // Every frame is charged at least kFrameOverheadBytes against the byte budget before it is
  // pushed, and the budget is shared by nested runs, so the byte check at a call also keeps the
  // frame stack within this size.
  static constexpr size_t kFrames = kMaxStackBytes / kFrameOverheadBytes + 2;
  // A call zeroes its callee's locals two slots at a time, so it may write up to two slots past
  // the callee's frame (free slots, the frame being the top one): the array has room for them.
  static constexpr size_t kZeroSlack = 2;
  // Pages mapped from the system, never initialised: a slot or frame is always written before it
  // is read, so what a page holds from an earlier store is never seen, and pages no run touches
  // cost nothing.
  struct Unmap {
    size_t length;
    void operator()(void* p) const;
  };
  ExecStack();
  std::unique_ptr<uint64_t[], Unmap> slots;
  std::unique_ptr<Frame[], Unmap> frames;
  size_t slot_top = 0;
  size_t frame_top = 0;
  std::vector<Word> scratch;  // the affordable part of a run when the fuel does not cover it all
};

static_assert(ExecStack::kFrames * kFrameOverheadBytes > kMaxStackBytes + kFrameOverheadBytes,
              "more frame entries than the byte budget can pay for");

// What a store owns. Every contract run makes a store, so a thread keeps the parts of finished
// stores for its next ones (store.cpp): emptied, but with their stacks' pages, their lists'
// room, the signatures already interned and the objects of instances and functions.
struct StoreParts {
  ExecStack stack;
  // Interned by structural equality; the index is the type id. A deque, so that functions can
  // point at their type while more are added. Signatures interned by an earlier store of the
  // thread stay: within one store each signature is still there once.
  std::deque<FuncType> types;
  // The type ids of the module whose types were interned last, so that instantiating it again
  // (the next run of the same contract) finds them without a search. Held weakly: while this is
  // held no other module can have the same owner, so a match is always the very same module.
  std::weak_ptr<const CompiledModule> interned_module;
  std::vector<uint32_t> interned_ids;
  std::vector<std::unique_ptr<FuncInstance>> functions;
  std::vector<std::unique_ptr<TableInstance>> tables;
  std::vector<std::unique_ptr<MemoryInstance>> memories;
  std::vector<std::unique_ptr<GlobalInstance>> globals;
  std::vector<std::unique_ptr<Instance>> instances;
  // Instances and functions of earlier stores, emptied, taken before new ones are allocated.
  std::vector<std::unique_ptr<Instance>> spare_instances;
  std::vector<std::unique_ptr<FuncInstance>> spare_functions;
};

struct StoreAccess {
  static ExecStack& stack(Store& s) { return s.parts_->stack; }
  static uint64_t& fuel(Store& s) { return s.fuel_; }
  // The interrupt check's slow path: when fuel is held back, asks the check and, unless it says
  // stop, hands over slices until `fuel` covers `need` or nothing is held back.
  enum class Refill { Covered, Short, Stop };
  static Refill refill(Store& s, uint64_t& fuel, uint64_t need);
  static uint64_t& stack_bytes(Store& s) { return s.stack_bytes_in_use_; }
  static uint64_t& table_elements(Store& s) { return s.table_elements_in_use_; }
  static uint32_t intern(Store& s, const FuncType& t) { return s.intern_type(t); }
  static const FuncType& type(Store& s, uint32_t id) { return s.parts_->types[id]; }
  // The interned copy of each of the module's types, in the module's order, appended to `out`.
  static void intern_module_types(Store& s, const ModuleHandle& module,
                                  std::vector<const FuncType*>& out);
  static std::vector<std::unique_ptr<FuncInstance>>& functions(Store& s) {
    return s.parts_->functions;
  }
  static std::vector<std::unique_ptr<TableInstance>>& tables(Store& s) { return s.parts_->tables; }
  static std::vector<std::unique_ptr<MemoryInstance>>& memories(Store& s) {
    return s.parts_->memories;
  }
  static std::vector<std::unique_ptr<GlobalInstance>>& globals(Store& s) {
    return s.parts_->globals;
  }
  static std::vector<std::unique_ptr<Instance>>& instances(Store& s) { return s.parts_->instances; }
  // A new, empty function or instance for the store to own.
  static std::unique_ptr<FuncInstance> new_function(Store& s);
  static std::unique_ptr<Instance> new_instance(Store& s);
};

struct InstanceAccess {
  static ModuleHandle& module(Instance& i) { return i.module_; }
  static std::vector<FuncInstance*>& functions(Instance& i) { return i.functions_; }
  static std::vector<TableInstance*>& tables(Instance& i) { return i.tables_; }
  static std::vector<MemoryInstance*>& memories(Instance& i) { return i.memories_; }
  static std::vector<GlobalInstance*>& globals(Instance& i) { return i.globals_; }
  static std::vector<const FuncType*>& types(Instance& i) { return i.types_; }
  static std::vector<uint8_t>& dropped_elements(Instance& i) { return i.dropped_elements_; }
  static std::vector<uint8_t>& dropped_data(Instance& i) { return i.dropped_data_; }
  static std::vector<std::vector<uint64_t>>& element_values(Instance& i) {
    return i.element_values_;
  }
  static std::map<std::string, Extern, std::less<>>& exports(Instance& i) { return i.exports_; }
};

// The refusals of a minimum size beyond the store's limits.
std::string memory_minimum_message(uint32_t pages);
std::string table_minimum_message(uint32_t elements);

// Whether growing by `delta` stays within the maximum and the store's limits.
bool memory_may_grow(const Store& store, const MemoryInstance& memory, uint32_t delta);
bool table_may_grow(Store& store, const TableInstance& table, uint32_t delta);

// Grows a memory or table by `delta` within its maximum and the store's limits; the old size, or
// -1 when refused.
int32_t grow_memory(Store& store, MemoryInstance& memory, uint32_t delta);
int32_t grow_table(Store& store, TableInstance& table, uint32_t delta, uint64_t init);

// Runs `func` with its arguments in the store's value stack at `base` (an index into the slots);
// the results replace them there.
RunResult<void> interpret(Store& store, FuncInstance& func, size_t base);

// Calls a host function with arguments and results in 64-bit slots.
RunResult<void> call_host(Store& store, FuncInstance& func, Instance* caller, uint64_t* slots);

}  // namespace orvane::wasm
