#pragma once
// Handlers of the instructions that join a memory access with the branch right after it
// (code.h: ORVANE_WASM_LOADED_BRANCHES, ORVANE_WASM_STORED_STEPS), as macros the interpreter's loop expands: they work on
// its registers (pc, fp, mbase, msize) and with its TAKE, SKIP, NEXT and TRAP.
//
// Such an instruction holds two effects, the access's trap and the branch. Its record names the
// access as its effect, so a budget that pays for the access but not for the branch ends the
// affordable part of the run right after the instruction (paid_up_to_its_effect in fuel_stops.h);
// the copy of that part then runs the instruction's cut form, the access alone, which falls into
// the out-of-fuel trap. The branch ends its run, so it only runs when the whole run is paid.

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvane::wasm {

// Where the rounds of a fill loop that fill_rounds ran ended: the loop ended, the budget ran
// short, or the next address needs the exact computation (it wraps at 32 bits or leaves memory).
enum class FillEnd : uint8_t { Done, Short, Edge };
struct FillRounds {
  uint64_t fuel;
  uint32_t at;
  FillEnd end;
};

// The compares a fill loop tests its counter with (ORVANE_WASM_STORED_STEPS), by their names.
enum class CounterTest : uint8_t { i32_ne, i32_lt_u, i32_lt_s };

// The end of the run of counter values from `at` up that a loop stepping its counter up by `step`
// goes through without a surprise, for a counter the test holds for (`holds(at, limit)`): the
// test holds for each value below the end, and the value plus the step neither wraps at 32 bits
// nor, for the signed test, passes 2^31 where the order turns. `at` itself when there is no such
// value (as for a step of 0, or one down).
template <CounterTest kTest>
uint64_t rising_end(uint32_t at, uint32_t limit, uint32_t step) {
  constexpr uint64_t kCeiling =
      kTest == CounterTest::i32_lt_s ? uint64_t{1} << 31 : uint64_t{1} << 32;
  if (step == 0 || step >= kCeiling) return at;
  uint64_t end = kCeiling - step;
  // The values below the bound from a counter below it hold, unsigned and, from 0 up to 2^31,
  // signed alike; a bound below a counter it differs from is only met after a wrap.
  if (kTest != CounterTest::i32_ne || limit > at) end = std::min<uint64_t>(end, limit);
  return std::max<uint64_t>(end, at);
}

// The rounds of a one-instruction fill loop (ORVANE_STORED_STEP) from a counter `at` the test
// holds for, while the budget pays for each and the address `at` stays within `room`, storing
// `stored` at `at_zero + at` and stepping `at` until `holds(at, limit)` fails. Out of the
// interpreter's loop, whose handlers keep most registers busy, so that the round's values all
// stay in registers.
//
// Rounds that rise through values where the test cannot fail, inside memory, paid for, go first
// with one compare each, as the native loop would: what that compare checks is worked out once
// (rising_end, `room`, and the span's count of values against the budget). A round the first
// loop leaves is taken one check at a time by the second.
template <class T, CounterTest kTest, class Compare>
[[gnu::noinline]] FillRounds fill_rounds(uint8_t* at_zero, int64_t room, T stored, uint32_t at,
                                         uint64_t step, uint64_t limit, uint64_t run_cost,
                                         uint64_t fuel, Compare holds) {
  const uint32_t rise = static_cast<uint32_t>(step);
  uint64_t end = room < 0 ? at
                          : std::min(rising_end<kTest>(at, static_cast<uint32_t>(limit), rise),
                                     static_cast<uint64_t>(room) + 1);
  if (end > at) {
    // No more rounds fit below the end than the span has values, and a run costs less than 2^32.
    if ((end - at) * run_cost > fuel) {
      // The budget may pay for fewer: end after the last one it pays for (`paid` is below the
      // span, below 2^32, as the step is, so the end computed stays below 2^64).
      const uint64_t paid = fuel / run_cost;
      end = std::min(end, at + paid * rise);
    }
    uint64_t a = at;
    while (a < end) {
      std::memcpy(at_zero + a, &stored, sizeof(T));
      a += rise;
      fuel -= run_cost;
    }
    at = static_cast<uint32_t>(a);
    if (!holds(at, limit)) return {fuel, at, FillEnd::Done};
  }
  while (run_cost <= fuel) {
    if (static_cast<int64_t>(at) > room) return {fuel, at, FillEnd::Edge};
    fuel -= run_cost;
    std::memcpy(at_zero + at, &stored, sizeof(T));
    at = static_cast<uint32_t>(at + step);
    if (!holds(at, limit)) return {fuel, at, FillEnd::Done};
  }
  return {fuel, at, FillEnd::Short};
}

}  // namespace orvane::wasm

