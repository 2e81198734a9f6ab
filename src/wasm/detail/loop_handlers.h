#pragma once
// Handlers of the instructions that end a counted loop with the work of its body (code.h:
// ORVANE_WASM_ACCUMULATED_STEPS, ORVANE_WASM_SIDE_STEPPED), as macros the interpreter's loop expands: they work on its
// registers (pc, fp, fuel, mbase, msize) and with its TAKE, SKIP, FOLD_FUEL, NEXT and apply, and
// with ORVANE_LOOPS_ON_ITSELF (effect_branch_handlers.h).
//
// Such an instruction is pure up to its branch, which ends its run: its record makes the branch
// its effect, so a budget short of the whole instruction stops before it and nothing of it runs,
// as nothing the pure part computed could be seen after the out-of-fuel trap anyway.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wasm/detail/code.h"

// One round kept in registers: the sum, then the counter, then the test. `addend` is the counter
// before its step or a value the loop does not change.
#define ORVANE_ACCUMULATED_ROUNDS(acc, add, cmp, addend) \
  while (run_cost <= fuel) {                             \
    fuel -= run_cost;                                    \
    sum = apply(&numeric::acc, sum, addend);             \
    count = apply(&numeric::add, count, step);           \
    if (!apply(&numeric::cmp, count, limit)) {           \
      fp[total] = sum;                                   \
      fp[counter] = count;                               \
      SKIP(4);                                           \
    }                                                    \
  }

// The sum into pc[3].s.a, the counter's step into pc[1].br.x and the test. When the instruction
// is a loop of its own (alone in its run, branching back to the run's `fuel`), whose counter
// steps itself and whose sum adds into itself either the counter or a slot the loop does not
// write, and whose bound, when a slot, is neither of the two, the rounds after the first go on
// inside the handler while the budget pays for each, charging the run per round as the `fuel`
// instruction would, with the sum and the counter in registers; they are written back to their
// slots when the loop ends or the budget runs short (leaving through TAKE to the `fuel`).
#define ORVANE_ACCUMULATED_STEP(acc, add, cmp, bound, bound_is_slot)                             \
  const Word body = pc[3];                                                                       \
  uint64_t sum = apply(&numeric::acc, fp[body.s.b], fp[body.s.c]);                               \
  fp[body.s.a] = sum;                                                                            \
  uint64_t count = apply(&numeric::add, fp[pc[1].br.y], sign_extended(pc[2].w.lo));              \
  fp[pc[1].br.x] = count;                                                                        \
  if (!apply(&numeric::cmp, count, bound)) SKIP(4);                                              \
  if (ORVANE_LOOPS_ON_ITSELF()) {                                                                \
    const uint16_t total = body.s.a, counter = pc[1].br.x;                                       \
    const uint16_t other = body.s.b == total ? body.s.c : body.s.b;                              \
    const bool adds_into_itself = body.s.b == total || body.s.c == total;                        \
    const bool bound_apart = !(bound_is_slot) || (pc[2].w.hi != total && pc[2].w.hi != counter); \
    if (adds_into_itself && counter == pc[1].br.y && total != counter && other != total &&       \
        bound_apart) {                                                                           \
      const uint64_t run_cost = pc[-1].u64;                                                      \
      const uint64_t step = sign_extended(pc[2].w.lo);                                           \
      const uint64_t limit = bound;                                                              \
      if (other == counter) {                                                                    \
        ORVANE_ACCUMULATED_ROUNDS(acc, add, cmp, count)                                          \
      } else {                                                                                   \
        const uint64_t invariant = fp[other];                                                    \
        ORVANE_ACCUMULATED_ROUNDS(acc, add, cmp, invariant)                                      \
      }                                                                                          \
      fp[total] = sum;                                                                           \
      fp[counter] = count;                                                                       \
    }                                                                                            \
  }                                                                                              \
  TAKE()

#define ORVANE_ACCUMULATED_STEP_HANDLERS(acc, add, cmp)                       \
  L_##acc##_##add##_imm_br_if_##cmp : {                                       \
    ORVANE_ACCUMULATED_STEP(acc, add, cmp, fp[pc[2].w.hi], true);             \
  }                                                                           \
  L_##acc##_##add##_imm_br_if_##cmp##_imm : {                                 \
    ORVANE_ACCUMULATED_STEP(acc, add, cmp, sign_extended(pc[2].w.hi), false); \
  }

