#pragma once
// Handlers of the instructions that end a counted loop with the work of its body (code.h:
// ORVANE_WASM_ACCUMULATED_STEPS), as macros the interpreter's loop expands: they work on its
// registers (pc, fp, fuel) and with its TAKE, SKIP and apply, and with ORVANE_LOOPS_ON_ITSELF
// (effect_branch_handlers.h).
//
// Such an instruction is pure up to its branch, which ends its run: its record makes the branch
// its effect, so a budget short of the whole instruction stops before it and nothing of it runs,
// as nothing the pure part computed could be seen after the out-of-fuel trap anyway.

#include <cstdint>

// One round kept in registers: the sum, then the counter, then the test. `addend` is the counter
// before its step or a value the loop does not change.
#define ORVANE_ACCUMULATED_ROUNDS(acc, add, cmp, addend)                          \
  while (run_cost <= fuel) {                                                      \
    fuel -= run_cost;                                                             \
    sum = apply(&numeric::acc, sum, addend);                                      \
    count = apply(&numeric::add, count, step);                                    \
    if (!apply(&numeric::cmp, count, limit)) {                                    \
      fp[total] = sum;                                                            \
      fp[counter] = count;                                                        \
      SKIP(4);                                                                    \
    }                                                                             \
  }

// The sum into pc[3].s.a, the counter's step into pc[1].br.x and the test. When the instruction
// is a loop of its own (alone in its run, branching back to the run's `fuel`), whose counter
// steps itself and whose sum adds into itself either the counter or a slot the loop does not
// write, and whose bound, when a slot, is neither of the two, the rounds after the first go on
// inside the handler while the budget pays for each, charging the run per round as the `fuel`
// instruction would, with the sum and the counter in registers; they are written back to their
// slots when the loop ends or the budget runs short (leaving through TAKE to the `fuel`).
#define ORVANE_ACCUMULATED_STEP(acc, add, cmp, bound, bound_is_slot)              \
  const Word body = pc[3];                                                        \
  uint64_t sum = apply(&numeric::acc, fp[body.s.b], fp[body.s.c]);                \
  fp[body.s.a] = sum;                                                             \
  uint64_t count = apply(&numeric::add, fp[pc[1].br.y], sign_extended(pc[2].w.lo)); \
  fp[pc[1].br.x] = count;                                                         \
  if (!apply(&numeric::cmp, count, bound)) SKIP(4);                               \
  if (ORVANE_LOOPS_ON_ITSELF()) {                                                 \
    const uint16_t total = body.s.a, counter = pc[1].br.x;                        \
    const uint16_t other = body.s.b == total ? body.s.c : body.s.b;               \
    const bool adds_into_itself = body.s.b == total || body.s.c == total;         \
    const bool bound_apart = !(bound_is_slot) || (pc[2].w.hi != total && pc[2].w.hi != counter); \
    if (adds_into_itself && counter == pc[1].br.y && total != counter && other != total && bound_apart) { \
      const uint64_t run_cost = pc[-1].u64;                                       \
      const uint64_t step = sign_extended(pc[2].w.lo);                            \
      const uint64_t limit = bound;                                               \
      if (other == counter) {                                                     \
        ORVANE_ACCUMULATED_ROUNDS(acc, add, cmp, count)                           \
      } else {                                                                    \
        const uint64_t invariant = fp[other];                                     \
        ORVANE_ACCUMULATED_ROUNDS(acc, add, cmp, invariant)                       \
      }                                                                           \
      fp[total] = sum;                                                            \
      fp[counter] = count;                                                        \
    }                                                                             \
  }                                                                               \
  TAKE()

#define ORVANE_ACCUMULATED_STEP_HANDLERS(acc, add, cmp)                           \
  L_##acc##_##add##_imm_br_if_##cmp : {                                           \
    ORVANE_ACCUMULATED_STEP(acc, add, cmp, fp[pc[2].w.hi], true);                 \
  }                                                                               \
  L_##acc##_##add##_imm_br_if_##cmp##_imm : {                                     \
    ORVANE_ACCUMULATED_STEP(acc, add, cmp, sign_extended(pc[2].w.hi), false);     \
  }