// The counter step in word `at`, which comes first.
#define ORVANE_COUNTER_STEP(at) \
  fp[pc[at].s.a] = static_cast<uint32_t>(static_cast<uint32_t>(fp[pc[at].s.b]) + pc[at].w.hi)

// The counter, the address, kept in its slot, then the value, in `value` and its destination.
#define ORVANE_LOADED_BRANCH_LOAD(T, R)                                        \
  ORVANE_COUNTER_STEP(4);                                                      \
  const uint32_t address = static_cast<uint32_t>(fp[pc[2].si.a]) + pc[3].w.lo; \
  fp[pc[2].si.b] = address;                                                    \
  const uint64_t ea = uint64_t{address} + pc[2].si.imm;                        \
  if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                   \
  T loaded;                                                                    \
  std::memcpy(&loaded, mbase + ea, sizeof(T));                                 \
  const R value = static_cast<R>(loaded);                                      \
  fp[pc[1].br.x] = value

// Whether the instruction is a loop of its own: its branch goes back to the `fuel` instruction
// right before it, whose run it is alone in. Such a loop goes round inside its handler while the
// budget pays for each round, charging the run per round as the `fuel` instruction would, with
// the address and the counter in registers as well as in their slots (the round trip through
// the slots is what the loop would otherwise wait on); a short budget leaves through TAKE to the
// `fuel`. The slots it keeps in registers must be distinct from each other and from the
// destination, so that only the handler writes them.
#define ORVANE_LOOPS_ON_ITSELF() (pc[1].br.rel == -2 && pc[-2].handler == &&L_fuel)

// The rounds after the first of a scan that keeps its address (pc[2].si.a = si.b) and counter.
#define ORVANE_SCAN_ROUNDS(T, R, bound, cmp)                                       \
  if (ORVANE_LOOPS_ON_ITSELF()) {                                                  \
    const uint16_t at = pc[2].si.a, counter = pc[4].s.a, dst = pc[1].br.x;         \
    if (at == pc[2].si.b && counter == pc[4].s.b && at != counter && at != dst &&  \
        counter != dst) {                                                          \
      const uint64_t run_cost = pc[-1].u64;                                        \
      const uint32_t step = pc[3].w.lo, count = pc[4].w.hi, offset = pc[2].si.imm; \
      uint32_t p = address;                                                        \
      uint32_t c = static_cast<uint32_t>(fp[counter]);                             \
      while (run_cost <= fuel) {                                                   \
        fuel -= run_cost;                                                          \
        c += count;                                                                \
        fp[counter] = c;                                                           \
        p += step;                                                                 \
        fp[at] = p;                                                                \
        const uint64_t round_ea = uint64_t{p} + offset;                            \
        if (round_ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);           \
        T round_loaded;                                                            \
        std::memcpy(&round_loaded, mbase + round_ea, sizeof(T));                   \
        const R round_value = static_cast<R>(round_loaded);                        \
        fp[dst] = round_value;                                                     \
        if (!apply(&numeric::cmp, round_value, bound)) SKIP(5);                    \
      }                                                                            \
    }                                                                              \
  }                                                                                \
  TAKE()

