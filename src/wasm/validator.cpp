/*
 * Checks a decoded module step by step against one ValidationContext and stops at the first
 * failure. build_index_spaces fills that context with the function, table, memory and global
 * spaces, imports ahead of definitions, and the later checks resolve their indices in it, so it
 * has to run first. Function bodies come last, once the set of declared function references is
 * complete. The context keeps a pointer and spans into the module's type list, so that list must
 * not change while the context is in use.
 */
#include "wasm/validator.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "wasm/detail/validation_context.h"

namespace orvane::wasm {
namespace {

using detail::ValidationContext;

// A missing maximum means no upper bound, and min equal to max passes: min 10 with max 10 is
// accepted, min 11 is not.
Result<void> check_table_limits(const Limits& limits) {
  if (limits.max && limits.min > *limits.max)
    return fail("size minimum must not be greater than maximum");
  return {};
}

Result<void> check_memory_limits(const Limits& limits) {
  // The page cap is tested before the order of the two limits, so min 70000 with max 65537 reports
  // the size error. Exactly 65536 pages is allowed.
  if (limits.min > kMaxMemoryPages || (limits.max && *limits.max > kMaxMemoryPages))
    return fail("memory size must be at most 65536 pages (4GiB)");
  if (limits.max && limits.min > *limits.max)
    return fail("size minimum must not be greater than maximum");
  return {};
}

// Constant expressions may read only imported globals, and only immutable ones: their values
// are fixed before any of the module's own initialisers run.
Result<void> check_const_expr(const ValidationContext& ctx, const ConstExpr& e, ValType expected,
                              uint32_t imported_globals) {
  ValType type = ValType::I32;
  switch (e.kind) {
    case ConstExpr::Kind::I32Const: type = ValType::I32; break;
    case ConstExpr::Kind::I64Const: type = ValType::I64; break;
    case ConstExpr::Kind::F32Const: type = ValType::F32; break;
    case ConstExpr::Kind::F64Const: type = ValType::F64; break;
    case ConstExpr::Kind::RefNull: type = e.ref_type; break;
    case ConstExpr::Kind::RefFunc:
      if (e.index >= ctx.function_types.size())
        return fail("unknown function " + std::to_string(e.index));
      type = ValType::FuncRef;
      break;
    case ConstExpr::Kind::GlobalGet: {
      // Imports fill the front of ctx.globals, so this bound alone confines the read to them. With
      // two imported globals, index 2 is refused even when the module defines a global there.
      if (e.index >= imported_globals) return fail("unknown global " + std::to_string(e.index));
      const GlobalType& g = ctx.globals[e.index];
      if (g.is_mutable) return fail("constant expression required");
      type = g.type;
      break;
    }
  }
  if (type != expected) return fail("type mismatch");
  return {};
}

// Indices beyond the function space are skipped, not reported; check_const_expr has already
// refused them by the time this runs.
void declare_reference(ValidationContext& ctx, const ConstExpr& e) {
  if (e.kind == ConstExpr::Kind::RefFunc && e.index < ctx.declared_references.size())
    ctx.declared_references[e.index] = true;
}

// Compares the elements, so two spans over different storage count as one map key when their types
// match.
struct TypeListLess {
  bool operator()(std::span<const ValType> a, std::span<const ValType> b) const {
    return std::ranges::lexicographical_compare(a, b);
  }
};

// One storage per distinct list of parameters or results.
void share_type_lists(const Module& m, ValidationContext& ctx) {
  std::map<std::span<const ValType>, std::span<const ValType>, TypeListLess> first_of;
  const auto shared = [&](const std::vector<ValType>& list) {
    // try_emplace keeps an entry that is already there, so equal lists all get the span of the
    // first one seen. For types (i32)->(i32) and (i32)->(), the three uses of [i32] share the
    // first type's params.
    return first_of.try_emplace(std::span<const ValType>(list), list).first->second;
  };
  for (const FuncType& t : m.types) {
    ctx.params.push_back(shared(t.params));
    ctx.results.push_back(shared(t.results));
  }
}

Result<void> build_index_spaces(const Module& m, ValidationContext& ctx) {
  ctx.types = &m.types;
  share_type_lists(m, ctx);
  // Order sets the numbering: with two imported functions, the first defined function has index 2.
  // Tables, memories and globals follow the same rule, so the imports must be walked before the
  // definitions.
  for (const Import& import : m.imports) {
    switch (import.kind) {
      case ExternKind::Func:
        if (import.func_type >= m.types.size()) return fail("unknown type");
        ctx.function_types.push_back(import.func_type);
        break;
      case ExternKind::Table:
        ORVANE_TRY(check_table_limits(import.table.limits));
        ctx.tables.push_back(import.table);
        break;
      case ExternKind::Memory:
        ORVANE_TRY(check_memory_limits(import.memory.limits));
        ctx.memories.push_back(import.memory);
        break;
      case ExternKind::Global: ctx.globals.push_back(import.global); break;
    }
  }
  for (const Function& f : m.functions) {
    if (f.type_index >= m.types.size()) return fail("unknown type");
    ctx.function_types.push_back(f.type_index);
  }
  for (const TableType& t : m.tables) {
    ORVANE_TRY(check_table_limits(t.limits));
    ctx.tables.push_back(t);
  }
  for (const MemoryType& mem : m.memories) {
    ORVANE_TRY(check_memory_limits(mem.limits));
    ctx.memories.push_back(mem);
  }
  // Counted after both loops, so one imported plus one defined memory is refused too.
  if (ctx.memories.size() > 1) return fail("multiple memories");
  for (const Global& g : m.globals) ctx.globals.push_back(g.type);
  for (const ElementSegment& e : m.elements) ctx.element_types.push_back(e.type);
  ctx.data_count = m.data_count;
  return {};
}

Result<void> check_globals(const Module& m, const ValidationContext& ctx) {
  const uint32_t imported = m.imported_globals();
  for (const Global& g : m.globals)
    ORVANE_TRY(check_const_expr(ctx, g.init, g.type.type, imported));
  return {};
}

Result<void> check_elements(const Module& m, const ValidationContext& ctx) {
  const uint32_t imported = m.imported_globals();
  for (const ElementSegment& seg : m.elements) {
    if (!is_reference(seg.type)) return fail("malformed reference type");
    // Only an active segment has a table and offset to check; the items below are checked in every
    // mode.
    if (seg.mode == ElementSegment::Mode::Active) {
      if (seg.table >= ctx.tables.size()) return fail("unknown table " + std::to_string(seg.table));
      if (ctx.tables[seg.table].element != seg.type) return fail("type mismatch");
      ORVANE_TRY(check_const_expr(ctx, seg.offset, ValType::I32, imported));
    }
    for (const ConstExpr& item : seg.items)
      ORVANE_TRY(check_const_expr(ctx, item, seg.type, imported));
  }
  return {};
}

Result<void> check_data(const Module& m, const ValidationContext& ctx) {
  const uint32_t imported = m.imported_globals();
  for (const DataSegment& seg : m.data) {
    if (seg.mode != DataSegment::Mode::Active) continue;
    // A module without memory fails here even for index 0, as the space is empty.
    if (seg.memory >= ctx.memories.size())
      return fail("unknown memory " + std::to_string(seg.memory));
    ORVANE_TRY(check_const_expr(ctx, seg.offset, ValType::I32, imported));
  }
  return {};
}

Result<void> check_start(const Module& m, const ValidationContext& ctx) {
  if (!m.start) return {};
  if (*m.start >= ctx.function_types.size())
    return fail("unknown function " + std::to_string(*m.start));
  // The type index needs no bound check, because build_index_spaces refused function entries that
  // point past m.types.
  const FuncType& type = m.types[ctx.function_types[*m.start]];
  if (!type.params.empty() || !type.results.empty()) return fail("start function");
  return {};
}

Result<void> check_exports(const Module& m, const ValidationContext& ctx) {
  std::set<std::string_view> names;
  for (const Export& e : m.exports) {
    // insert reports false in second when the name is already present, whatever kind of item the
    // earlier export named.
    if (!names.insert(e.name).second) return fail("duplicate export name");
    size_t limit = 0;
    const char* what = "";
    switch (e.kind) {
      case ExternKind::Func: limit = ctx.function_types.size(), what = "unknown function "; break;
      case ExternKind::Table: limit = ctx.tables.size(), what = "unknown table "; break;
      case ExternKind::Memory: limit = ctx.memories.size(), what = "unknown memory "; break;
      case ExternKind::Global: limit = ctx.globals.size(), what = "unknown global "; break;
    }
    if (e.index >= limit) return fail(what + std::to_string(e.index));
  }
  return {};
}

// Must follow build_index_spaces, as the size comes from the function space. Global initialisers,
// element items of any mode and function exports mark a function; the start function does not.
void collect_declared_references(const Module& m, ValidationContext& ctx) {
  ctx.declared_references.assign(ctx.function_types.size(), false);
  for (const Global& g : m.globals) declare_reference(ctx, g.init);
  for (const ElementSegment& seg : m.elements)
    for (const ConstExpr& item : seg.items) declare_reference(ctx, item);
  for (const Export& e : m.exports)
    if (e.kind == ExternKind::Func && e.index < ctx.declared_references.size())
      ctx.declared_references[e.index] = true;
}

}  // namespace

Result<void> validate_module(Module& module) {
  ValidationContext ctx;
  ORVANE_TRY(build_index_spaces(module, ctx));
  ORVANE_TRY(check_globals(module, ctx));
  ORVANE_TRY(check_elements(module, ctx));
  ORVANE_TRY(check_data(module, ctx));
  ORVANE_TRY(check_start(module, ctx));
  ORVANE_TRY(check_exports(module, ctx));
  collect_declared_references(module, ctx);
  for (Function& f : module.functions) ORVANE_TRY(detail::validate_function(ctx, f));
  return {};
}

}  // namespace orvane::wasm
