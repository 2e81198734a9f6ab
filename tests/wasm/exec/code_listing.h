#pragma once
// A readable listing of the internal code the translator makes of a function, for tests that
// check which instruction shapes a program becomes (a fused shape that silently stops forming
// would leave every fuel test passing while the fast path goes untested) and for reading what a
// hot loop turns into while tuning.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "wasm/detail/code.h"

namespace orvane::wasm::testing {

inline const char* iop_name(IOp op) {
  static const char* const kNames[] = {
#define ORVANE_X(id, text, code, imm, sig) #id,
      ORVANE_WASM_OPCODES(ORVANE_X) ORVANE_WASM_PREFIXED_OPCODES(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(id, words) #id,
          ORVANE_WASM_INTERNAL_OPS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(id) #id "_imm",
              ORVANE_WASM_IMM_BINARY_OPS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(id) "br_if_" #id, "br_unless_" #id, "br_if_" #id "_imm", "br_unless_" #id "_imm",
                  ORVANE_WASM_FUSED_COMPARES(ORVANE_X)
#undef ORVANE_X
                      "br_if_i32_eqz",
      "br_unless_i32_eqz",
#define ORVANE_X(id, T, R) #id "_add", #id "_add_imm", #id "_add_imm_set",
      ORVANE_WASM_LOADS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(id, T) #id "_const", #id "_add_imm", #id "_add_imm_const",
          ORVANE_WASM_STORES(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(add, cmp) #add "_br_if_" #cmp, #add "_br_if_" #cmp "_imm", #add "_imm_br_if_" #cmp, \
                           #add "_imm_br_if_" #cmp "_imm",
              ORVANE_WASM_STEPPED_BRANCHES(ORVANE_X)
#undef ORVANE_X
                  "i32_add_br_if_nz",
      "i32_add_imm_br_if_nz", "copy_enter", "copy2_enter", "constant_enter",
      "i32_add_imm_enter",
#define ORVANE_X(outer, inner) #outer "_" #inner "_imm",
      ORVANE_WASM_OPERAND_FOLDS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(outer, load, T, R) #outer "_" #load, #outer "_" #load "_add_imm", #outer "_" #load "_add",
      ORVANE_WASM_LOADED_OPERANDS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(store, T, op) #store "_" #op,
      ORVANE_WASM_STORED_RESULTS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(load, T, R, cmp) #load "_br_if_" #cmp, #load "_br_if_" #cmp "_imm", #load "_step_br_if_" #cmp, \
                                  #load "_step_br_if_" #cmp "_imm",
      ORVANE_WASM_LOADED_BRANCHES(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(store, T, cmp) #store "_const_i32_add_br_if_" #cmp, #store "_const_i32_add_br_if_" #cmp "_imm", \
                                #store "_const_i32_add_imm_br_if_" #cmp, #store "_const_i32_add_imm_br_if_" #cmp "_imm",
      ORVANE_WASM_STORED_STEPS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(outer, load, T, R) #outer "_" #load "_eqz", #outer "_" #load "_eqz_add_imm",
      ORVANE_WASM_TESTED_LOADED_OPERANDS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(outer, first, second) #outer "_" #first "_" #second "_imm",
      ORVANE_WASM_PAIRED_FOLDS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(outer, inner) #outer "_" #inner,
      ORVANE_WASM_NESTED_BINARY(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(add, mul) #add "_" #mul "_imm",
      ORVANE_WASM_SCALED_ADDS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(outer, first, second) #outer "_" #first "_" #second "_imm_run",
      ORVANE_WASM_PAIRED_FOLDS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(first, second) #first "_imm_" #second "_imm",
      ORVANE_WASM_CONSTANT_CHAINS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(acc, add, cmp) #acc "_" #add "_imm_br_if_" #cmp, #acc "_" #add "_imm_br_if_" #cmp "_imm",
      ORVANE_WASM_ACCUMULATED_STEPS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(cmp) "side_steps_i32_add_imm_br_if_" #cmp, "side_steps_i32_add_imm_br_if_" #cmp "_imm", \
                      "side_steps_scan_i32_add_imm_br_if_" #cmp, "side_steps_scan_i32_add_imm_br_if_" #cmp "_imm",
      ORVANE_WASM_SIDE_STEPPED(ORVANE_X)
#undef ORVANE_X
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(IOp::count),
                "the listing names every internal instruction");
  return static_cast<size_t>(op) < static_cast<size_t>(IOp::count) ? kNames[static_cast<size_t>(op)] : "?";
}

struct ListedOp {
  uint32_t pc;
  IOp op;
  uint32_t words;  // with its operands
};

// The function's instructions in code order. Every instruction but `fuel` (and the lone
// instruction of a body too large to run) has a metadata record giving its size.
inline std::vector<ListedOp> list_ops(const CompiledFunction& fn) {
  std::map<const void*, IOp> by_handler;
  const void* const* handlers = interpreter_handlers();
  for (size_t i = 0; i < static_cast<size_t>(IOp::count); ++i) by_handler.emplace(handlers[i], static_cast<IOp>(i));
  std::map<uint32_t, uint32_t> words;
  for (const OpMeta& m : fn.meta) words[m.pc] = m.words;
  std::vector<ListedOp> out;
  for (uint32_t pc = 0; pc < fn.code.size();) {
    auto h = by_handler.find(fn.code[pc].handler);
    const IOp op = h == by_handler.end() ? IOp::count : h->second;
    uint32_t n = op == IOp::fuel ? 2 : 1;
    if (auto w = words.find(pc); w != words.end()) n = w->second;
    out.push_back({pc, op, n});
    pc += n;
  }
  return out;
}

inline std::vector<IOp> op_sequence(const CompiledFunction& fn) {
  std::vector<IOp> ops;
  for (const ListedOp& l : list_ops(fn)) ops.push_back(l.op);
  return ops;
}

// One line per instruction: pc, name, each operand word as its four 16-bit fields, and for a
// branch whose first operand word holds the offset, the target.
inline std::string listing(const CompiledFunction& fn) {
  std::string text;
  for (const ListedOp& l : list_ops(fn)) {
    char line[80];
    std::snprintf(line, sizeof line, "%5u  %-28s", l.pc, iop_name(l.op));
    text += line;
    for (uint32_t i = 1; i < l.words; ++i) {
      const Word w = fn.code[l.pc + i];
      std::snprintf(line, sizeof line, " [%u %u %u %u]", w.s.a, w.s.b, w.s.c, w.s.d);
      text += line;
    }
    const std::string name = iop_name(l.op);
    if ((name.rfind("br", 0) == 0 || name.find("_br_if_") != std::string::npos) && l.op != IOp::br_table && l.words > 1) {
      std::snprintf(line, sizeof line, "  -> %d", static_cast<int>(l.pc) + fn.code[l.pc + 1].br.rel);
      text += line;
    }
    text += '\n';
  }
  return text;
}

}  // namespace orvane::wasm::testing
