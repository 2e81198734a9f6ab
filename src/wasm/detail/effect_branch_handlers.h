#pragma once
// Handlers of the instructions that join a memory access with the branch right after it
// (code.h: ORVANE_WASM_LOADED_BRANCHES, ORVANE_WASM_STORED_STEPS), as macros the interpreter's loop expands: they work on
// its registers (pc, fp, mbase, msize) and with its TAKE, SKIP, NEXT and TRAP.
//
// Such an instruction holds two effects, the access's trap and the branch. Its record names the
// access as its effect, so a budget that pays for the access but not for the branch ends the
// affordable part of the run right after the instruction; the copy of that part then runs the
// instruction's cut form, the access alone, which falls into the out-of-fuel trap. The branch
// ends its run, so it only runs when the whole run is paid.

#include <algorithm>
#include <cstdint>

#include "wasm/detail/code.h"

namespace orvane::wasm {

// The last instruction of the affordable part of a run ending at `end` when `budget` pays for it
// only up to its effect, or null.
inline const OpMeta* paid_up_to_its_effect(const CompiledFunction& fn, uint32_t fuel_pc, uint32_t end,
                                           uint64_t budget) {
  auto it = std::upper_bound(fn.meta.begin(), fn.meta.end(), fuel_pc,
                             [](uint32_t p, const OpMeta& m) { return p < m.pc; });
  for (; it != fn.meta.end() && it->fuel_pc == fuel_pc && it->pc < end; ++it)
    if (it->pc + it->words == end) return it->has_effect && it->cost_before + it->cost > budget ? &*it : nullptr;
  return nullptr;
}

}  // namespace orvane::wasm

// The load: the address, kept in its slot, then the value, in `value` and its destination.
#define ORVANE_LOADED_BRANCH_LOAD(T, R)                                           \
  const uint32_t address = static_cast<uint32_t>(fp[pc[2].si.a]) + pc[3].w.lo;    \
  fp[pc[2].si.b] = address;                                                       \
  const uint64_t ea = uint64_t{address} + pc[2].si.imm;                           \
  if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                      \
  T loaded;                                                                       \
  std::memcpy(&loaded, mbase + ea, sizeof(T));                                    \
  const R value = static_cast<R>(loaded);                                         \
  fp[pc[1].br.x] = value

#define ORVANE_LOADED_BRANCH_HANDLERS(load, T, R, cmp)                            \
  L_##load##_br_if_##cmp : {                                                      \
    ORVANE_LOADED_BRANCH_LOAD(T, R);                                              \
    if (apply(&numeric::cmp, value, fp[pc[1].br.y])) TAKE();                      \
    SKIP(4);                                                                      \
  }                                                                               \
  L_##load##_br_if_##cmp##_imm : {                                                \
    ORVANE_LOADED_BRANCH_LOAD(T, R);                                              \
    if (apply(&numeric::cmp, value, uint64_t{pc[3].w.hi})) TAKE();                \
    SKIP(4);                                                                      \
  }                                                                               \
  L_##load##_br_if_##cmp##_cut : {                                                \
    ORVANE_LOADED_BRANCH_LOAD(T, R);                                              \
    pc += 4;                                                                      \
    NEXT();                                                                       \
  }

// The load then the step of its address: the value, in `value` and its destination, then the
// stepped address in the step's slot and its copy.
#define ORVANE_STEPPED_LOAD(T, R)                                                 \
  const uint32_t address = static_cast<uint32_t>(fp[pc[2].si.a]);                 \
  const uint64_t ea = uint64_t{address} + pc[2].si.imm;                           \
  if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                      \
  T loaded;                                                                       \
  std::memcpy(&loaded, mbase + ea, sizeof(T));                                    \
  const R value = static_cast<R>(loaded);                                         \
  fp[pc[1].br.x] = value;                                                         \
  const uint64_t stepped = static_cast<uint32_t>(address + pc[3].w.lo);           \
  fp[pc[2].si.b] = stepped;                                                       \
  fp[pc[4].s.a] = stepped

#define ORVANE_STEPPED_LOAD_BRANCH_HANDLERS(load, T, R, cmp)                      \
  L_##load##_step_br_if_##cmp : {                                                 \
    ORVANE_STEPPED_LOAD(T, R);                                                    \
    if (apply(&numeric::cmp, value, fp[pc[1].br.y])) TAKE();                      \
    SKIP(5);                                                                      \
  }                                                                               \
  L_##load##_step_br_if_##cmp##_imm : {                                           \
    ORVANE_STEPPED_LOAD(T, R);                                                    \
    if (apply(&numeric::cmp, value, uint64_t{pc[3].w.hi})) TAKE();                \
    SKIP(5);                                                                      \
  }                                                                               \
  L_##load##_step_br_if_##cmp##_cut : {                                           \
    ORVANE_STEPPED_LOAD(T, R);                                                    \
    pc += 5;                                                                      \
    NEXT();                                                                       \
  }

