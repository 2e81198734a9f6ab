// Linking and instantiation: resolve imports, allocate the module's own functions, tables,
// memories and globals in the store, apply the active segments and run the start function.

#include <algorithm>
#include <cstring>

#include "wasm/detail/runtime.h"

namespace orvane::wasm {
namespace {

std::string import_name(const Import& im) { return "`" + im.module + "::" + im.name + "`"; }

RunError link_error(std::string text) { return RunError{std::move(text)}; }

// An imported table or memory of `actual` limits satisfies a declared `wanted` one when it is at
// least as large and at most as growable.
bool limits_match(const Limits& actual, const Limits& wanted) {
  if (actual.min < wanted.min) return false;
  if (wanted.max) {
    if (!actual.max) return false;
    if (*actual.max > *wanted.max) return false;
  }
  return true;
}

uint64_t eval_const(const ConstExpr& e, const Instance& instance) {
  Instance& inst = const_cast<Instance&>(instance);
  switch (e.kind) {
    case ConstExpr::Kind::I32Const: return static_cast<uint32_t>(e.bits);
    case ConstExpr::Kind::F32Const: return static_cast<uint32_t>(e.bits);
    case ConstExpr::Kind::I64Const:
    case ConstExpr::Kind::F64Const: return e.bits;
    case ConstExpr::Kind::RefNull: return 0;
    case ConstExpr::Kind::RefFunc:
      return reinterpret_cast<uintptr_t>(InstanceAccess::functions(inst)[e.index]);
    case ConstExpr::Kind::GlobalGet: return InstanceAccess::globals(inst)[e.index]->bits;
  }
  return 0;
}

// Capacity for `extra` more entries; a store that many modules are instantiated into still
// grows geometrically.
template <class T>
void make_room(std::vector<T>& v, size_t extra) {
  if (v.capacity() - v.size() >= extra) return;
  v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

}  // namespace

namespace {

// Eight bytes at a time, each word folded in by a multiplication. Import names are short and every
// contract run looks each of its imports up, so this is much cheaper than a general string hash;
// only how evenly the few definitions spread over the buckets depends on it.
uint64_t fold_name(std::string_view s, uint64_t h) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  const char* p = s.data();
  size_t left = s.size();
  for (; left >= 8; left -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMultiplier;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  if (left > 0) std::memcpy(&w, p, left);
  h = (h ^ w ^ (uint64_t{s.size()} << 56)) * kMultiplier;
  return h ^ (h >> 32);
}

}  // namespace

size_t Linker::NameHash::operator()(NameView name) const {
  return fold_name(name.second, fold_name(name.first, 0x243F6A8885A308D3u));
}

Result<void> Linker::define_host(std::string module, std::string name, FuncType type,
                                 HostFunction fn) {
  auto key = std::make_pair(std::move(module), std::move(name));
  if (definitions_.contains(key))
    return fail("import `" + key.first + "::" + key.second + "` defined twice");
  definitions_.emplace(std::move(key), HostDefinition{std::move(type), std::move(fn)});
  return {};
}

Result<void> Linker::define(std::string module, std::string name, Extern item) {
  auto key = std::make_pair(std::move(module), std::move(name));
  if (definitions_.contains(key))
    return fail("import `" + key.first + "::" + key.second + "` defined twice");
  definitions_.emplace(std::move(key), item);
  return {};
}

Result<void> Linker::define_instance(const std::string& module, const Instance& instance) {
  for (const auto& [name, item] : instance.exports()) {
    // Re-registering a module name replaces what it held before.
    definitions_.insert_or_assign(std::make_pair(module, name), Definition{item});
  }
  return {};
}

RunResult<Instance*> Linker::instantiate(Store& store, const ModuleHandle& handle) const {
  const Module& m = module_of(*handle);
  const CompiledModule& compiled = *handle;
  auto& instances = StoreAccess::instances(store);
  if (instances.size() >= store.limits().instances)
    return std::unexpected(link_error("instance count exceeds the store's limit"));

  // Refuse what the limiter forbids before allocating anything.
  const ResourceLimits& limits = store.limits();
  if (StoreAccess::tables(store).size() + m.tables.size() > limits.tables)
    return std::unexpected(link_error("table count exceeds the store's limit"));
  if (StoreAccess::memories(store).size() + m.memories.size() > limits.memories)
    return std::unexpected(link_error("memory count exceeds the store's limit"));
  for (const MemoryType& mt : m.memories)
    if (uint64_t{mt.limits.min} * kPageBytes > limits.memory_bytes)
      return std::unexpected(link_error(memory_minimum_message(mt.limits.min)));
  uint64_t table_elements = StoreAccess::table_elements(store);
  for (const TableType& t : m.tables) {
    table_elements += t.limits.min;
    if (t.limits.min > limits.table_elements || table_elements > limits.table_elements_total)
      return std::unexpected(link_error(table_minimum_message(t.limits.min)));
  }

  auto owned = StoreAccess::new_instance(store);
  Instance& inst = *owned;
  InstanceAccess::module(inst) = handle;
  auto& funcs = InstanceAccess::functions(inst);
  auto& tables = InstanceAccess::tables(inst);
  auto& memories = InstanceAccess::memories(inst);
  auto& globals = InstanceAccess::globals(inst);
  auto& types = InstanceAccess::types(inst);
  // Every contract run instantiates once: room for what the module adds is made in one step
  // rather than grown entry by entry.
  types.reserve(m.types.size());
  StoreAccess::intern_module_types(store, handle, types);
  funcs.reserve(m.imports.size() + compiled.functions.size());
  auto& store_funcs = StoreAccess::functions(store);
  make_room(store_funcs, m.imports.size() + compiled.functions.size());

  // Imports, in order.
  for (const Import& im : m.imports) {
    auto it = definitions_.find(NameView(im.module, im.name));
    if (it == definitions_.end())
      return std::unexpected(
          link_error("unknown import: " + import_name(im) + " has not been defined"));
    // Built only on the way out: instantiation is part of every contract run.
    const auto incompatible = [&im] { return "incompatible import type for " + import_name(im); };
    if (const auto* host = std::get_if<HostDefinition>(&it->second)) {
      if (im.kind != ExternKind::Func || host->type != m.types[im.func_type])
        return std::unexpected(link_error(incompatible()));
      // The type was interned with the module's own types above: no second search for it.
      auto f = StoreAccess::new_function(store);
      f->type = types[im.func_type];
      f->host = host->fn;
      funcs.push_back(f.get());
      store_funcs.push_back(std::move(f));
      continue;
    }
    const Extern& item = std::get<Extern>(it->second);
    switch (im.kind) {
      case ExternKind::Func: {
        auto* f = std::get_if<FuncInstance*>(&item);
        if (!f || *(*f)->type != m.types[im.func_type])
          return std::unexpected(link_error(incompatible()));
        funcs.push_back(*f);
        break;
      }
      case ExternKind::Table: {
        auto* t = std::get_if<TableInstance*>(&item);
        if (!t || (*t)->type.element != im.table.element)
          return std::unexpected(link_error(incompatible()));
        Limits actual{(*t)->size(), (*t)->type.limits.max};
        if (!limits_match(actual, im.table.limits))
          return std::unexpected(link_error(incompatible()));
        tables.push_back(*t);
        break;
      }
      case ExternKind::Memory: {
        auto* mem = std::get_if<MemoryInstance*>(&item);
        if (!mem) return std::unexpected(link_error(incompatible()));
        Limits actual{(*mem)->pages(), (*mem)->type.limits.max};
        if (!limits_match(actual, im.memory.limits))
          return std::unexpected(link_error(incompatible()));
        memories.push_back(*mem);
        break;
      }
      case ExternKind::Global: {
        auto* g = std::get_if<GlobalInstance*>(&item);
        if (!g || (*g)->type != im.global) return std::unexpected(link_error(incompatible()));
        globals.push_back(*g);
        break;
      }
    }
  }

  // Paid for before anything of the module's own is allocated.
  if (const uint64_t cost = compiled.instantiation_fuel; cost > 0) {
    if (cost > store.fuel()) {
      store.set_fuel(0);
      return std::unexpected(RunError{Trap::OutOfFuel});
    }
    store.set_fuel(store.fuel() - cost);
  }

  // The module's own functions.
  const uint32_t imported_funcs = static_cast<uint32_t>(funcs.size());
  for (uint32_t i = 0; i < compiled.functions.size(); ++i) {
    auto f = StoreAccess::new_function(store);
    f->type = types[compiled.functions[i].type_index];
    f->instance = &inst;
    f->code = &compiled.functions[i];
    funcs.push_back(f.get());
    store_funcs.push_back(std::move(f));
  }
  (void)imported_funcs;

  // Globals, each initialised from the imported or earlier globals.
  for (const Global& g : m.globals) {
    const uint64_t bits = eval_const(g.init, inst);
    globals.push_back(store.create_global(g.type, Value{g.type.type, bits}));
  }

  for (const TableType& t : m.tables) {
    auto table = store.create_table(t, Value::null(t.element));
    if (!table) return std::unexpected(link_error(table.error().message));
    tables.push_back(*table);
  }
  for (const MemoryType& mt : m.memories) {
    auto memory = store.create_memory(mt);
    if (!memory) return std::unexpected(link_error(memory.error().message));
    memories.push_back(*memory);
  }

  auto& exports = InstanceAccess::exports(inst);
  for (const Export& e : m.exports) {
    Extern item;
    switch (e.kind) {
      case ExternKind::Func: item = funcs[e.index]; break;
      case ExternKind::Table: item = tables[e.index]; break;
      case ExternKind::Memory: item = memories[e.index]; break;
      case ExternKind::Global: item = globals[e.index]; break;
    }
    exports.emplace(e.name, item);
  }

  // Element segments are evaluated once; active and declarative ones count as dropped after
  // instantiation.
  auto& element_values = InstanceAccess::element_values(inst);
  auto& dropped_elements = InstanceAccess::dropped_elements(inst);
  auto& dropped_data = InstanceAccess::dropped_data(inst);
  element_values.resize(m.elements.size());
  dropped_elements.assign(m.elements.size(), 0);
  dropped_data.assign(m.data.size(), 0);
  for (size_t i = 0; i < m.elements.size(); ++i) {
    const ElementSegment& seg = m.elements[i];
    element_values[i].reserve(seg.items.size());
    for (const ConstExpr& item : seg.items) element_values[i].push_back(eval_const(item, inst));
  }

  // The instance is registered before the segments are applied: a trap there leaves the writes
  // already made to imported tables and memories, and those may refer to its functions.
  instances.push_back(std::move(owned));

  for (size_t i = 0; i < m.elements.size(); ++i) {
    const ElementSegment& seg = m.elements[i];
    if (seg.mode == ElementSegment::Mode::Passive) continue;
    dropped_elements[i] = 1;
    if (seg.mode == ElementSegment::Mode::Declarative) continue;
    const uint64_t offset = static_cast<uint32_t>(eval_const(seg.offset, inst));
    TableInstance* t = tables[seg.table];
    const auto& items = element_values[i];
    if (offset + items.size() > t->elements.size())
      return std::unexpected(RunError{Trap::TableOutOfBounds});
    std::copy(items.begin(), items.end(), t->elements.begin() + static_cast<ptrdiff_t>(offset));
  }
  for (size_t i = 0; i < m.data.size(); ++i) {
    const DataSegment& seg = m.data[i];
    if (seg.mode != DataSegment::Mode::Active) continue;
    dropped_data[i] = 1;
    const uint64_t offset = static_cast<uint32_t>(eval_const(seg.offset, inst));
    MemoryInstance* mem = memories[seg.memory];
    if (!mem->write(offset, seg.bytes)) return std::unexpected(RunError{Trap::MemoryOutOfBounds});
  }

  if (m.start) {
    auto r = store.call(funcs[*m.start], {});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return &inst;
}

}  // namespace orvane::wasm
