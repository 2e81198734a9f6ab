#pragma once
// Handlers of the instructions that end a counted loop with the work of its body (code.h:
// ORVANE_WASM_ACCUMULATED_STEPS, ORVANE_WASM_SIDE_STEPPED), as macros the interpreter's loop expands: they work on its
// registers (pc, fp, fuel) and with its TAKE, SKIP and apply, and with ORVANE_LOOPS_ON_ITSELF
// (effect_branch_handlers.h).
//
// Such an instruction is pure up to its branch, which ends its run: its record makes the branch
// its effect, so a budget short of the whole instruction stops before it and nothing of it runs,
// as nothing the pure part computed could be seen after the out-of-fuel trap anyway.

#include <cstdint>

namespace orvane::wasm {

// Whether the loaded value's slot, the two side steps' slots, the counter's and the bound's,
// when it is a slot, are distinct.
inline bool scan_slots_apart(uint16_t loaded, uint16_t first, uint16_t second, uint16_t counter, bool bound_is_slot,
                             uint16_t bound) {
  const uint16_t written[] = {loaded, first, second, counter};
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j)
      if (written[i] == written[j]) return false;
  return !bound_is_slot || (bound != loaded && bound != first && bound != second && bound != counter);
}

}  // namespace orvane::wasm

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

namespace orvane::wasm {

// A scan of bytes for the next nonzero one that a side-stepped loop end (ORVANE_SIDE_STEPPED)
// and the run it branches back to make together: that run is `fuel`, a byte load at the
// counter plus a constant and a branch on its zero test back to the loop end's own `fuel`, as
// a sieve looks for its next prime. Its rounds run in scan_rounds, out of the interpreter's
// loop whose handlers keep most registers busy, each paying for the load's run and then for the
// loop end's run. `at` and `zero_at` are where the rounds left off: the end names what comes
// next, and `loaded` is the value of the load last run.
enum class ScanEnd : uint8_t { ShortOfLoad, OutOfBounds, Found, ShortOfStep, Done };
struct ScanState {
  uint64_t fuel;
  uint32_t counter, first, second, loaded;
  ScanEnd end;
};
struct ScanLoop {
  const uint8_t* memory;
  uint64_t memory_size;
  uint32_t address_addend, offset;  // of the load
  uint32_t first_step, second_step, step;
  uint64_t bound;
  uint64_t load_run, step_run;  // the two runs' costs
};

template <class Compare>
[[gnu::noinline]] ScanState scan_rounds(const ScanLoop& loop, ScanState s, Compare holds) {
  const uint64_t both = loop.load_run + loop.step_run;
  // While the counter plus both constants stays below the end, the load's address does not
  // wrap at 32 bits and is in bounds: one compare with `room` checks both.
  const uint64_t shift = uint64_t{loop.address_addend} + loop.offset;
  const int64_t room = static_cast<int64_t>(loop.memory_size) - static_cast<int64_t>(shift + 1);
  const uint8_t* const at_zero = room >= 0 ? loop.memory + shift : loop.memory;  // into memory when used
  const uint64_t bound = loop.bound;
  const uint32_t step = loop.step;
  uint64_t fuel = s.fuel;
  uint32_t counter = s.counter, loaded = s.loaded;
  uint32_t rounds = 0;  // the side steps are taken once the rounds are over
  ScanEnd end;
  for (;;) {
    if (both <= fuel && static_cast<int64_t>(counter) <= room) [[likely]] {
      loaded = at_zero[counter];
      if (loaded != 0) {
        fuel -= loop.load_run;
        end = ScanEnd::Found;
        break;
      }
      fuel -= both;
    } else {
      if (loop.load_run > fuel) { end = ScanEnd::ShortOfLoad; break; }
      fuel -= loop.load_run;
      const uint64_t ea = uint64_t{static_cast<uint32_t>(counter + loop.address_addend)} + loop.offset;
      if (ea + 1 > loop.memory_size) { end = ScanEnd::OutOfBounds; break; }
      loaded = loop.memory[ea];
      if (loaded != 0) { end = ScanEnd::Found; break; }
      if (loop.step_run > fuel) { end = ScanEnd::ShortOfStep; break; }
      fuel -= loop.step_run;
    }
    ++rounds;
    counter += step;
    if (!holds(counter, bound)) { end = ScanEnd::Done; break; }
  }
  return {fuel, counter, s.first + rounds * loop.first_step, s.second + rounds * loop.second_step, loaded, end};
}

}  // namespace orvane::wasm