// The rounds after the first of a load-then-step scan whose stepped address comes back to the
// address slot (through the copy or the step's own slot).
#define ORVANE_STEPPED_SCAN_ROUNDS(T, R, bound, cmp)                                     \
  if (ORVANE_LOOPS_ON_ITSELF()) {                                                        \
    const uint16_t at = pc[2].si.a, stepped_at = pc[2].si.b, copy_at = pc[4].s.a;        \
    const uint16_t counter = pc[5].s.a, dst = pc[1].br.x;                                \
    if ((copy_at == at || stepped_at == at) && counter == pc[5].s.b && counter != dst && \
        counter != at && counter != stepped_at && counter != copy_at && dst != at &&     \
        dst != stepped_at && dst != copy_at) {                                           \
      const uint64_t run_cost = pc[-1].u64;                                              \
      const uint32_t step = pc[3].w.lo, count = pc[5].w.hi, offset = pc[2].si.imm;       \
      uint32_t p = static_cast<uint32_t>(stepped);                                       \
      uint32_t c = static_cast<uint32_t>(fp[counter]);                                   \
      while (run_cost <= fuel) {                                                         \
        fuel -= run_cost;                                                                \
        c += count;                                                                      \
        fp[counter] = c;                                                                 \
        const uint64_t round_ea = uint64_t{p} + offset;                                  \
        if (round_ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                 \
        T round_loaded;                                                                  \
        std::memcpy(&round_loaded, mbase + round_ea, sizeof(T));                         \
        const R round_value = static_cast<R>(round_loaded);                              \
        fp[dst] = round_value;                                                           \
        p += step;                                                                       \
        fp[stepped_at] = p;                                                              \
        fp[copy_at] = p;                                                                 \
        if (!apply(&numeric::cmp, round_value, bound)) SKIP(6);                          \
      }                                                                                  \
    }                                                                                    \
  }                                                                                      \
  TAKE()

#define ORVANE_LOADED_BRANCH_HANDLERS(load, T, R, cmp)               \
  L_##load##_br_if_##cmp : {                                         \
    ORVANE_LOADED_BRANCH_LOAD(T, R);                                 \
    if (!apply(&numeric::cmp, value, fp[pc[1].br.y])) SKIP(5);       \
    ORVANE_SCAN_ROUNDS(T, R, fp[pc[1].br.y], cmp);                   \
  }                                                                  \
  L_##load##_br_if_##cmp##_imm : {                                   \
    ORVANE_LOADED_BRANCH_LOAD(T, R);                                 \
    if (!apply(&numeric::cmp, value, uint64_t{pc[3].w.hi})) SKIP(5); \
    ORVANE_SCAN_ROUNDS(T, R, uint64_t{pc[3].w.hi}, cmp);             \
  }                                                                  \
  L_##load##_br_if_##cmp##_cut : {                                   \
    ORVANE_LOADED_BRANCH_LOAD(T, R);                                 \
    pc += 5;                                                         \
    NEXT();                                                          \
  }

// The load then the step of its address: the value, in `value` and its destination, then the
// stepped address in the step's slot and its copy.
#define ORVANE_STEPPED_LOAD(T, R)                                       \
  ORVANE_COUNTER_STEP(5);                                               \
  const uint32_t address = static_cast<uint32_t>(fp[pc[2].si.a]);       \
  const uint64_t ea = uint64_t{address} + pc[2].si.imm;                 \
  if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);            \
  T loaded;                                                             \
  std::memcpy(&loaded, mbase + ea, sizeof(T));                          \
  const R value = static_cast<R>(loaded);                               \
  fp[pc[1].br.x] = value;                                               \
  const uint64_t stepped = static_cast<uint32_t>(address + pc[3].w.lo); \
  fp[pc[2].si.b] = stepped;                                             \
  fp[pc[4].s.a] = stepped

#define ORVANE_STEPPED_LOAD_BRANCH_HANDLERS(load, T, R, cmp)         \
  L_##load##_step_br_if_##cmp : {                                    \
    ORVANE_STEPPED_LOAD(T, R);                                       \
    if (!apply(&numeric::cmp, value, fp[pc[1].br.y])) SKIP(6);       \
    ORVANE_STEPPED_SCAN_ROUNDS(T, R, fp[pc[1].br.y], cmp);           \
  }                                                                  \
  L_##load##_step_br_if_##cmp##_imm : {                              \
    ORVANE_STEPPED_LOAD(T, R);                                       \
    if (!apply(&numeric::cmp, value, uint64_t{pc[3].w.hi})) SKIP(6); \
    ORVANE_STEPPED_SCAN_ROUNDS(T, R, uint64_t{pc[3].w.hi}, cmp);     \
  }                                                                  \
  L_##load##_step_br_if_##cmp##_cut : {                              \
    ORVANE_STEPPED_LOAD(T, R);                                       \
    pc += 6;                                                         \
    NEXT();                                                          \
  }