namespace orvane::wasm {

// How a scan for the next nonzero byte reads a block of kBytes: the zeros before the first
// nonzero one among its first kCounted bytes, kCounted when there are that many. The count
// needs no branch on what the bytes hold, so that only finding a byte leaves the scan's loop
// (an all-zero block would otherwise take a branch of its own, which the data would steer).
// Eight bytes as a word, whose eighth is read as set so that the word is never 0 ...
struct WordScan {
  static constexpr uint32_t kBytes = 8;
  static constexpr uint32_t kCounted = 7;
  static uint32_t leading_zeros(const uint8_t* at) {
    uint64_t eight;
    std::memcpy(&eight, at, sizeof eight);
    return static_cast<uint32_t>(std::countr_zero(eight | uint64_t{1} << 56)) / 8;
  }
};
#if defined(__SSE2__)
// ... and sixteen as one compare with 0, whose mask of zero bytes has the bits above set.
struct BlockScan {
  static constexpr uint32_t kBytes = 16;
  static constexpr uint32_t kCounted = 16;
  static uint32_t leading_zeros(const uint8_t* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto zero =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    return static_cast<uint32_t>(std::countr_zero(~zero));
  }
};
using ByteScan = BlockScan;
#else
using ByteScan = WordScan;
#endif

// Where the interpreter goes on after a side-stepped scan, with the fuel left.
struct ScanExit {
  const Word* pc;
  uint64_t fuel;
};

// A side-stepped loop end in its scan form (code.h, `side_steps_scan_...`) at `pc` with the run it
// branches back to, the load of a byte at the counter plus a constant and the branch on its zero
// test back to the loop end's own `fuel`: the loop end's counter step and test, then, while the
// test holds, rounds of the scan and the loop end, each paying the load's run and then the loop
// end's run, with the counter in a register; the two side steps are taken once for all the rounds.
// Out of the interpreter's loop, whose handlers keep most registers busy. The slots are written
// back at the end, and the interpreter goes on at the run the rounds stopped in:
//   - past the loop end when its test fails;
//   - right after the zero test's branch (paid, not taken) when the byte loaded is not 0;
//   - at the scan's `fuel`, unpaid, to run that round itself, when the budget does not pay for
//     both runs or the load's address is not plainly inside memory (it wraps at 32 bits, or is
//     near or past the end, where the load itself traps).
template <bool kBoundIsSlot, class Compare>
[[gnu::noinline]] ScanExit side_stepped_scan(const Word* pc, uint64_t* fp, const uint8_t* memory,
                                             uint64_t memory_size, uint64_t fuel, Compare holds) {
  const Word ends = pc[1], counts = pc[2];
  // The slots are apart (the translator made sure) and the rounds write only the loaded value's,
  // so reading them in any order, the side steps' once the rounds are done, reads what the
  // instructions one after the other would.
  const uint64_t bound = kBoundIsSlot ? fp[counts.w.hi] : uint64_t{counts.w.hi};
  uint32_t counter = static_cast<uint32_t>(fp[ends.br.y]) + counts.w.lo;
  uint32_t rounds = 1;  // of the side steps: this instruction's, then one per round of the scan
  const Word* next = pc + 5;
  if (holds(counter, bound)) {
    const Word* const target = pc + ends.br.rel;
    const uint64_t load_run = target[1].u64;
    const uint64_t both = load_run + pc[-1].u64;
    const uint32_t step = counts.w.lo;
    // While the counter plus both constants stays below the end, the load's address does not
    // wrap at 32 bits and is in bounds: one compare with `room` checks both.
    const Word at = target[4];
    const uint64_t shift = uint64_t{at.w.hi} + at.w.lo;
    const int64_t room = static_cast<int64_t>(memory_size) - static_cast<int64_t>(shift + 1);
    const uint8_t* const at_zero = room >= 0 ? memory + shift : memory;  // into memory when used
    uint32_t loaded = 0;
    bool over = false;
    // Through consecutive bytes the scan reads a block at a time (ByteScan) while its
    // rounds are paid for and all its bytes are plainly in memory, and takes the zero bytes it
    // counts before the first nonzero one as that many rounds, charged as one by one. Every
    // compare of ORVANE_WASM_SIDE_STEPPED fails for a counter stepped by one exactly when it
    // reaches the bound, so a loop `bound - counter` rounds (modulo 2^32) from its end ends
    // within the block when that many zeros come first.
    if (step == 1) {
      const uint64_t block_rounds = ByteScan::kCounted * both;
      while (block_rounds <= fuel &&
             static_cast<int64_t>(counter) + (ByteScan::kBytes - 1) <= room) {
        const uint32_t zeros = ByteScan::leading_zeros(at_zero + counter);
        const uint32_t to_end = static_cast<uint32_t>(bound) - counter;
        if (to_end <= zeros) [[unlikely]] {
          fuel -= to_end * both;
          rounds += to_end;
          counter += to_end;
          over = true;
          break;
        }
        fuel -= zeros * both;
        rounds += zeros;
        counter += zeros;
        if (zeros < ByteScan::kCounted) {
          loaded = at_zero[counter];
          fuel -= load_run;
          next = target + 7;
          over = true;
          break;
        }
      }
    }
    while (!over) {  // NOLINT(bugprone-infinite-loop): every way out is a break
      if (both > fuel || static_cast<int64_t>(counter) > room) [[unlikely]] {
        next = target;
        break;
      }
      loaded = at_zero[counter];
      if (loaded != 0) {
        fuel -= load_run;
        next = target + 7;
        break;
      }
      fuel -= both;
      ++rounds;
      counter += step;
      if (!holds(counter, bound)) break;
    }
    // The value the last load left. When none ran here, the interpreter goes on at the scan's
    // own load, which writes the slot before anything reads it, or traps.
    fp[target[3].s.a] = loaded;
  }
  fp[ends.br.x] = counter;
  const Word slots = pc[3], steps = pc[4];
  fp[slots.s.a] = static_cast<uint32_t>(fp[slots.s.b]) + rounds * steps.w.lo;
  fp[slots.s.c] = static_cast<uint32_t>(fp[slots.s.d]) + rounds * steps.w.hi;
  return {next, fuel};
}

}  // namespace orvane::wasm

