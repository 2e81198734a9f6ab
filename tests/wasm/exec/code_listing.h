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
#define ORVANE_FORM(name) #name,
      ORVANE_WASM_FORMS
#undef ORVANE_FORM
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(IOp::count),
                "the listing names every internal instruction");
  return static_cast<size_t>(op) < static_cast<size_t>(IOp::count) ? kNames[static_cast<size_t>(op)]
                                                                   : "?";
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
  for (size_t i = 0; i < static_cast<size_t>(IOp::count); ++i)
    by_handler.emplace(handlers[i], static_cast<IOp>(i));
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
    if ((name.rfind("br", 0) == 0 || name.find("_br_if_") != std::string::npos) &&
        l.op != IOp::br_table && l.words > 1) {
      std::snprintf(line, sizeof line, "  -> %d",
                    static_cast<int>(l.pc) + fn.code[l.pc + 1].br.rel);
      text += line;
    }
    text += '\n';
  }
  return text;
}

}  // namespace orvane::wasm::testing