// Whether the side-stepped loop end at pc can take the scan it branches back to into
// scan_rounds: the shapes above, every slot the rounds keep in a register written by nothing
// else in them, the load's value read by nothing but its branch. `target` is the run it
// branches to.
#define ORVANE_SCANS_BACK(target, bound_is_slot)                                  \
  (pc[-2].handler == &&L_fuel && target[0].handler == &&L_fuel &&                 \
   target[2].handler == &&L_i32_load8_u_add_imm && target[5].handler == &&L_br_if_i32_eqz && \
   target + 5 + target[6].br.rel == pc - 2 && target[6].br.x == target[3].s.a &&  \
   target[3].s.b == pc[1].br.x && pc[1].br.x == pc[1].br.y && pc[3].s.a == pc[3].s.b && \
   pc[3].s.c == pc[3].s.d && scan_slots_apart(target[3].s.a, pc[3].s.a, pc[3].s.c, pc[1].br.x, \
                                                bound_is_slot, pc[2].w.hi))

// The two side steps, then the counter's step and the test. When the branch goes back to a
// scan (ORVANE_SCANS_BACK), its rounds and this instruction's go on in scan_rounds, and the
// interpreter continues where they ended: the load's branch when it found a nonzero byte, the
// load itself to trap, a `fuel` instruction to stop on a short budget, or past this instruction.
#define ORVANE_SIDE_STEPPED(cmp, bound, bound_is_slot)                            \
  const uint32_t first = static_cast<uint32_t>(fp[pc[3].s.b]) + pc[4].w.lo;       \
  fp[pc[3].s.a] = first;                                                          \
  const uint32_t second = static_cast<uint32_t>(fp[pc[3].s.d]) + pc[4].w.hi;      \
  fp[pc[3].s.c] = second;                                                         \
  const uint64_t count = apply(&numeric::i32_add, fp[pc[1].br.y], uint64_t{pc[2].w.lo}); \
  fp[pc[1].br.x] = count;                                                         \
  if (!apply(&numeric::cmp, count, bound)) SKIP(5);                               \
  if (const Word* target = pc + pc[1].br.rel; ORVANE_SCANS_BACK(target, bound_is_slot)) { \
    const ScanLoop loop{mbase, msize, target[4].w.hi, target[4].w.lo, pc[4].w.lo, pc[4].w.hi, \
                        pc[2].w.lo, bound, target[1].u64, pc[-1].u64};            \
    const uint16_t loaded_at = target[3].s.a;                                     \
    const ScanState s = scan_rounds(loop, ScanState{fuel, static_cast<uint32_t>(count), first, second, \
                                                    static_cast<uint32_t>(fp[loaded_at]), ScanEnd::Done}, \
                                    [](uint64_t a, uint64_t b) { return apply(&numeric::cmp, a, b); }); \
    fuel = s.fuel;                                                                \
    fp[pc[1].br.x] = s.counter;                                                   \
    fp[pc[3].s.a] = s.first;                                                      \
    fp[pc[3].s.c] = s.second;                                                     \
    fp[loaded_at] = s.loaded;                                                     \
    switch (s.end) {                                                              \
      case ScanEnd::ShortOfLoad: pc = target; NEXT();                             \
      case ScanEnd::OutOfBounds: pc = target + 2; TRAP(Trap::MemoryOutOfBounds);  \
      case ScanEnd::Found: pc = target + 5; NEXT();                               \
      case ScanEnd::ShortOfStep: pc -= 2; NEXT();                                 \
      case ScanEnd::Done: SKIP(5);                                                \
    }                                                                             \
  }                                                                               \
  TAKE()

#define ORVANE_SIDE_STEPPED_HANDLERS(cmp)                                         \
  L_side_steps_i32_add_imm_br_if_##cmp : {                                        \
    ORVANE_SIDE_STEPPED(cmp, fp[pc[2].w.hi], true);                               \
  }                                                                               \
  L_side_steps_i32_add_imm_br_if_##cmp##_imm : {                                  \
    ORVANE_SIDE_STEPPED(cmp, uint64_t{pc[2].w.hi}, false);                        \
  }
