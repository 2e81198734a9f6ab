#pragma once
// Where a straight-line run stops when the fuel left does not pay for all of it, and the record
// a trap inside a run settles its fuel by: both read from the function's instruction records
// (OpMeta, in code order), so that a run ends, and a trap settles, exactly where charging
// instruction by instruction would. The interpreter's loop uses them on its slow paths only; they
// are inline because as calls they change how the compiler lays out the loop's handlers.

#include <algorithm>
#include <cstdint>

#include "wasm/detail/code.h"

namespace orvane::wasm {

// The record of the instruction starting at `pc`, or null.
inline const OpMeta* find_meta(const CompiledFunction& fn, uint32_t pc) {
  auto it = std::lower_bound(fn.meta.begin(), fn.meta.end(), pc,
                             [](const OpMeta& m, uint32_t p) { return m.pc < p; });
  if (it == fn.meta.end() || it->pc != pc) return nullptr;
  return &*it;
}

// The end of the part of a straight-line run that `budget` fuel pays for, when it does not pay
// for the whole run. Instructions before it run; the one at it would be the first whose fuel is
// missing. An instruction whose visible effect is paid for runs whole (what follows its effect is
// pure and vanishes with the trap).
inline uint32_t affordable_end(const CompiledFunction& fn, uint32_t fuel_pc, uint64_t budget) {
  auto it = std::upper_bound(fn.meta.begin(), fn.meta.end(), fuel_pc,
                             [](uint32_t p, const OpMeta& m) { return p < m.pc; });
  uint32_t end = fuel_pc + 2;
  for (; it != fn.meta.end() && it->fuel_pc == fuel_pc; ++it) {
    const OpMeta& m = *it;
    if (m.has_effect) {
      if (m.cost_before + m.cost_through_effect > budget) return m.pc;
      if (m.cost_before + m.cost > budget) return m.pc + m.words;
    } else if (m.cost_before + m.cost > budget) {
      return m.pc;
    }
    end = m.pc + m.words;
  }
  return end;
}

// The last instruction of the affordable part of a run ending at `end` when `budget` pays for it
// only up to its effect, or null.
inline const OpMeta* paid_up_to_its_effect(const CompiledFunction& fn, uint32_t fuel_pc,
                                           uint32_t end, uint64_t budget) {
  auto it = std::upper_bound(fn.meta.begin(), fn.meta.end(), fuel_pc,
                             [](uint32_t p, const OpMeta& m) { return p < m.pc; });
  for (; it != fn.meta.end() && it->fuel_pc == fuel_pc && it->pc < end; ++it)
    if (it->pc + it->words == end)
      return it->has_effect && it->cost_before + it->cost > budget ? &*it : nullptr;
  return nullptr;
}

// The last instruction of the part of a run that ends at `end`, or null when the part is empty.
inline const OpMeta* last_of_part(const CompiledFunction& fn, uint32_t fuel_pc, uint32_t end) {
  auto it = std::upper_bound(fn.meta.begin(), fn.meta.end(), fuel_pc,
                             [](uint32_t p, const OpMeta& m) { return p < m.pc; });
  for (; it != fn.meta.end() && it->fuel_pc == fuel_pc && it->pc < end; ++it)
    if (it->pc + it->words == end) return &*it;
  return nullptr;
}

}  // namespace orvane::wasm