// {instruction, its cut form} for the forms of one entry.
#define ORVANE_LOADED_BRANCH_CUTS(load, T, R, cmp)                          \
  {&&L_##load##_br_if_##cmp, &&L_##load##_br_if_##cmp##_cut},               \
      {&&L_##load##_br_if_##cmp##_imm, &&L_##load##_br_if_##cmp##_cut},     \
      {&&L_##load##_step_br_if_##cmp, &&L_##load##_step_br_if_##cmp##_cut}, \
      {&&L_##load##_step_br_if_##cmp##_imm, &&L_##load##_step_br_if_##cmp##_cut},

// The store of the constant, then the step of the counter into `sum`.
#define ORVANE_STORED_CONSTANT(T)                                              \
  const uint32_t address = static_cast<uint32_t>(fp[pc[3].si.a]) + pc[4].w.lo; \
  const uint64_t ea = uint64_t{address} + pc[3].si.imm;                        \
  if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                   \
  const T stored = static_cast<T>(pc[5].u64);                                  \
  std::memcpy(mbase + ea, &stored, sizeof(T))
//
// A loop of this one instruction whose counter is also the address (a run of `fuel` and the
// instruction, branching back to the `fuel`) goes round inside the handler while the budget
// pays for each round, charging the run per round as the `fuel` instruction would, with the
// counter, its step and its bound in registers: the round trip through the slot is what such a
// loop would otherwise wait on, and a byte store may alias any slot or operand word, so that
// whatever is read from them after one has to be read again. The counter goes back to its slot
// when the loop ends or a short budget leaves through TAKE to the `fuel`; a trap ends the run,
// after which no slot is seen.
#define ORVANE_STORED_STEP(T, addend, bound, cmp, addend_is_slot, bound_is_slot)                \
  ORVANE_STORED_CONSTANT(T);                                                                    \
  uint64_t sum = apply(&numeric::i32_add, fp[pc[1].br.y], addend);                              \
  fp[pc[1].br.x] = sum;                                                                         \
  if (!apply(&numeric::cmp, sum, bound)) SKIP(6);                                               \
  if (pc[1].br.rel == -2 && pc[-2].handler == &&L_fuel && pc[1].br.x == pc[1].br.y &&           \
      pc[3].si.a == pc[1].br.x && !((addend_is_slot) && pc[2].w.lo == pc[1].br.x) &&            \
      !((bound_is_slot) && pc[2].w.hi == pc[1].br.x)) {                                         \
    const uint64_t run_cost = pc[-1].u64;                                                       \
    const uint16_t counter = pc[1].br.x;                                                        \
    const uint32_t address_addend = pc[4].w.lo;                                                 \
    const uint32_t offset = pc[3].si.imm;                                                       \
    const T stored = static_cast<T>(pc[5].u64);                                                 \
    const uint64_t step = addend;                                                               \
    const uint64_t limit = bound;                                                               \
    /* While the counter plus both constants stays below the end, the address does not wrap */  \
    /* at 32 bits and the access is in bounds: one compare with `room` checks both. */          \
    const uint64_t shift = uint64_t{address_addend} + offset;                                   \
    const int64_t room = static_cast<int64_t>(msize) - static_cast<int64_t>(sizeof(T) + shift); \
    /* Formed only when some address is in range, so that it points into memory. */             \
    uint8_t* const at_zero = room >= 0 ? mbase + shift : mbase;                                 \
    uint32_t at = static_cast<uint32_t>(sum);                                                   \
    for (;;) {                                                                                  \
      const FillRounds done = fill_rounds<T, CounterTest::cmp>(                                 \
          at_zero, room, stored, at, step, limit, run_cost, fuel,                               \
          [](uint64_t a, uint64_t b) { return apply(&numeric::cmp, a, b); });                   \
      fuel = done.fuel;                                                                         \
      at = done.at;                                                                             \
      if (done.end == FillEnd::Short) break;                                                    \
      if (done.end == FillEnd::Edge) {                                                          \
        /* A round fill_rounds left, paid for: it traps, or its address wraps. */               \
        fuel -= run_cost;                                                                       \
        const uint64_t ea = uint64_t{at + address_addend} + offset;                             \
        if (ea + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds);                              \
        std::memcpy(mbase + ea, &stored, sizeof(T));                                            \
        at = apply(&numeric::i32_add, at, step);                                                \
        if (apply(&numeric::cmp, at, limit)) continue;                                          \
      }                                                                                         \
      fp[counter] = at;                                                                         \
      SKIP(6);                                                                                  \
    }                                                                                           \
    fp[counter] = at;                                                                           \
  }                                                                                             \
  TAKE()

#define ORVANE_STORED_STEP_HANDLERS(store, T, cmp)                                        \
  L_##store##_const_i32_add_br_if_##cmp : {                                               \
    ORVANE_STORED_STEP(T, fp[pc[2].w.lo], fp[pc[2].w.hi], cmp, true, true);               \
  }                                                                                       \
  L_##store##_const_i32_add_br_if_##cmp##_imm : {                                         \
    ORVANE_STORED_STEP(T, fp[pc[2].w.lo], uint64_t{pc[2].w.hi}, cmp, true, false);        \
  }                                                                                       \
  L_##store##_const_i32_add_imm_br_if_##cmp : {                                           \
    ORVANE_STORED_STEP(T, uint64_t{pc[2].w.lo}, fp[pc[2].w.hi], cmp, false, true);        \
  }                                                                                       \
  L_##store##_const_i32_add_imm_br_if_##cmp##_imm : {                                     \
    ORVANE_STORED_STEP(T, uint64_t{pc[2].w.lo}, uint64_t{pc[2].w.hi}, cmp, false, false); \
  }                                                                                       \
  L_##store##_const_i32_step_##cmp##_cut : {                                              \
    ORVANE_STORED_CONSTANT(T);                                                            \
    pc += 6;                                                                              \
    NEXT();                                                                               \
  }

