/*
 * Expands to labelled blocks, one per fused instruction, that nest the `numeric` operations inside
 * each other so only a final result, or each step's result in a run, reaches a slot. A block reads
 * its operand words from `pc[1]` on, stores through `s.a`, moves `pc` past its own words and ends
 * in `NEXT()`. The labels are pasted from the same lists in code.h that name the `IOp` forms, so
 * both must use the same name pattern. The paired list is expanded twice, for the single fold and
 * for its run.
 */
#pragma once
// Interpreter handlers of the instructions that keep a dependency chain in registers: the value
// one operation computes goes straight into the next instead of through a slot (code.h,
// ORVANE_WASM_PAIRED_FOLDS, ORVANE_WASM_NESTED_BINARY, ORVANE_WASM_SCALED_ADDS and
// ORVANE_WASM_CONSTANT_CHAINS). Expanded
// inside the interpreter's loop, whose names (fp, pc, S, NEXT, apply, sign_extended) they use.
// All are pure: no trap, no effect beyond their result slot.

#define ORVANE_PAIRED_HANDLER(outer, first, second)                                     \
  L_##outer##_##first##_##second##_imm : {                                              \
    fp[pc[1].s.a] =                                                                     \
        apply(&numeric::outer, apply(&numeric::first, S(b), sign_extended(pc[2].w.lo)), \
              apply(&numeric::second, S(c), sign_extended(pc[2].w.hi)));                \
    pc += 3;                                                                            \
    NEXT();                                                                             \
  }
// One step of a run: `step` points at its slot word, with the two constants in the word after. The
// first operand comes from `value`, so the step's `s.b` is not read here, while `s.c` is read from
// the frame and sees what earlier steps stored.
#define ORVANE_PAIRED_STEP(outer, first, second, value, step)                          \
  apply(&numeric::outer, apply(&numeric::first, value, sign_extended((step)[1].w.lo)), \
        apply(&numeric::second, fp[(step)[0].s.c], sign_extended((step)[1].w.hi)))
// The last step's words come first, so the loop covers the others from `pc + 3`, and the last one
// runs after it from `pc + 1`. With `s.d` = 3 the instruction is 1 + 2 * 3 = 7 words: the loop
// takes the steps at `pc + 3` and `pc + 5`, and `end` is `pc + 7`. The count must be at least 2,
// because the starting value is read from the step at `pc + 3`.
#define ORVANE_PAIRED_RUN_HANDLER(outer, first, second)                      \
  L_##outer##_##first##_##second##_imm_run : {                               \
    const Word* step = pc + 3;                                               \
    const Word* const end = pc + 1 + 2 * std::ptrdiff_t{pc[1].s.d};          \
    uint64_t value = fp[step[0].s.b];                                        \
    for (; step != end; step += 2) {                                         \
      value = ORVANE_PAIRED_STEP(outer, first, second, value, step);         \
      fp[step[0].s.a] = value;                                               \
    }                                                                        \
    fp[pc[1].s.a] = ORVANE_PAIRED_STEP(outer, first, second, value, pc + 1); \
    pc = end;                                                                \
    NEXT();                                                                  \
  }
// The inner operation must stay grouped as it is, since f64 addition is not associative: 1 + (1e16
// + -1e16) is 1, but (1 + 1e16) + -1e16 is 0.
#define ORVANE_NESTED_HANDLER(outer, inner)                                           \
  L_##outer##_##inner : {                                                             \
    fp[pc[1].s.a] = apply(&numeric::outer, S(b), apply(&numeric::inner, S(c), S(d))); \
    pc += 2;                                                                          \
    NEXT();                                                                           \
  }
// The constant has a whole word to itself, so an i64 multiplier of any size fits and needs no sign
// extension.
#define ORVANE_SCALED_HANDLER(add, mul)                                                \
  L_##add##_##mul##_imm : {                                                            \
    fp[pc[1].s.a] = apply(&numeric::add, S(b), apply(&numeric::mul, S(c), pc[2].u64)); \
    pc += 3;                                                                           \
    NEXT();                                                                            \
  }
// Zero extension is enough because each listed pair is i32; with `i32_shl` by 2 then `i32_add` of
// 100, a slot holding 3 gives 112. A 64-bit pair would get negative constants wrong.
#define ORVANE_CONSTANT_CHAIN_HANDLER(first, second)                                            \
  L_##first##_imm_##second##_imm : {                                                            \
    fp[pc[1].s.a] = apply(&numeric::second, apply(&numeric::first, S(b), uint64_t{pc[2].w.lo}), \
                          uint64_t{pc[2].w.hi});                                                \
    pc += 3;                                                                                    \
    NEXT();                                                                                     \
  }
// clang-format off
#define ORVANE_CHAIN_HANDLERS                                \
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_PAIRED_HANDLER)            \
  ORVANE_WASM_NESTED_BINARY(ORVANE_NESTED_HANDLER)           \
  ORVANE_WASM_SCALED_ADDS(ORVANE_SCALED_HANDLER)            \
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_PAIRED_RUN_HANDLER)        \
  ORVANE_WASM_CONSTANT_CHAINS(ORVANE_CONSTANT_CHAIN_HANDLER)
// clang-format on