// {instruction, its cut form} for the forms of one entry.
#define ORVANE_LOADED_BRANCH_CUTS(load, T, R, cmp)                                \
  {&&L_##load##_br_if_##cmp, &&L_##load##_br_if_##cmp##_cut},                     \
      {&&L_##load##_br_if_##cmp##_imm, &&L_##load##_br_if_##cmp##_cut},           \
      {&&L_##load##_step_br_if_##cmp, &&L_##load##_step_br_if_##cmp##_cut},       \
      {&&L_##load##_step_br_if_##cmp##_imm, &&L_##load##_step_br_if_##cmp##_cut},

// The store of the constant, then the step of the counter into `sum`.
#define ORVANE_STORED_CONSTANT(T)                                                 \
  const uint32_t address = static_cast<uint32_t>(fp[pc[3].si.a]) + pc[4].w.lo;    \
  const uint64_t ea = uint64_t{address} + pc[3].si.imm;                           \
  if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                      \
  const T stored = static_cast<T>(sign_extended(pc[4].w.hi));                     \
  std::memcpy(mbase + ea, &stored, sizeof(T))
//
// A loop of this one instruction whose counter is also the address (a run of `fuel` and the
// instruction, branching back to the `fuel`) goes round inside the handler while the budget
// pays for each round, charging the run per round as the `fuel` instruction would, with the
// counter kept in a register as well as in its slot: the round trip through the slot is what
// such a loop would otherwise wait on. A short budget leaves through TAKE to the `fuel`.
#define ORVANE_STORED_STEP(T, addend, bound, cmp)                                 \
  ORVANE_STORED_CONSTANT(T);                                                      \
  uint64_t sum = apply(&numeric::i32_add, fp[pc[1].br.y], addend);                \
  fp[pc[1].br.x] = sum;                                                           \
  if (!apply(&numeric::cmp, sum, bound)) SKIP(5);                                 \
  if (pc[1].br.rel == -2 && pc[-2].handler == &&L_fuel && pc[1].br.x == pc[1].br.y && \
      pc[3].si.a == pc[1].br.x) {                                                 \
    const uint64_t run_cost = pc[-1].u64;                                         \
    const uint16_t counter = pc[1].br.x;                                          \
    const uint32_t address_addend = pc[4].w.lo;                                   \
    const uint32_t offset = pc[3].si.imm;                                         \
    const T stored = static_cast<T>(sign_extended(pc[4].w.hi));                   \
    while (run_cost <= fuel) {                                                    \
      fuel -= run_cost;                                                           \
      const uint64_t ea = uint64_t{static_cast<uint32_t>(sum) + address_addend} + offset; \
      if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                  \
      std::memcpy(mbase + ea, &stored, sizeof(T));                                \
      sum = apply(&numeric::i32_add, sum, addend);                                \
      fp[counter] = sum;                                                          \
      if (!apply(&numeric::cmp, sum, bound)) SKIP(5);                             \
    }                                                                             \
  }                                                                               \
  TAKE()

#define ORVANE_STORED_STEP_HANDLERS(store, T, cmp)                                \
  L_##store##_const_i32_add_br_if_##cmp : {                                       \
    ORVANE_STORED_STEP(T, fp[pc[2].w.lo], fp[pc[2].w.hi], cmp);                   \
  }                                                                               \
  L_##store##_const_i32_add_br_if_##cmp##_imm : {                                 \
    ORVANE_STORED_STEP(T, fp[pc[2].w.lo], uint64_t{pc[2].w.hi}, cmp);             \
  }                                                                               \
  L_##store##_const_i32_add_imm_br_if_##cmp : {                                   \
    ORVANE_STORED_STEP(T, uint64_t{pc[2].w.lo}, fp[pc[2].w.hi], cmp);             \
  }                                                                               \
  L_##store##_const_i32_add_imm_br_if_##cmp##_imm : {                             \
    ORVANE_STORED_STEP(T, uint64_t{pc[2].w.lo}, uint64_t{pc[2].w.hi}, cmp);       \
  }                                                                               \
  L_##store##_const_i32_step_##cmp##_cut : {                                      \
    ORVANE_STORED_CONSTANT(T);                                                    \
    pc += 5;                                                                      \
    NEXT();                                                                       \
  }

#define ORVANE_STORED_STEP_CUTS(store, T, cmp)                                    \
  {&&L_##store##_const_i32_add_br_if_##cmp, &&L_##store##_const_i32_step_##cmp##_cut},               \
      {&&L_##store##_const_i32_add_br_if_##cmp##_imm, &&L_##store##_const_i32_step_##cmp##_cut},     \
      {&&L_##store##_const_i32_add_imm_br_if_##cmp, &&L_##store##_const_i32_step_##cmp##_cut},       \
      {&&L_##store##_const_i32_add_imm_br_if_##cmp##_imm, &&L_##store##_const_i32_step_##cmp##_cut},

// outer(s.b, the zero test of the value loaded at `ea`) into s.a.
#define ORVANE_TESTED_LOADED_AT(outer, T, R, ea)                                  \
  do {                                                                            \
    if ((ea) + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                  \
    T loaded;                                                                     \
    std::memcpy(&loaded, mbase + (ea), sizeof(T));                                \
    const uint64_t zero = static_cast<R>(loaded) == 0 ? 1 : 0;                    \
    fp[pc[1].s.a] = apply(&numeric::outer, fp[pc[1].s.b], zero);                  \
  } while (0)
#define ORVANE_TESTED_LOADED_HANDLERS(outer, load, T, R)                          \
  L_##outer##_##load##_eqz : {                                                    \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(fp[pc[1].s.c])} + pc[2].w.lo; \
    ORVANE_TESTED_LOADED_AT(outer, T, R, ea);                                     \
    pc += 3;                                                                      \
    NEXT();                                                                       \
  }                                                                               \
  L_##outer##_##load##_eqz_add_imm : {                                            \
    const uint32_t address = static_cast<uint32_t>(fp[pc[1].s.c]) + pc[2].w.hi;   \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                           \
    ORVANE_TESTED_LOADED_AT(outer, T, R, ea);                                     \
    pc += 3;                                                                      \
    NEXT();                                                                       \
  }
