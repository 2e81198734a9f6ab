#pragma once
// The interpreter's internal code: what the translator makes of a validated function body.
//
// Values live in 64-bit slots of the frame: the function's locals (parameters first) followed by
// one slot per operand-stack position. Because validation fixes the operand height at every
// instruction, each operand has a fixed slot, so instructions name their operands by slot number
// instead of pushing and popping. Branch targets are resolved to relative code offsets and the
// values a branch carries are copied between known slots.
//
// Each instruction is a handler address (direct threading) followed by operand words. Fuel is
// charged by a `fuel` instruction at the start of every straight-line run for the whole run;
// OpMeta records how each instruction's cost sits in that run, so a trap or an exhausted budget
// settles the fuel to exactly what charging instruction by instruction gives.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wasm/module.h"
#include "wasm/detail/opcodes.h"

namespace orvane::wasm {

union Word {
  const void* handler;
  const void* ptr;
  uint64_t u64;
  struct {
    uint16_t a, b, c, d;
  } s;
  struct {
    int32_t rel;  // branch offset in words from the start of the branching instruction
    uint16_t x, y;
  } br;
  struct {
    uint16_t a, b;
    uint32_t imm;
  } si;
  struct {
    uint32_t lo, hi;
  } w;
};
static_assert(sizeof(Word) == 8);

// Instructions of the internal code beyond the WebAssembly ones. WebAssembly instructions that
// survive translation keep their names and take their operands by slot:
//   numeric unary: s.a = dst, s.b = operand; binary: s.a = dst, s.b = first, s.c = second
//   loads: si.a = dst, si.b = address, si.imm = offset; stores: si.a = address, si.b = value
//   unreachable: none; select: s.a = dst, s.b = first, s.c = second, s.d = condition
//   br: br.rel; br_if: br.rel, br.x = condition
//   br_table: w.lo = label count (default excluded), s.c = index, s.d = src; then count+1 words
//     br.rel (from the br_table), br.x = dst, br.y = values to copy
//   call: w.lo = function index, s.c = base slot of the arguments
//   call_direct (a function defined in the same module, so of the same instance): w.lo = the
//     callee's frame bytes, s.c = base slot of the arguments, s.d = the callee's locals beyond
//     its parameters; next: the callee's CompiledFunction; next: w.lo = the fuel of the callee's
//     first straight-line run when its code starts with that run's `fuel` (else 0), s.c = the
//     callee's parameter count, s.d = words to skip at entry when that fuel is paid (2 or 0)
//   call_indirect: w.lo = type index, s.c = base, s.d = element index slot; next: w.lo = table
//   global_get: si.a = dst, si.imm = global; global_set: si.a = src, si.imm = global
//   memory_size: s.a = dst; memory_grow: s.a = dst, s.b = delta
//   memory_fill / memory_copy: s.a = dst, s.b = value or src, s.c = count
//   memory_init: s.a = dst, s.b = src, s.c = count; next: w.lo = segment; data_drop: si.imm = segment
//   table_get: si.a = dst, si.b = index, si.imm = table; table_set: si.a = index, si.b = value
//   table_size: si.a = dst, si.imm = table
//   table_grow: s.a = dst, s.b = init, s.c = count; table_fill: s.a = index, s.b = value, s.c =
//     count; both next: w.lo = table
//   table_copy: s.a = dst, s.b = src, s.c = count; next: w.lo = dst table, w.hi = src table
//   table_init: s.a = dst, s.b = src, s.c = count; next: w.lo = table, w.hi = segment
//   elem_drop: si.imm = segment; ref_is_null: s.a = dst, s.b = src; ref_func: si.a = dst, si.imm
// X(name, operand words)
// clang-format off
#define ORVANE_WASM_INTERNAL_OPS(X) \
  X(fuel, 1)          /* u64: fuel of the straight-line run that follows */ \
  X(copy, 1)          /* s: a = dst, b = src */ \
  X(copy2, 1)         /* s: a = dst, b = src, then c = dst, d = src */ \
  X(constant, 2)      /* s.a = dst; next word: bits */ \
  X(out_of_fuel, 0) \
  X(br_copy, 2)       /* br.rel, br.x = count; next: s.a = dst, s.b = src */ \
  X(br_if_copy, 2)    /* br.rel, br.x = condition, br.y = count; next: s.a = dst, s.b = src */ \
  X(br_unless, 1)     /* br.rel, br.x = condition */ \
  X(ret, 1)           /* s.a = src, s.b = count: copy the results to slot 0 and return */ \
  X(ret_one, 1)       /* s.a = src: ret of exactly one result */ \
  X(call_direct, 3)   /* see above */ \
  X(stack_exhausted, 0)
// clang-format on

// Binary operations that also exist with a constant second operand, `<name>_imm`:
// s.a = dst, s.b = first operand; next word: the constant's bits.
// clang-format off
#define ORVANE_WASM_IMM_BINARY_OPS(X) \
  X(i32_add) X(i32_sub) X(i32_mul) X(i32_and) X(i32_or) X(i32_xor) X(i32_shl) X(i32_shr_s) X(i32_shr_u) \
  X(i32_eq) X(i32_ne) X(i32_lt_s) X(i32_lt_u) X(i32_gt_s) X(i32_gt_u) X(i32_le_s) X(i32_le_u) X(i32_ge_s) \
  X(i32_ge_u) X(i64_add) X(i64_sub) X(i64_mul) X(i64_and) X(i64_or) X(i64_xor) X(i64_shl) X(i64_shr_s) \
  X(i64_shr_u) X(i64_eq) X(i64_ne) X(i64_lt_s) X(i64_lt_u) X(i64_gt_s) X(i64_gt_u) X(i64_le_s) X(i64_le_u) \
  X(i64_ge_s) X(i64_ge_u) X(i32_rotl) X(i32_rotr) X(i64_rotl) X(i64_rotr)
// clang-format on

// Memory accesses, with the type they move and the type a load widens it to.
// clang-format off
#define ORVANE_WASM_LOADS(X) \
  X(i32_load, uint32_t, uint32_t) X(i64_load, uint64_t, uint64_t) X(f32_load, uint32_t, uint32_t) \
  X(f64_load, uint64_t, uint64_t) X(i32_load8_s, int8_t, uint32_t) X(i32_load8_u, uint8_t, uint32_t) \
  X(i32_load16_s, int16_t, uint32_t) X(i32_load16_u, uint16_t, uint32_t) X(i64_load8_s, int8_t, uint64_t) \
  X(i64_load8_u, uint8_t, uint64_t) X(i64_load16_s, int16_t, uint64_t) X(i64_load16_u, uint16_t, uint64_t) \
  X(i64_load32_s, int32_t, uint64_t) X(i64_load32_u, uint32_t, uint64_t)
#define ORVANE_WASM_STORES(X) \
  X(i32_store, uint32_t) X(i64_store, uint64_t) X(f32_store, uint32_t) X(f64_store, uint64_t) \
  X(i32_store8, uint8_t) X(i32_store16, uint16_t) X(i64_store8, uint8_t) X(i64_store16, uint16_t) \
  X(i64_store32, uint32_t)
// clang-format on

// Compiled code mostly computes an address with an `i32.add` right before the access; the add
// is folded into the access (its result only ever fed the access). The sum wraps at 32 bits
// before the access's offset is added, as the separate instructions do.
//   `<load>_add`: s.a = dst, s.b = first addend, s.c = second; next: w.lo = offset
//   `<load>_add_imm`: s.a = dst, s.b = addend slot; next: w.lo = offset, w.hi = constant addend
//   `<load>_add_imm_set`: as `_add_imm`, and the address is also written to the local s.c
//     (an address kept by `local.tee`, as pointer-walking loops do)
//   `<store>_const`: si.a = address, si.imm = offset; next: the value's bits
//   `<store>_add_imm`: s.a = addend slot, s.b = value; next: w.lo = offset, w.hi = constant addend
//   `<store>_add_imm_const`: si.a = addend slot, si.imm = offset; next: w.lo = constant addend;
//     next: the value's bits

// Comparisons fused with the conditional branch they feed: `br_if_<name>` branches when the
// comparison holds, `br_unless_<name>` (an `if`) when it does not. br.rel, br.x = first operand,
// br.y = second; the `_imm` forms take the second operand's bits from the next word.
// clang-format off
#define ORVANE_WASM_FUSED_COMPARES(X) \
  X(i32_eq) X(i32_ne) X(i32_lt_s) X(i32_lt_u) X(i32_gt_s) X(i32_gt_u) X(i32_le_s) X(i32_le_u) X(i32_ge_s) \
  X(i32_ge_u) X(i64_eq) X(i64_ne) X(i64_lt_s) X(i64_lt_u) X(i64_gt_s) X(i64_gt_u) X(i64_le_s) X(i64_le_u) \
  X(i64_ge_s) X(i64_ge_u)
// clang-format on

// Loop ends: a counter stepped by an add, then compared and branched on, as one instruction.
// `<add>_br_if_<compare>` adds slots, `<add>_imm_br_if_<compare>` a constant; either compares
// the sum with a slot or, as `..._imm`, with a constant: br.rel, br.x = the add's destination,
// br.y = its first operand; next: w.lo = the addend, w.hi = the compare's second operand, as a
// slot or as a constant's low 32 bits (sign-extended for i64). `<add>[_imm]_br_if_nz` branches
// when the sum is not 0 (w.hi unused).
// clang-format off
#define ORVANE_WASM_I32_STEP_COMPARES(X, add) \
  X(add, i32_eq) X(add, i32_ne) X(add, i32_lt_s) X(add, i32_lt_u) X(add, i32_gt_s) X(add, i32_gt_u) \
  X(add, i32_le_s) X(add, i32_le_u) X(add, i32_ge_s) X(add, i32_ge_u)
#define ORVANE_WASM_I64_STEP_COMPARES(X, add) \
  X(add, i64_eq) X(add, i64_ne) X(add, i64_lt_s) X(add, i64_lt_u) X(add, i64_gt_s) X(add, i64_gt_u) \
  X(add, i64_le_s) X(add, i64_le_u) X(add, i64_ge_s) X(add, i64_ge_u)
#define ORVANE_WASM_STEPPED_BRANCHES(X) \
  ORVANE_WASM_I32_STEP_COMPARES(X, i32_add) ORVANE_WASM_I64_STEP_COMPARES(X, i64_add)
// clang-format on

// A binary operation whose second operand is the result of an operation by a constant computed
// right before it into a temporary, as hashes and mixers chain them, sums add a scaled index
// (`i + i * 2` as `(i << 1) + i`) and loops combine their counter with a key:
// `<outer>_<inner>_imm` computes outer(s.b, inner(s.c, constant)) into s.a; next word: the
// constant's bits. Every pure integer operation of one width that has a constant form is such an
// inner one, and every one but the shifts and rotates an outer one, so the fusion depends on the
// shape of the code and not on which operations a program happens to use. An add of a product
// by a constant is the scaled add below instead.
// clang-format off
#define ORVANE_OPERAND_FOLD_INNERS_(X, outer, t)                                                          \
  X(outer, t##_add) X(outer, t##_sub) X(outer, t##_and) X(outer, t##_or) X(outer, t##_xor) X(outer, t##_shl) \
  X(outer, t##_shr_s) X(outer, t##_shr_u) X(outer, t##_rotl) X(outer, t##_rotr)
#define ORVANE_OPERAND_FOLDS_OF_(X, t)                                                                 \
  ORVANE_OPERAND_FOLD_INNERS_(X, t##_add, t) ORVANE_OPERAND_FOLD_INNERS_(X, t##_sub, t) X(t##_sub, t##_mul) \
  ORVANE_OPERAND_FOLD_INNERS_(X, t##_mul, t) X(t##_mul, t##_mul) ORVANE_OPERAND_FOLD_INNERS_(X, t##_and, t)  \
  X(t##_and, t##_mul) ORVANE_OPERAND_FOLD_INNERS_(X, t##_or, t) X(t##_or, t##_mul)                          \
  ORVANE_OPERAND_FOLD_INNERS_(X, t##_xor, t) X(t##_xor, t##_mul)
// clang-format on
#define ORVANE_WASM_OPERAND_FOLDS(X) \
  ORVANE_OPERAND_FOLDS_OF_(X, i32) ORVANE_OPERAND_FOLDS_OF_(X, i64)

// A binary operation whose second operand is the value a load just put in a temporary, as dot
// products and checksums read and combine: `<outer>_<load>` computes outer(s.b, the load at the
// address s.c) into s.a, next: w.lo = offset; `<outer>_<load>_add_imm` loads at s.c plus a
// constant, next: w.lo = offset, w.hi = the constant; `<outer>_<load>_add` loads at s.c + s.d,
// next: w.lo = offset. The load's bounds check is the instruction's only trap.
// X(outer, load, type moved, type loaded)
// clang-format off
#define ORVANE_WASM_LOADED_OPERANDS(X) \
  X(f64_mul, f64_load, uint64_t, uint64_t) X(f64_add, f64_load, uint64_t, uint64_t) \
  X(i32_add, i32_load, uint32_t, uint32_t) X(i64_add, i64_load, uint64_t, uint64_t) \
  X(i64_mul, i64_load32_u, uint32_t, uint64_t)
// clang-format on

// A store of the value the binary operation right before it computed into a temporary:
// `<store>_<op>` stores op(s.b, s.c) at the address s.a; next: w.lo = offset.
// X(store, type moved, op)
// clang-format off
#define ORVANE_WASM_STORED_RESULTS(X) \
  X(i32_store8, uint8_t, i32_add) X(i32_store8, uint8_t, i32_xor) X(i32_store, uint32_t, i32_add) \
  X(i32_store, uint32_t, i32_xor) X(i64_store, uint64_t, i64_add) X(f64_store, uint64_t, f64_add)
// clang-format on
// The same with an operation by a constant, as a fill stores a step of its counter and a
// generator the shifted state: `<store>_<op>_imm` stores op(s.b, constant) at the address s.a;
// next: w.lo = offset, w.hi = the constant (sign-extended for i64). Every pure integer operation
// with a constant form, for the stores of its width that compiled code uses.
// clang-format off
#define ORVANE_STORED_IMM_OPS_(X, store, T, t)                                                          \
  X(store, T, t##_add) X(store, T, t##_sub) X(store, T, t##_mul) X(store, T, t##_and) X(store, T, t##_or) \
  X(store, T, t##_xor) X(store, T, t##_shl) X(store, T, t##_shr_s) X(store, T, t##_shr_u) X(store, T, t##_rotl) \
  X(store, T, t##_rotr)
#define ORVANE_WASM_STORED_IMM_RESULTS(X)                                                      \
  ORVANE_STORED_IMM_OPS_(X, i32_store8, uint8_t, i32) ORVANE_STORED_IMM_OPS_(X, i32_store16, uint16_t, i32) \
  ORVANE_STORED_IMM_OPS_(X, i32_store, uint32_t, i32) ORVANE_STORED_IMM_OPS_(X, i64_store, uint64_t, i64)
// clang-format on

// A load whose value the compare-and-branch right after it tests first, as scans through memory
// do: `<load>_br_if_<cmp>` loads at the address s.b + addend (wrapping at 32 bits) plus the
// offset, writes the address to the slot that kept it (the load's own destination when none
// did), the value to its destination, and branches when cmp(value, second operand) holds.
// pc[1]: br.rel, br.x = the load's destination, br.y = the compare's second operand slot;
// pc[2]: si.a = the address operand, si.b = the slot that keeps the address, si.imm = offset;
// pc[3]: w.lo = the addend, w.hi = the compare's constant for the `_imm` form; pc[4]: a counter
// stepped first, as a scan counts its steps beside the pointer: s.a = dst, s.b = operand, w.hi =
// the constant added (dst = operand = the load's destination and 0 when there is none: the load
// overwrites it).
// `<load>_step_br_if_<cmp>` is a plain load followed by the step of its address by a constant,
// as a walk downwards or upwards loads and then moves on: it loads at s.b plus the offset, writes
// the value, then the address plus the step to the step's slot and to the slot that slot is
// copied to (the same one when there is no copy), and branches as above. pc[2].si.b = the step's
// slot, pc[3].w.lo = the step, pc[4].s.a = the copy's slot, pc[5]: the counter, as pc[4] above.
// The load's bounds check is the effect a short budget may stop after: the instruction then
// runs as the load alone (the interpreter's cut form), so the branch never runs unpaid.
// X(load, type moved, type loaded, compare)
// clang-format off
#define ORVANE_WASM_LOADED_BRANCHES(X) \
  X(i32_load, uint32_t, uint32_t, i32_eq) X(i32_load, uint32_t, uint32_t, i32_ne) \
  X(i32_load, uint32_t, uint32_t, i32_lt_s) X(i32_load, uint32_t, uint32_t, i32_lt_u) \
  X(i32_load, uint32_t, uint32_t, i32_gt_s) X(i32_load, uint32_t, uint32_t, i32_gt_u) \
  X(i32_load, uint32_t, uint32_t, i32_le_s) X(i32_load, uint32_t, uint32_t, i32_le_u) \
  X(i32_load, uint32_t, uint32_t, i32_ge_s) X(i32_load, uint32_t, uint32_t, i32_ge_u)
// clang-format on

// A store of an operation on the value the plain load right before it read from the same
// address (the same slot and offset) at the width the store writes, as loops that update memory
// in place (`p[i] += x`) run: `<load>_<op>_<store>` stores op(loaded, s.b) at the address s.a,
// `<load>_<op>_imm_<store>` op(loaded, constant); next: w.lo = offset, w.hi = the constant
// (sign-extended for i64). The loaded value's temporary is dead, so it is not written. The load's
// bounds check is the instruction's only trap (the store then writes the bytes just read), and
// the effect a short budget may stop after: the instruction then runs as that check alone (the
// interpreter's cut form), so the store never runs unpaid. X(load, store, type moved, op)
// clang-format off
#define ORVANE_UPDATE_OPS_(X, load, store, T, t) \
  X(load, store, T, t##_add) X(load, store, T, t##_sub) X(load, store, T, t##_and) X(load, store, T, t##_or) \
  X(load, store, T, t##_xor)
#define ORVANE_WASM_UPDATES_IN_PLACE(X) \
  ORVANE_UPDATE_OPS_(X, i32_load8_u, i32_store8, uint8_t, i32) \
  ORVANE_UPDATE_OPS_(X, i32_load16_u, i32_store16, uint16_t, i32) \
  ORVANE_UPDATE_OPS_(X, i32_load, i32_store, uint32_t, i32) \
  ORVANE_UPDATE_OPS_(X, i64_load, i64_store, uint64_t, i64)
// clang-format on

// A constant stored at a slot plus a constant (`<store>_add_imm_const`), then the i32 counter
// stepped and tested right after it, as fill loops do: `<store>_const_<add>_br_if_<cmp>`, with
// the four forms of the step (`i32_add` or `i32_add_imm`, each compared with a slot or, as
// `..._imm`, a constant). pc[1], pc[2]: as the step's own instruction; pc[3]: si.a = the
// address operand, si.imm = offset; pc[4]: w.lo = the constant addend of the address; pc[5]: the
// value's bits (a fill of i64 words takes any constant, as one of 0x0101... bytes). The store is
// the effect a short budget may stop after, as the loads above.
// X(store, type moved, compare)
// clang-format off
#define ORVANE_WASM_STORED_STEPS(X) \
  X(i32_store8, uint8_t, i32_ne) X(i32_store8, uint8_t, i32_lt_u) X(i32_store8, uint8_t, i32_lt_s) \
  X(i32_store, uint32_t, i32_ne) X(i32_store, uint32_t, i32_lt_u) X(i32_store, uint32_t, i32_lt_s) \
  X(i64_store, uint64_t, i32_ne) X(i64_store, uint64_t, i32_lt_u) X(i64_store, uint64_t, i32_lt_s)
// clang-format on

// A binary operation whose second operand is the zero test (`i32.eqz`, widened to i64 or not) of
// the value a load just put in a temporary, as counting zero bytes does: `<outer>_<load>_eqz`
// computes outer(s.b, 1 if the load at s.c is 0 else 0) into s.a, next: w.lo = offset;
// `<outer>_<load>_eqz_add_imm` loads at s.c plus a constant, next: w.lo = offset, w.hi = the
// constant. The load's bounds check is the instruction's only trap.
// X(outer, load, type moved, type loaded)
#define ORVANE_WASM_TESTED_LOADED_OPERANDS(X) X(i64_add, i32_load8_u, uint8_t, uint32_t)
// Two operations by a constant that both feed one binary operation, as polynomial hashes and
// rotate mixers chain them, so the chain through the result takes one instruction instead of two:
// `<outer>_<first>_<second>_imm` computes outer(first(s.b, K1), second(s.c, K2)) into s.a; next:
// w.lo = K1, w.hi = K2 (sign-extended for i64 forms).
// clang-format off
#define ORVANE_WASM_PAIRED_FOLDS(X) \
  X(i64_add, i64_mul, i64_or) X(i32_xor, i32_rotl, i32_rotl) X(i32_or, i32_shl, i32_shr_u)
// clang-format on

// A run of paired folds of one kind, each taking the result of the one before as its first
// operand, as an unrolled hash loop steps its state: `<paired>_run` carries the value from step
// to step in a register and writes each step's result to its slot as well. Its first two
// operand words are the last step's, with s.d = the number of steps; the two words of each step
// before it follow, in order. Steps but the last write temporaries.

// A binary operation whose second operand is the result of the plain binary operation of slots
// just before it, as running sums chain them: `<outer>_<inner>` computes outer(s.b, inner(s.c, s.d))
// into s.a, in that order.
#define ORVANE_WASM_NESTED_BINARY(X) X(f64_add, f64_add) X(i32_add, i32_add) X(i64_add, i64_add)

// An add of a product by a constant just computed, as polynomial hashes and index arithmetic
// run: `<add>_<mul>_imm` computes add(s.b, mul(s.c, constant)) into s.a; next word: the
// constant's bits.
#define ORVANE_WASM_SCALED_ADDS(X) X(i64_add, i64_mul) X(i32_add, i32_mul)

// An operation by a constant of the result of another one by a constant, as a linear
// congruential step (`x * K1 + K2`) or an element address (`(i << K1) + K2`) kept in a local
// computes it: `<first>_imm_<second>_imm` computes second(first(s.b, K1), K2) into s.a; next:
// w.lo = K1, w.hi = K2.
#define ORVANE_WASM_CONSTANT_CHAINS(X) X(i32_mul, i32_add) X(i32_shl, i32_add)

// An add of slots right before a counter stepped by a constant, compared and branched on, as a
// sum over the counter runs: `<acc>_<add>_imm_br_if_<cmp>` (the compare with a slot) and
// `..._imm` (with a constant) compute acc(s.b, s.c) of pc[3] into its s.a, then step, compare and
// branch as `<add>_imm_br_if_<cmp>[_imm]` does with pc[1] and pc[2]. The add is the pure prefix of
// the branch. X(acc, add, compare)
// clang-format off
#define ORVANE_WASM_ACCUMULATED_STEPS(X) \
  X(i64_add, i64_add, i64_lt_u) X(i64_add, i64_add, i64_ne) X(i64_add, i64_add, i64_lt_s) \
  X(i32_add, i32_add, i32_lt_u) X(i32_add, i32_add, i32_ne) X(i32_add, i32_add, i32_lt_s)
// clang-format on

// Two i32 steps of locals by constants right before a counter stepped by a constant, compared
// and branched on, as a loop steps the values it derives from its counter beside it:
// `side_steps_i32_add_imm_br_if_<cmp>` (the compare with a slot) and `..._imm` (with a constant)
// compute s.a = s.b + w.lo, then s.c = s.d + w.hi (pc[3], pc[4]), then step, compare and branch
// as `i32_add_imm_br_if_<cmp>[_imm]` does with pc[1] and pc[2]. The steps are the pure prefix
// of the branch.
// `side_steps_scan_...` is the same instruction where its branch goes back to a scan for the next
// nonzero byte, as a sieve looks for its next prime: a run of `fuel`, an `i32_load8_u_add_imm` at
// the counter and a `br_if_i32_eqz` on the loaded value back to this instruction's own `fuel`,
// every slot it steps written by nothing else in the two runs (the translator forms it only then,
// as its last step). Its rounds and the scan's go on in one native loop, which relies on each
// compare here failing for a counter stepped by one exactly when the counter reaches the bound.
#define ORVANE_WASM_SIDE_STEPPED(X) X(i32_ne) X(i32_lt_u) X(i32_lt_s)

// A back edge whose target run opens with a fused compare-and-branch, as a loop tested at its
// head goes round: `br_head_<cmp>` (a plain `br`) and `<add>_imm_br_head_<cmp>` (a counter step
// right before the `br`, as `<add>_imm_br`, with the compares of the step's width) charge the
// head's run as its `fuel` would and take the head's branch (`br_if_<cmp>`, or `_imm`) as its
// handler does, without dispatching either: a round takes one dispatch fewer. The operand words
// are the plain back edge's, and the head's own stay where they are. A `br_unless_<cmp>` head is
// run as the `br_if` of the opposite compare, which reads the same words. A budget short of the
// head's run goes to its `fuel`, which stops where charging instruction by instruction does; a
// step's form cut off the end of a short run runs as the plain step, as `<add>_imm_br` does.
#define ORVANE_WASM_HEAD_TESTED_BRANCHES(X) ORVANE_WASM_FUSED_COMPARES(X)

// Every internal instruction, once: the WebAssembly ones (numbered in table order, unprefixed then
// prefixed) followed by the internal ones. The enum, the interpreter's handler table and the
// test listing's names are all expanded from this one list, so a form cannot be numbered in one
// order and dispatched in another. Expand it with `ORVANE_FORM(name)` defined.
#define ORVANE_FORM_OPCODE_(id, text, code, imm, sig) ORVANE_FORM(id)
#define ORVANE_FORM_INTERNAL_(id, words) ORVANE_FORM(id)
#define ORVANE_FORM_IMM_(id) ORVANE_FORM(id##_imm)
// clang-format off
#define ORVANE_FORM_FUSED_(id) \
  ORVANE_FORM(br_if_##id) ORVANE_FORM(br_unless_##id) ORVANE_FORM(br_if_##id##_imm) ORVANE_FORM(br_unless_##id##_imm)
// clang-format on
#define ORVANE_FORM_LOAD_(id, T, R) \
  ORVANE_FORM(id##_add) ORVANE_FORM(id##_add_imm) ORVANE_FORM(id##_add_imm_set)
#define ORVANE_FORM_STORE_(id, T) \
  ORVANE_FORM(id##_const) ORVANE_FORM(id##_add_imm) ORVANE_FORM(id##_add_imm_const)
// clang-format off
#define ORVANE_FORM_STEPPED_(add, cmp)                                                     \
  ORVANE_FORM(add##_br_if_##cmp) ORVANE_FORM(add##_br_if_##cmp##_imm) ORVANE_FORM(add##_imm_br_if_##cmp) \
  ORVANE_FORM(add##_imm_br_if_##cmp##_imm)
// clang-format on
#define ORVANE_FORM_OPERAND_FOLD_(outer, inner) ORVANE_FORM(outer##_##inner##_imm)
// clang-format off
#define ORVANE_FORM_LOADED_OPERAND_(outer, load, T, R) \
  ORVANE_FORM(outer##_##load) ORVANE_FORM(outer##_##load##_add_imm) ORVANE_FORM(outer##_##load##_add)
// clang-format on
#define ORVANE_FORM_STORED_RESULT_(store, T, op) ORVANE_FORM(store##_##op)
#define ORVANE_FORM_STORED_IMM_RESULT_(store, T, op) ORVANE_FORM(store##_##op##_imm)
// clang-format off
#define ORVANE_FORM_LOADED_BRANCH_(load, T, R, cmp)                                   \
  ORVANE_FORM(load##_br_if_##cmp) ORVANE_FORM(load##_br_if_##cmp##_imm) ORVANE_FORM(load##_step_br_if_##cmp) \
  ORVANE_FORM(load##_step_br_if_##cmp##_imm)
#define ORVANE_FORM_STORED_STEP_(store, T, cmp)                                                          \
  ORVANE_FORM(store##_const_i32_add_br_if_##cmp) ORVANE_FORM(store##_const_i32_add_br_if_##cmp##_imm) \
  ORVANE_FORM(store##_const_i32_add_imm_br_if_##cmp) ORVANE_FORM(store##_const_i32_add_imm_br_if_##cmp##_imm)
#define ORVANE_FORM_TESTED_LOADED_(outer, load, T, R) \
  ORVANE_FORM(outer##_##load##_eqz) ORVANE_FORM(outer##_##load##_eqz_add_imm)
// clang-format on
#define ORVANE_FORM_UPDATE_(load, store, T, op) \
  ORVANE_FORM(load##_##op##_##store) ORVANE_FORM(load##_##op##_imm_##store)
#define ORVANE_FORM_PAIRED_FOLD_(outer, first, second) ORVANE_FORM(outer##_##first##_##second##_imm)
#define ORVANE_FORM_NESTED_(outer, inner) ORVANE_FORM(outer##_##inner)
#define ORVANE_FORM_SCALED_ADD_(add, mul) ORVANE_FORM(add##_##mul##_imm)
#define ORVANE_FORM_PAIRED_RUN_(outer, first, second) \
  ORVANE_FORM(outer##_##first##_##second##_imm_run)
#define ORVANE_FORM_CONSTANT_CHAIN_(first, second) ORVANE_FORM(first##_imm_##second##_imm)
// clang-format off
#define ORVANE_FORM_ACCUMULATED_(acc, add, cmp) \
  ORVANE_FORM(acc##_##add##_imm_br_if_##cmp) ORVANE_FORM(acc##_##add##_imm_br_if_##cmp##_imm)
#define ORVANE_FORM_HEAD_TESTED_(cmp) ORVANE_FORM(br_head_##cmp) ORVANE_FORM(br_head_##cmp##_imm)
#define ORVANE_FORM_STEPPED_HEAD_(add, cmp) \
  ORVANE_FORM(add##_imm_br_head_##cmp) ORVANE_FORM(add##_imm_br_head_##cmp##_imm)
#define ORVANE_FORM_SIDE_STEPPED_(cmp)                                                                  \
  ORVANE_FORM(side_steps_i32_add_imm_br_if_##cmp) ORVANE_FORM(side_steps_i32_add_imm_br_if_##cmp##_imm) \
  ORVANE_FORM(side_steps_scan_i32_add_imm_br_if_##cmp) ORVANE_FORM(side_steps_scan_i32_add_imm_br_if_##cmp##_imm)
// clang-format on
#define ORVANE_WASM_FORMS                                                                          \
  ORVANE_WASM_OPCODES(ORVANE_FORM_OPCODE_)                                                         \
  ORVANE_WASM_PREFIXED_OPCODES(ORVANE_FORM_OPCODE_)                                                \
  ORVANE_WASM_INTERNAL_OPS(ORVANE_FORM_INTERNAL_)                                                  \
  ORVANE_WASM_IMM_BINARY_OPS(ORVANE_FORM_IMM_)                                                     \
  ORVANE_WASM_FUSED_COMPARES(ORVANE_FORM_FUSED_)                                                   \
  ORVANE_FORM(br_if_i32_eqz)     /* br.rel, br.x = operand: branch when it is 0 */                 \
  ORVANE_FORM(br_unless_i32_eqz) /* branch when it is not 0 */                                     \
  ORVANE_WASM_LOADS(ORVANE_FORM_LOAD_)                                                             \
  ORVANE_WASM_STORES(ORVANE_FORM_STORE_)                                                           \
  ORVANE_WASM_STEPPED_BRANCHES(ORVANE_FORM_STEPPED_)                                               \
  ORVANE_FORM(i32_add_br_if_nz)                                                                    \
  ORVANE_FORM(i32_add_imm_br_if_nz)                                                                \
  /* `copy`, `copy2`, `constant` and `i32_add_imm` right before a run's `fuel` instruction (the  \
     run is entered by falling into it, as a loop head is after its set-up, or a join after a    \
     counter stepped in one arm): the same operands, and the next run's fuel is charged in the   \
     same dispatch when the budget covers it. */ \
  ORVANE_FORM(copy_enter)                                                                          \
  ORVANE_FORM(copy2_enter)                                                                         \
  ORVANE_FORM(constant_enter)                                                                      \
  ORVANE_FORM(i32_add_imm_enter)                                                                   \
  ORVANE_WASM_OPERAND_FOLDS(ORVANE_FORM_OPERAND_FOLD_)                                             \
  ORVANE_WASM_LOADED_OPERANDS(ORVANE_FORM_LOADED_OPERAND_)                                         \
  ORVANE_WASM_STORED_RESULTS(ORVANE_FORM_STORED_RESULT_)                                           \
  ORVANE_WASM_STORED_IMM_RESULTS(ORVANE_FORM_STORED_IMM_RESULT_)                                   \
  ORVANE_WASM_LOADED_BRANCHES(ORVANE_FORM_LOADED_BRANCH_)                                          \
  ORVANE_WASM_STORED_STEPS(ORVANE_FORM_STORED_STEP_)                                               \
  ORVANE_WASM_TESTED_LOADED_OPERANDS(ORVANE_FORM_TESTED_LOADED_)                                   \
  ORVANE_WASM_UPDATES_IN_PLACE(ORVANE_FORM_UPDATE_)                                                \
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_FORM_PAIRED_FOLD_)                                               \
  ORVANE_WASM_NESTED_BINARY(ORVANE_FORM_NESTED_)                                                   \
  ORVANE_WASM_SCALED_ADDS(ORVANE_FORM_SCALED_ADD_)                                                 \
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_FORM_PAIRED_RUN_)                                                \
  ORVANE_WASM_CONSTANT_CHAINS(ORVANE_FORM_CONSTANT_CHAIN_)                                         \
  ORVANE_WASM_ACCUMULATED_STEPS(ORVANE_FORM_ACCUMULATED_)                                          \
  ORVANE_WASM_SIDE_STEPPED(ORVANE_FORM_SIDE_STEPPED_)                                              \
  /* `i32_add_imm` or `i64_add_imm` right before a plain `br`, as a loop that tests at its head  \
     steps its counter and goes back: the step, then the branch of the `br` after it, in one     \
     dispatch. The `br` keeps its place and its record; a run that a short budget cuts right     \
     after the step runs the plain step instead (the interpreter's cut form). */ \
  ORVANE_FORM(i32_add_imm_br)                                                                      \
  ORVANE_FORM(i64_add_imm_br)                                                                      \
  ORVANE_WASM_HEAD_TESTED_BRANCHES(ORVANE_FORM_HEAD_TESTED_)                                       \
  ORVANE_WASM_STEPPED_BRANCHES(ORVANE_FORM_STEPPED_HEAD_)

enum class IOp : uint16_t {
#define ORVANE_FORM(name) name,
  ORVANE_WASM_FORMS
#undef ORVANE_FORM
      count
};

// Where one internal instruction's cost sits in its straight-line run. An instruction stands for
// one or more WebAssembly instructions; at most one of them has an effect that can be seen after
// a trap (a trap, a store, a call, a branch), and `cost_through_effect` is the cost up to and
// including it. Instructions without such an effect have `has_effect` false.
struct OpMeta {
  uint32_t pc = 0;           // word offset of the instruction
  uint32_t fuel_pc = 0;      // word offset of its run's `fuel` instruction
  uint32_t cost_before = 0;  // cost of the run before this instruction
  uint32_t cost = 0;         // its own cost
  uint32_t cost_through_effect = 0;
  uint32_t words = 0;  // size of the instruction with its operands
  bool has_effect = false;
};

// One function's share of its module's code and metadata.
struct CompiledFunction {
  std::span<const Word> code;
  std::span<const OpMeta> meta;  // sorted by pc
  uint32_t type_index = 0;
  uint32_t num_params = 0;
  uint32_t num_locals = 0;   // parameters included
  uint32_t num_slots = 0;    // locals plus operand slots, as allocated
  uint64_t frame_bytes = 0;  // the consensus cost of one active frame
  uint32_t num_results = 0;
};

// The code of all functions sits in two arrays of the module rather than in two allocations
// per function, so a module of many tiny functions costs little more than its instructions.
// The decoded functions are dropped from `module` once translated: everything a run needs of
// them is in `functions`, and keeping them would hold a second copy of the input.
class CompiledModule {
 public:
  Module module;
  std::vector<CompiledFunction> functions;  // defined functions, in module order
  std::vector<Word> code_words;
  std::vector<OpMeta> op_meta;
  uint64_t instantiation_fuel = 0;  // engine.h: instantiation_fuel
};

// Handler addresses of the interpreter, indexed by IOp.
const void* const* interpreter_handlers();

}  // namespace orvane::wasm