#define ORVANE_STORED_STEP_CUTS(store, T, cmp)                                                   \
  {&&L_##store##_const_i32_add_br_if_##cmp, &&L_##store##_const_i32_step_##cmp##_cut},           \
      {&&L_##store##_const_i32_add_br_if_##cmp##_imm, &&L_##store##_const_i32_step_##cmp##_cut}, \
      {&&L_##store##_const_i32_add_imm_br_if_##cmp, &&L_##store##_const_i32_step_##cmp##_cut},   \
      {&&L_##store##_const_i32_add_imm_br_if_##cmp##_imm,                                        \
       &&L_##store##_const_i32_step_##cmp##_cut},

// outer(s.b, the zero test of the value loaded at `ea`) into s.a.
#define ORVANE_TESTED_LOADED_AT(outer, T, R, ea)                 \
  do {                                                           \
    if ((ea) + sizeof(T) > msize) TRAP(Trap::MemoryOutOfBounds); \
    T loaded;                                                    \
    std::memcpy(&loaded, mbase + (ea), sizeof(T));               \
    const uint64_t zero = static_cast<R>(loaded) == 0 ? 1 : 0;   \
    fp[pc[1].s.a] = apply(&numeric::outer, fp[pc[1].s.b], zero); \
  } while (0)
#define ORVANE_TESTED_LOADED_HANDLERS(outer, load, T, R)                             \
  L_##outer##_##load##_eqz : {                                                       \
    const uint64_t ea = uint64_t{static_cast<uint32_t>(fp[pc[1].s.c])} + pc[2].w.lo; \
    ORVANE_TESTED_LOADED_AT(outer, T, R, ea);                                        \
    pc += 3;                                                                         \
    NEXT();                                                                          \
  }                                                                                  \
  L_##outer##_##load##_eqz_add_imm : {                                               \
    const uint32_t address = static_cast<uint32_t>(fp[pc[1].s.c]) + pc[2].w.hi;      \
    const uint64_t ea = uint64_t{address} + pc[2].w.lo;                              \
    ORVANE_TESTED_LOADED_AT(outer, T, R, ea);                                        \
    pc += 3;                                                                         \
    NEXT();                                                                          \
  }
