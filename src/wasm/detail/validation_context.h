#pragma once
// What the type checker of a function body needs to know about the module around it: the
// index spaces (imports first), segment counts and the functions that may be referenced.
// Internal to the validator.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm::detail {

struct ValidationContext {
  const std::vector<FuncType>* types = nullptr;
  // The parameter and result lists of each type, with lists of equal contents sharing one
  // storage: the operand stack holds a pushed list as one entry, and a list checked against the
  // same storage it was pushed from matches at once, however wide.
  std::vector<std::span<const ValType>> params;
  std::vector<std::span<const ValType>> results;
  std::vector<uint32_t> function_types;  // type index of each function, imports first
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals;
  std::vector<ValType> element_types;
  std::optional<uint32_t> data_count;
  // Functions named outside function bodies (element segments, global initialisers, exports):
  // the only ones `ref.func` in a body may take.
  std::vector<bool> declared_references;
};

// Type-checks one body and fills its max_stack_height.
Result<void> validate_function(const ValidationContext& context, Function& function);

}  // namespace orvane::wasm::detail
