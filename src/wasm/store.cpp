// Store, instances, memories and tables: ownership, lookups, growth under the resource limiter,
// and calls from the embedder and into host functions.

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "wasm/detail/runtime.h"

namespace orvane::wasm {

// The float travels as its bit pattern, with no numeric conversion, so NaN payloads and the sign
// of zero are not lost here; 1.0f is handed on as 0x3F800000.
Value Value::f32(float v) { return f32_bits(std::bit_cast<uint32_t>(v)); }
Value Value::f64(double v) { return f64_bits(std::bit_cast<uint64_t>(v)); }

std::string RunError::to_string() const {
  if (const Trap* t = trap()) return "wasm trap: " + std::string(trap_message(*t));
  if (const HostError* h = host_error()) return h->message;
  return std::get<std::string>(cause);
}

// ---- memories and tables ----

uint64_t MemoryInstance::max_pages() const {
  // A memory with no declared maximum still stops at 65,536 pages, which at 64 KiB each is the
  // whole 32-bit address space.
  const uint64_t declared = type.limits.max ? *type.limits.max : 65'536;
  return std::min<uint64_t>(declared, 65'536);
}

bool MemoryInstance::read(uint64_t offset, std::span<uint8_t> out) const {
  // Compares by subtraction because offset + size could wrap around in 64 bits. With 65,536 bytes,
  // reading 10 at offset 65,530 fails as only 6 remain; an empty read at offset 65,536 succeeds.
  if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
  return true;
}

bool MemoryInstance::write(uint64_t offset, std::span<const uint8_t> in) {
  // The bounds are checked before any byte is copied, so a refused write leaves the memory
  // unchanged.
  if (offset > bytes.size() || in.size() > bytes.size() - offset) return false;
  if (!in.empty()) std::memcpy(bytes.data() + offset, in.data(), in.size());
  return true;
}

bool memory_may_grow(const Store& store, const MemoryInstance& memory, uint32_t delta) {
  // Widened before adding: a large delta would wrap in 32 bits and look like a small size. The
  // page cap is tested first, which also keeps the byte product below far from overflow.
  const uint64_t new_pages = uint64_t{memory.pages()} + delta;
  return new_pages <= memory.max_pages() && new_pages * kPageBytes <= store.limits().memory_bytes;
}

// Returns the old size in pages, or -1 with the size unchanged when a limit refuses. A delta of 0
// within the limits just reports the current size.
int32_t grow_memory(Store& store, MemoryInstance& memory, uint32_t delta) {
  const uint64_t old_pages = memory.pages();
  const uint64_t new_pages = old_pages + delta;
  if (!memory_may_grow(store, memory, delta)) return -1;
  // The furthest this memory could ever grow, in bytes: the smaller of its own maximum and the
  // store's limit. It is passed along with the size wanted now.
  const uint64_t room = std::min(memory.max_pages() * kPageBytes, store.limits().memory_bytes);
  if (!memory.bytes.grow_to(new_pages * kPageBytes, room)) return -1;
  return static_cast<int32_t>(old_pages);
}

bool table_may_grow(Store& store, const TableInstance& table, uint32_t delta) {
  const uint64_t new_size = uint64_t{table.size()} + delta;
  const uint64_t max = table.type.limits.max ? *table.type.limits.max : UINT32_MAX;
  // Limits on this one table come first; the budget shared by all tables of the store is checked
  // after.
  if (new_size > max || new_size > store.limits().table_elements) return false;
  const uint64_t in_use = StoreAccess::table_elements(store);
  // The min keeps the subtraction from wrapping if more is in use than the total allows. With a
  // total of 100 and 90 in use, a delta of 10 passes and 11 fails; with 120 in use only a delta of
  // 0 passes.
  return delta <= store.limits().table_elements_total -
                      std::min(in_use, store.limits().table_elements_total);
}

int32_t grow_table(Store& store, TableInstance& table, uint32_t delta, uint64_t init) {
  const uint64_t old_size = table.elements.size();
  const uint64_t new_size = old_size + delta;
  if (!table_may_grow(store, table, delta)) return -1;
  uint64_t& in_use = StoreAccess::table_elements(store);
  // A resize that runs out of memory leaves the elements as they were, so the guest sees an
  // ordinary failed growth.
  try {
    table.elements.resize(new_size, init);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Charged only after the resize succeeded; charging earlier would leak budget on each failed
  // growth.
  in_use += delta;
  return static_cast<int32_t>(old_size);
}

std::string memory_minimum_message(uint32_t pages) {
  return "memory minimum size of " + std::to_string(pages) + " pages exceeds memory limits";
}

std::string table_minimum_message(uint32_t elements) {
  return "table minimum size of " + std::to_string(elements) + " elements exceeds table limits";
}

// ---- instances ----

std::optional<Extern> Instance::get_export(std::string_view name) const {
  auto it = exports_.find(name);
  if (it == exports_.end()) return std::nullopt;
  return it->second;
}

// A missing name and an export of another kind both give null. The lookup yields a local copy, so
// the pointer held in it is returned, not an address inside it.
FuncInstance* Instance::get_func(std::string_view name) const {
  auto e = get_export(name);
  if (!e) return nullptr;
  auto* f = std::get_if<FuncInstance*>(&*e);
  return f ? *f : nullptr;
}

FuncInstance* Instance::get_func(std::string_view name, const FuncType& type) const {
  FuncInstance* f = get_func(name);
  // Signatures are compared by value, so the embedder can pass a FuncType it built itself.
  return f && *f->type == type ? f : nullptr;
}

MemoryInstance* Instance::get_memory(std::string_view name) const {
  auto e = get_export(name);
  if (!e) return nullptr;
  auto* m = std::get_if<MemoryInstance*>(&*e);
  return m ? *m : nullptr;
}

GlobalInstance* Instance::get_global(std::string_view name) const {
  auto e = get_export(name);
  if (!e) return nullptr;
  auto* g = std::get_if<GlobalInstance*>(&*e);
  return g ? *g : nullptr;
}

TableInstance* Instance::get_table(std::string_view name) const {
  auto e = get_export(name);
  if (!e) return nullptr;
  auto* t = std::get_if<TableInstance*>(&*e);
  return t ? *t : nullptr;
}

// ---- caller ----

std::optional<Extern> Caller::get_export(std::string_view name) const {
  // There is no instance when the embedder calls a host function directly: Store::call passes null
  // as the caller.
  if (!instance_) return std::nullopt;
  return instance_->get_export(name);
}

MemoryInstance* Caller::memory(std::string_view name) const {
  return instance_ ? instance_->get_memory(name) : nullptr;
}

uint64_t Caller::fuel() const { return store_.fuel(); }
void Caller::set_fuel(uint64_t fuel) { store_.set_fuel(fuel); }
std::any& Caller::data() { return store_.data(); }

// ---- execution stacks ----

namespace {

template <class T>
T* map_pages(size_t length) {
  // Anonymous pages read as zero and take physical memory only once touched, so a large stack
  // costs little up front. No constructor of T runs.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not with a null pointer.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// The slack lies beyond kSlots, the bound Store::call checks against, so it is not counted as
// usable stack.
constexpr size_t kSlotArrayBytes = (ExecStack::kSlots + ExecStack::kZeroSlack) * sizeof(uint64_t);
constexpr size_t kFrameArrayBytes = ExecStack::kFrames * sizeof(Frame);

// Every contract run makes a store. From the heap a store's stacks (well over a megabyte) cost a
// large allocation and free each time, which also makes the allocator consolidate and trim, and
// its lists and interned signatures a handful of small ones. So each thread keeps the parts of
// its finished stores and hands them to the next ones. A kept stack holds resident only the pages
// earlier runs touched; nested contract calls keep at most a handful of stores alive at once, so
// a few kept parts cover them.
constexpr size_t kKeptParts = 6;
// Bounds on what kept parts hold on to: the signatures a thread's stores interned, and the room
// of each list.
constexpr size_t kKeptTypes = 32;
// Also the number of spare functions kept, whose list take() reserves to this size.
constexpr size_t kKeptRoom = 256;

// Set when this thread's pool is gone: a store that outlives it (a static one, destroyed after the
// thread's own objects) frees its parts itself.
thread_local bool parts_pool_gone = false;

constexpr size_t kKeptInstances = 4;

// Every member back to how a new instance starts, keeping the room of the two lists every
// instantiation fills.
void empty_instance(Instance& instance) {
  // Moved out before the reset, because assigning a new Instance would drop their buffers; clear()
  // then empties them without giving up the capacity.
  std::vector<FuncInstance*> functions = std::move(InstanceAccess::functions(instance));
  std::vector<const FuncType*> types = std::move(InstanceAccess::types(instance));
  instance = Instance();
  functions.clear();
  types.clear();
  InstanceAccess::functions(instance) = std::move(functions);
  InstanceAccess::types(instance) = std::move(types);
}

template <class T>
void empty_keeping_room(std::vector<T>& v) {
  // clear() alone never releases capacity. Swapping with an empty vector does, so one huge store
  // does not pin its buffers to the thread: room for 256 entries is kept, room for 257 is freed.
  if (v.capacity() > kKeptRoom)
    std::vector<T>().swap(v);
  else
    v.clear();
}

// A last-in, first-out stock of store parts, one per thread and therefore without locks. give()
// does all the emptying, so take() can hand parts out as they are.
class PartsPool {
 public:
  // Giving back happens in a destructor: it must not allocate.
  PartsPool() { kept_.reserve(kKeptParts); }
  ~PartsPool() { parts_pool_gone = true; }

  std::unique_ptr<StoreParts> take() {
    if (kept_.empty()) {
      // With room for all that give() keeps of it, so that giving it back never allocates.
      auto p = std::make_unique<StoreParts>();
      p->spare_instances.reserve(kKeptInstances);
      p->spare_functions.reserve(kKeptRoom);
      return p;
    }
    std::unique_ptr<StoreParts> p = std::move(kept_.back());
    kept_.pop_back();
    return p;
  }

  void give(std::unique_ptr<StoreParts> p) {
    // With the pool full, p is simply destroyed on return, along with all it owns.
    if (kept_.size() == kKeptParts) return;
    // In the order a store's own destruction takes: instances, then what they refer to.
    for (std::unique_ptr<Instance>& i : p->instances) {
      // Instances beyond the spare limit stay in the list and are destroyed when it is emptied
      // below.
      if (p->spare_instances.size() == kKeptInstances) break;
      empty_instance(*i);
      // Leaves a null pointer in the list, which the later clear drops at no cost.
      p->spare_instances.push_back(std::move(i));
    }
    empty_keeping_room(p->instances);
    empty_keeping_room(p->globals);
    empty_keeping_room(p->memories);
    empty_keeping_room(p->tables);
    // Assigning a fresh FuncInstance destroys the host closure, and what it captured, now and not
    // at the next reuse.
    for (std::unique_ptr<FuncInstance>& f : p->functions) {
      if (p->spare_functions.size() == kKeptRoom) break;
      *f = FuncInstance{};
      p->spare_functions.push_back(std::move(f));
    }
    empty_keeping_room(p->functions);
    // The cached ids are indexes into types, so the three must be dropped together. This comes
    // after the functions were emptied, since their type pointers lead into this list.
    if (p->types.size() > kKeptTypes) {
      p->types.clear();
      p->interned_module.reset();
      p->interned_ids.clear();
    }
    // Only the tops go back. The pages keep their old contents, so a reused stack does not start
    // zeroed as a fresh mapping does.
    p->stack.slot_top = 0;
    p->stack.frame_top = 0;
    kept_.push_back(std::move(p));
  }

 private:
  std::vector<std::unique_ptr<StoreParts>> kept_;
};

// Built on the thread's first use. Callers test parts_pool_gone first, as the pool must not be
// touched after its destructor ran.
PartsPool& parts_pool() {
  thread_local PartsPool pool;
  return pool;
}

}  // namespace

// Appends the store's own copy of each module type to out, in module order. Instantiating the same
// module again reuses the ids found last time and skips the search in intern_type.
void StoreAccess::intern_module_types(Store& s, const ModuleHandle& module,
                                      std::vector<const FuncType*>& out) {
  StoreParts& p = *s.parts_;
  const std::vector<FuncType>& types = module_of(*module).types;
  // Neither side ordering before the other means both share one owner. Unlike comparing addresses,
  // this cannot mistake a new module for a freed one at the same place.
  const bool same_module =
      !p.interned_module.owner_before(module) && !module.owner_before(p.interned_module);
  if (!same_module || p.interned_ids.size() != types.size()) {
    // The cache is invalidated first and the module recorded last, so an exception while interning
    // cannot leave a partial list marked as valid.
    p.interned_module.reset();
    p.interned_ids.clear();
    for (const FuncType& t : types) p.interned_ids.push_back(s.intern_type(t));
    p.interned_module = module;
  }
  for (uint32_t id : p.interned_ids) out.push_back(&p.types[id]);
}

std::unique_ptr<FuncInstance> StoreAccess::new_function(Store& s) {
  std::vector<std::unique_ptr<FuncInstance>>& spare = s.parts_->spare_functions;
  // Spares were reset by give(), so both paths return a function in its initial state.
  if (spare.empty()) return std::make_unique<FuncInstance>();
  std::unique_ptr<FuncInstance> f = std::move(spare.back());
  spare.pop_back();
  return f;
}

std::unique_ptr<Instance> StoreAccess::new_instance(Store& s) {
  std::vector<std::unique_ptr<Instance>>& spare = s.parts_->spare_instances;
  if (spare.empty()) return std::make_unique<Instance>();
  std::unique_ptr<Instance> i = std::move(spare.back());
  spare.pop_back();
  return i;
}

// munmap needs the length, so the deleter carries it.
void ExecStack::Unmap::operator()(void* p) const { ::munmap(p, length); }

// If one mapping throws after the other succeeded, the finished member unmaps its pages.
ExecStack::ExecStack()
    : slots(map_pages<uint64_t>(kSlotArrayBytes), Unmap{kSlotArrayBytes}),
      frames(map_pages<Frame>(kFrameArrayBytes), Unmap{kFrameArrayBytes}) {}

// ---- store ----

Store::Store(std::any data)
    : data_(std::move(data)),
      parts_(parts_pool_gone ? std::make_unique<StoreParts>() : parts_pool().take()) {}

Store::~Store() {
  // Runs before the members are destroyed, so host closures emptied by give() go while data_ still
  // exists.
  if (!parts_pool_gone) parts_pool().give(std::move(parts_));
}

// Asks the interrupt check, then moves held-back fuel into fuel. With a slice of 100, 250 held
// back, fuel 10 and need 40, 30 is missing, 100 is handed over, and fuel ends at 110 with 150 held
// back: Covered.
StoreAccess::Refill StoreAccess::refill(Store& s, uint64_t& fuel, uint64_t need) {
  // set_fuel holds nothing back without an interrupt check, so past this line there is one to
  // call.
  if (s.fuel_held_back_ == 0) return Refill::Short;
  if (s.interrupt_()) {
    s.interrupted_ = true;
    return Refill::Stop;
  }
  const uint64_t missing = need > fuel ? need - fuel : 0;
  // At least a slice, more if a single charge needs it, but no more than is left. When even that
  // is too little, the rest is still handed over and the result is Short.
  const uint64_t handed = std::min(s.fuel_held_back_, std::max(kInterruptSliceFuel, missing));
  fuel += handed;
  s.fuel_held_back_ -= handed;
  return fuel >= need ? Refill::Covered : Refill::Short;
}

void Store::set_fuel(uint64_t fuel) {
  // With an interrupt check set, only one slice is spendable at first, which forces execution back
  // through refill(). The two parts add up to the amount given.
  fuel_ = interrupt_ ? std::min(fuel, kInterruptSliceFuel) : fuel;
  fuel_held_back_ = fuel - fuel_;
}

void Store::set_interrupt(std::function<bool()> check) {
  // Read before interrupt_ changes, then split anew, because the split depends on whether a check
  // is set.
  const uint64_t total = this->fuel();
  interrupt_ = std::move(check);
  set_fuel(total);
}

// Equal signatures share one id. The types sit in a deque because appending to it does not move
// existing elements, and functions keep pointers to them.
uint32_t Store::intern_type(const FuncType& type) {
  std::deque<FuncType>& types = parts_->types;
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == type) return static_cast<uint32_t>(i);
  types.push_back(type);
  return static_cast<uint32_t>(types.size() - 1);
}

FuncInstance* Store::create_host_function(const FuncType& type, HostFunction fn) {
  auto f = StoreAccess::new_function(*this);
  f->type = &parts_->types[intern_type(type)];
  f->host = std::move(fn);
  // The list owns the function through a unique_ptr, so the returned pointer survives growth of
  // the list.
  parts_->functions.push_back(std::move(f));
  return parts_->functions.back().get();
}

Result<MemoryInstance*> Store::create_memory(const MemoryType& type) {
  if (parts_->memories.size() >= limits_.memories)
    return fail("memory count exceeds the store's limit");
  // Checked before allocating, in 64 bits, so a large minimum cannot wrap below the limit.
  if (uint64_t{type.limits.min} * kPageBytes > limits_.memory_bytes)
    return fail(memory_minimum_message(type.limits.min));
  auto m = std::make_unique<MemoryInstance>();
  m->type = type;
  if (!m->bytes.grow_to(uint64_t{type.limits.min} * kPageBytes))
    return fail(memory_minimum_message(type.limits.min));
  parts_->memories.push_back(std::move(m));
  return parts_->memories.back().get();
}

Result<TableInstance*> Store::create_table(const TableType& type, Value init) {
  if (parts_->tables.size() >= limits_.tables) return fail("table count exceeds the store's limit");
  // The same per-table and store-wide limits as in table_may_grow, applied to the initial size.
  if (type.limits.min > limits_.table_elements ||
      type.limits.min > limits_.table_elements_total -
                            std::min(table_elements_in_use_, limits_.table_elements_total))
    return fail(table_minimum_message(type.limits.min));
  auto t = std::make_unique<TableInstance>();
  t->type = type;
  try {
    t->elements.assign(type.limits.min, init.bits);
  } catch (const std::bad_alloc&) {
    return fail(table_minimum_message(type.limits.min));
  }
  // Counted only once the elements exist; the failure returns above leave the budget untouched.
  table_elements_in_use_ += type.limits.min;
  parts_->tables.push_back(std::move(t));
  return parts_->tables.back().get();
}

GlobalInstance* Store::create_global(const GlobalType& type, Value init) {
  auto g = std::make_unique<GlobalInstance>();
  g->type = type;
  g->bits = init.bits;
  parts_->globals.push_back(std::move(g));
  return parts_->globals.back().get();
}

const FuncType& Store::type_of(const FuncInstance* func) const { return *func->type; }

// Arguments are read from slots[0] on and results written back over them, so slots needs room for
// the larger of the two counts. With two parameters and one result, values holds the arguments at
// 0 and 1 and the result at 2, which ends up in slots[0].
RunResult<void> call_host(Store& store, FuncInstance& func, Instance* caller, uint64_t* slots) {
  const FuncType& t = *func.type;
  const size_t np = t.params.size();
  const size_t nr = t.results.size();
  // Host calls are frequent (every storage access of a contract): no allocation for the usual
  // handful of values.
  constexpr size_t kInline = 16;
  Value inline_values[kInline];
  std::vector<Value> heap_values;
  Value* values = inline_values;
  // Parameters and results share the 16 places: 10 and 6 fit inline, 10 and 7 go to the heap.
  if (np + nr > kInline) {
    heap_values.resize(np + nr);
    values = heap_values.data();
  }
  for (size_t i = 0; i < np; ++i) values[i] = Value{t.params[i], slots[i]};
  // Results start as defaults of their declared types, so one the host function leaves alone is
  // still well formed.
  for (size_t i = 0; i < nr; ++i) values[np + i] = default_value(t.results[i]);
  Caller c(store, caller);
  auto r = func.host(c, std::span<const Value>(values, np), std::span<Value>(values + np, nr));
  // On failure the results are not copied back.
  if (!r) return std::unexpected(RunError{std::move(r.error())});
  for (size_t i = 0; i < nr; ++i) slots[i] = values[np + i].bits;
  return {};
}

RunResult<std::vector<Value>> Store::call(FuncInstance* func, std::span<const Value> args) {
  const FuncType& t = *func->type;
  if (args.size() != t.params.size())
    return std::unexpected(RunError{std::string("wrong number of arguments")});
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].type != t.params[i])
      return std::unexpected(RunError{std::string("argument type mismatch")});
  ExecStack& es = parts_->stack;
  // Calls can nest: one made from inside a host function starts above the slots already in use.
  const size_t base = es.slot_top;
  // Arguments and results occupy the same slots, so the wider list decides the space needed.
  const size_t width = std::max(t.params.size(), t.results.size());
  if (base + width > ExecStack::kSlots) return std::unexpected(RunError{Trap::StackExhausted});
  for (size_t i = 0; i < args.size(); ++i) es.slots[base + i] = args[i].bits;
  RunResult<void> r;
  if (func->code) {
    r = interpret(*this, *func, base);
  } else {
    // Raised so that a nested call from the host function cannot overwrite these slots, and
    // lowered again on success and error alike. With base 0 and three parameters, a nested call
    // starts at slot 3.
    es.slot_top = base + width;
    r = call_host(*this, *func, nullptr, es.slots.get() + base);
    es.slot_top = base;
  }
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<Value> out(t.results.size());
  // Slots hold bare bits; the signature supplies the type of each result.
  for (size_t i = 0; i < out.size(); ++i) out[i] = Value{t.results[i], es.slots[base + i]};
  return out;
}

}  // namespace orvane::wasm