// The two side steps, then the counter's step and the test.
#define ORVANE_SIDE_STEPPED(cmp, bound)                                                  \
  const uint32_t first = static_cast<uint32_t>(fp[pc[3].s.b]) + pc[4].w.lo;              \
  fp[pc[3].s.a] = first;                                                                 \
  const uint32_t second = static_cast<uint32_t>(fp[pc[3].s.d]) + pc[4].w.hi;             \
  fp[pc[3].s.c] = second;                                                                \
  const uint64_t count = apply(&numeric::i32_add, fp[pc[1].br.y], uint64_t{pc[2].w.lo}); \
  fp[pc[1].br.x] = count;                                                                \
  if (!apply(&numeric::cmp, count, bound)) SKIP(5);                                      \
  TAKE()

// The scan form: all of it in side_stepped_scan, then on where it says.
#define ORVANE_SIDE_STEPPED_SCAN(cmp, bound_is_slot)                      \
  const ScanExit exit = side_stepped_scan<bound_is_slot>(                 \
      pc, fp, mbase, msize, fuel,                                         \
      [](uint64_t a, uint64_t b) { return apply(&numeric::cmp, a, b); }); \
  pc = exit.pc;                                                           \
  fuel = exit.fuel;                                                       \
  FOLD_FUEL();                                                            \
  NEXT()

#define ORVANE_SIDE_STEPPED_HANDLERS(cmp)                                                          \
  L_side_steps_i32_add_imm_br_if_##cmp : { ORVANE_SIDE_STEPPED(cmp, fp[pc[2].w.hi]); }             \
  L_side_steps_i32_add_imm_br_if_##cmp##_imm : { ORVANE_SIDE_STEPPED(cmp, uint64_t{pc[2].w.hi}); } \
  L_side_steps_scan_i32_add_imm_br_if_##cmp : { ORVANE_SIDE_STEPPED_SCAN(cmp, true); }             \
  L_side_steps_scan_i32_add_imm_br_if_##cmp##_imm : { ORVANE_SIDE_STEPPED_SCAN(cmp, false); }
