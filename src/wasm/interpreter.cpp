// The interpreter: a direct-threaded loop over the internal code (code.h) with computed goto.
// It is iterative: a WebAssembly call pushes a Frame on the store's frame stack and continues in
// the same loop, so no program can deepen the native stack. Host functions are called natively;
// they may run other stores, or call back into this one, which continues on the same stacks.

#include <algorithm>
#include <bit>
#include <cstring>

#include "wasm/numeric.h"
#include "wasm/detail/chain_handlers.h"
#include "wasm/detail/effect_branch_handlers.h"
#include "wasm/detail/fuel_stops.h"
#include "wasm/detail/loop_handlers.h"
#include "wasm/detail/memory_handlers.h"
#include "wasm/detail/numeric_handlers.h"
#include "wasm/detail/runtime.h"

namespace orvane::wasm {
namespace {

static_assert(std::endian::native == std::endian::little, "guest memory is accessed in host order");

#define ORVANE_INLINE inline __attribute__((always_inline))

template <class R>
ORVANE_INLINE bool put(uint64_t& dst, R r, Trap&) {
  dst = r;
  return true;
}
template <class R>
ORVANE_INLINE bool put(uint64_t& dst, numeric::Checked<R> r, Trap& trap) {
  if (!r) {
    trap = r.error();
    return false;
  }
  dst = *r;
  return true;
}

template <class R, class A>
ORVANE_INLINE bool unary(R (*f)(A), uint64_t* fp, Word w, Trap& trap) {
  return put(fp[w.s.a], f(static_cast<A>(fp[w.s.b])), trap);
}
template <class R, class A, class B>
ORVANE_INLINE bool binary(R (*f)(A, B), uint64_t* fp, Word w, Trap& trap) {
  return put(fp[w.s.a], f(static_cast<A>(fp[w.s.b]), static_cast<B>(fp[w.s.c])), trap);
}

template <class R, class A, class B>
ORVANE_INLINE bool binary_imm(R (*f)(A, B), uint64_t* fp, const Word* pc, Trap& trap) {
  return put(fp[pc[1].s.a], f(static_cast<A>(fp[pc[1].s.b]), static_cast<B>(pc[2].u64)), trap);
}
// A constant operand kept in 32 bits: i64 forms take it sign-extended, i32 forms only read the
// low half anyway.
ORVANE_INLINE uint64_t sign_extended(uint32_t bits) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bits)));
}

template <class R, class A, class B>
ORVANE_INLINE R apply(R (*f)(A, B), uint64_t a, uint64_t b) {
  return f(static_cast<A>(a), static_cast<B>(b));
}

// Zeroes a callee's `n` locals beyond its parameters. Most functions have a few: two stores
// cover them without a call to memset, possibly writing up to two free slots past the frame
// (ExecStack::kZeroSlack).
ORVANE_INLINE void zero_locals(uint64_t* p, uint32_t n) {
  p[0] = 0;
  p[1] = 0;
  if (n > 2) [[unlikely]]
    std::fill(p + 2, p + n, uint64_t{0});
}

// Keeps the result object out of the interpreter's scopes, which indirect gotos cross.
bool call_host_keeping_error(Store& store, FuncInstance& func, Instance* caller, uint64_t* slots,
                             RunError& failure) {
  auto r = call_host(store, func, caller, slots);
  if (r) return true;
  failure = std::move(r.error());
  return false;
}

// False when the run ends without a result, which is then in `failure`. The result object is
// the caller's: a returned one would hold a register for its address through the whole loop.
bool run(Store* store_ptr, FuncInstance* entry, size_t base, const void* const** handlers_out,
         RunError& failure) {
  // The handler table, in IOp order: expanded from the same list as the enum.
  static const void* const kHandlers[] = {
#define ORVANE_FORM(name) &&L_##name,
      ORVANE_WASM_FORMS
#undef ORVANE_FORM
  };
  static const void* const kCutForms[][2] = {ORVANE_WASM_LOADED_BRANCHES(
      ORVANE_LOADED_BRANCH_CUTS) ORVANE_WASM_STORED_STEPS(ORVANE_STORED_STEP_CUTS)
                                                 ORVANE_WASM_UPDATES_IN_PLACE(ORVANE_UPDATE_CUTS)};
  // Steps that take the branch after them, and the plain step each runs as when that branch is
  // cut off the run.
#define ORVANE_STEPPED_HEAD_CUTS(add, cmp)          \
  {&&L_##add##_imm_br_head_##cmp, &&L_##add##_imm}, \
      {&&L_##add##_imm_br_head_##cmp##_imm, &&L_##add##_imm},
  static const void* const kJumpingSteps[][2] = {
      {&&L_i32_add_imm_br, &&L_i32_add_imm},
      {&&L_i64_add_imm_br, &&L_i64_add_imm},
      ORVANE_WASM_STEPPED_BRANCHES(ORVANE_STEPPED_HEAD_CUTS)};
#undef ORVANE_STEPPED_HEAD_CUTS
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == static_cast<size_t>(IOp::count));
  if (handlers_out) {
    *handlers_out = kHandlers;
    return true;
  }
  Store& store = *store_ptr;

  ExecStack& es = StoreAccess::stack(store);
  uint64_t& store_fuel = StoreAccess::fuel(store);
  uint64_t& store_stack = StoreAccess::stack_bytes(store);
  const size_t entry_frame_top = es.frame_top;
  const size_t entry_slot_top = es.slot_top;
  const uint64_t entry_stack = store_stack;

  uint64_t fuel = store_fuel;
  uint64_t stack_used = store_stack;
  uint64_t* const slots = es.slots.get();
  uint64_t* const slots_end = slots + ExecStack::kSlots;
  // The frame stack is walked by a pointer to its next free entry, one register instead of a base
  // and an index. No call checks its end: the byte budget keeps it within ExecStack::kFrames.
  Frame* const frames = es.frames.get();
  Frame* fsp = frames + es.frame_top;

  const Word* pc = nullptr;
  const Word* volatile hot_target = nullptr;  // where the last TAKE_BACK went
  uint64_t* fp = nullptr;
  Instance* inst = nullptr;  // null in the embedder's frame, which the first enter pushes
  const CompiledFunction* fn = nullptr;
  uint8_t* mbase = nullptr;
  uint64_t msize = 0;
  Trap trap = Trap::Unreachable;
  bool in_scratch = false;
  uint32_t scratch_origin = 0;
  uint64_t scratch_budget = 0;

  // Operands of the shared call path.
  FuncInstance* callee = entry;
  uint64_t* callee_fp = slots + base;
  const Word* return_pc = nullptr;

#define NEXT() goto * pc->handler
#define TRAP(t)   \
  do {            \
    trap = (t);   \
    goto trapped; \
  } while (0)
#define LOAD_MEMORY()                             \
  do {                                            \
    auto& mems = InstanceAccess::memories(*inst); \
    if (mems.empty()) {                           \
      mbase = nullptr;                            \
      msize = 0;                                  \
    } else {                                      \
      mbase = mems[0]->bytes.data();              \
      msize = mems[0]->bytes.size();              \
    }                                             \
  } while (0)
#define S(i) fp[pc[1].s.i]
// Takes the work-priced part of an instruction's fuel (engine.h) before it does that work. Short
// of fuel, the store may hand over fuel it holds back for its interrupt check; otherwise the
// instruction traps and does nothing. The store tops up a copy: were `fuel` itself passed by
// reference, its address would escape and the compiler would keep it in memory for the whole
// loop, putting a store and a reload on every run's charge.
#define CHARGE(cost)                                                       \
  do {                                                                     \
    const uint64_t charge_ = (cost);                                       \
    if (charge_ > fuel) [[unlikely]] {                                     \
      uint64_t topped_ = fuel;                                             \
      const auto refilled_ = StoreAccess::refill(store, topped_, charge_); \
      fuel = topped_;                                                      \
      switch (refilled_) {                                                 \
        case StoreAccess::Refill::Covered: break;                          \
        case StoreAccess::Refill::Stop: TRAP(Trap::Interrupted);           \
        case StoreAccess::Refill::Short: fuel = 0; TRAP(Trap::OutOfFuel);  \
      }                                                                    \
    }                                                                      \
    fuel -= charge_;                                                       \
  } while (0)
// Entering a straight-line run through a branch, a call or a return: charge its fuel right here
// instead of dispatching its `fuel` instruction (which still handles a budget that falls short).
#define FOLD_FUEL()                        \
  do {                                     \
    if (pc->handler == &&L_fuel) {         \
      const uint64_t run_cost = pc[1].u64; \
      if (run_cost <= fuel) {              \
        fuel -= run_cost;                  \
        pc += 2;                           \
      }                                    \
    }                                      \
  } while (0)
#define TAKE()          \
  do {                  \
    pc += pc[1].br.rel; \
    FOLD_FUEL();        \
    NEXT();             \
  } while (0)
// A loop's back edge takes the same branch round after round. Where it does, TAKE_BACK goes on
// from `hot_target`, a slot of the native stack frame, behind a branch the processor predicts,
// rather than from the address it computes from the branch offset: the next round's operand loads
// then wait on no load of that offset, which would otherwise chain every round to the one before.
// The empty asm hides from the compiler that the two addresses are equal, so that it cannot take
// the computed one again.
#define GO_BACK()                                  \
  do {                                             \
    const Word* const target_ = pc + pc[1].br.rel; \
    const Word* const hot_ = hot_target;           \
    const Word* probe_ = hot_;                     \
    asm("" : "+r"(probe_));                        \
    if (target_ == probe_) [[likely]] {            \
      pc = hot_;                                   \
    } else {                                       \
      pc = target_;                                \
      hot_target = target_;                        \
    }                                              \
  } while (0)
#define TAKE_BACK() \
  do {              \
    GO_BACK();      \
    FOLD_FUEL();    \
    NEXT();         \
  } while (0)
// A conditional branch whose offset is negative goes back round a loop, and round after round
// to the same place: it goes there as TAKE_BACK does, so that the next round's operand loads
// wait on no load of the offset. The test of the offset's sign is a branch each site predicts;
// a forward branch, which may leave for another place every time, keeps the computed target.
#define TAKE_ROUND()                    \
  do {                                  \
    if (pc[1].br.rel < 0) goto go_back; \
    TAKE();                             \
  } while (0)
// A back edge to a run that opens with a compare-and-branch (ORVANE_WASM_HEAD_TESTED_BRANCHES):
// the run's fuel as its `fuel` instruction charges it, then the branch as its handler takes it.
// Staying in the loop goes on at head_stay_<words of the head>, shared by all such edges, where
// the next round's run is charged and dispatched on the path that takes no jump but the
// dispatch. A short budget goes to the `fuel` instruction, which settles it.
#define ENTER_HEAD(cmp, second, stay)                              \
  do {                                                             \
    GO_BACK();                                                     \
    const uint64_t head_cost_ = pc[1].u64;                         \
    if (head_cost_ > fuel) [[unlikely]]                            \
      NEXT();                                                      \
    fuel -= head_cost_;                                            \
    pc += 2;                                                       \
    if (apply(&numeric::cmp, fp[pc[1].br.x], second)) [[unlikely]] \
      goto head_leave;                                             \
    goto stay;                                                     \
  } while (0)
#define STAY_IN_LOOP(words)                   \
  do {                                        \
    pc += (words);                            \
    if (pc->handler == &&L_fuel) [[likely]] { \
      const uint64_t body_cost_ = pc[1].u64;  \
      if (body_cost_ <= fuel) [[likely]] {    \
        fuel -= body_cost_;                   \
        pc += 2;                              \
      }                                       \
    }                                         \
    NEXT();                                   \
  } while (0)
#define SKIP(n)  \
  do {           \
    pc += (n);   \
    FOLD_FUEL(); \
    NEXT();      \
  } while (0)

  goto enter;

enter : {
  const CompiledFunction* cf = callee->code;
  if (stack_used + cf->frame_bytes > kMaxStackBytes || callee_fp + cf->num_slots > slots_end)
    TRAP(Trap::StackExhausted);
  CHARGE(zeroed_locals_fuel(cf->num_locals - cf->num_params));
  *fsp++ = Frame{return_pc, fp, inst, fn};
  stack_used += cf->frame_bytes;
  zero_locals(callee_fp + cf->num_params, cf->num_locals - cf->num_params);
  fp = callee_fp;
  fn = cf;
  pc = cf->code.data();
  if (inst != callee->instance) {
    inst = callee->instance;
    LOAD_MEMORY();
  }
  FOLD_FUEL();
  NEXT();
}

call_host : {
  store_fuel = fuel;
  store_stack = stack_used;
  es.frame_top = static_cast<size_t>(fsp - frames);
  es.slot_top = static_cast<size_t>(fp - slots) + fn->num_slots;
  const bool ok = call_host_keeping_error(store, *callee, inst, callee_fp, failure);
  fuel = store_fuel;
  LOAD_MEMORY();
  if (!ok) goto failed;
  pc = return_pc;
  FOLD_FUEL();
  NEXT();
}

  // ---- numeric instructions, generated from the opcode table (numeric_handlers.h) ----
  ORVANE_WASM_OPCODES(ORVANE_NUMERIC_HANDLER)
  ORVANE_WASM_PREFIXED_OPCODES(ORVANE_NUMERIC_HANDLER)

  // ---- memory accesses (memory_handlers.h) ----
  ORVANE_WASM_LOADS(ORVANE_LOAD_HANDLERS)
  ORVANE_WASM_STORES(ORVANE_STORE_HANDLERS)
  ORVANE_WASM_STORED_RESULTS(ORVANE_STORED_RESULT_HANDLER)
  ORVANE_WASM_STORED_IMM_RESULTS(ORVANE_STORED_IMM_RESULT_HANDLER)
  ORVANE_WASM_LOADED_OPERANDS(ORVANE_LOADED_OPERAND_HANDLERS)
  ORVANE_WASM_UPDATES_IN_PLACE(ORVANE_UPDATE_HANDLERS)

  // ---- memory size, growth and bulk operations ----
L_memory_size : {
  fp[pc[1].s.a] = msize / kPageBytes;
  pc += 2;
  NEXT();
}
L_memory_grow : {
  MemoryInstance* m = InstanceAccess::memories(*inst)[0];
  const uint32_t delta = static_cast<uint32_t>(S(b));
  if (memory_may_grow(store, *m, delta)) CHARGE(delta * kMemoryGrowPageFuel);
  fp[pc[1].s.a] = static_cast<uint32_t>(grow_memory(store, *m, delta));
  LOAD_MEMORY();
  pc += 2;
  NEXT();
}
L_memory_fill : {
  const uint64_t d = static_cast<uint32_t>(S(a));
  const uint64_t n = static_cast<uint32_t>(S(c));
  if (d + n > msize) TRAP(Trap::MemoryOutOfBounds);
  CHARGE(bulk_bytes_fuel(n));
  if (n) std::memset(mbase + d, static_cast<uint8_t>(S(b)), n);
  pc += 2;
  NEXT();
}
L_memory_copy : {
  const uint64_t d = static_cast<uint32_t>(S(a));
  const uint64_t s = static_cast<uint32_t>(S(b));
  const uint64_t n = static_cast<uint32_t>(S(c));
  if (d + n > msize || s + n > msize) TRAP(Trap::MemoryOutOfBounds);
  CHARGE(bulk_bytes_fuel(n));
  if (n) std::memmove(mbase + d, mbase + s, n);
  pc += 2;
  NEXT();
}
L_memory_init : {
  const uint32_t seg = pc[2].w.lo;
  const uint64_t d = static_cast<uint32_t>(S(a));
  const uint64_t s = static_cast<uint32_t>(S(b));
  const uint64_t n = static_cast<uint32_t>(S(c));
  const auto& bytes = module_of(*InstanceAccess::module(*inst)).data[seg].bytes;
  const uint64_t len = InstanceAccess::dropped_data(*inst)[seg] ? 0 : bytes.size();
  if (s + n > len || d + n > msize) TRAP(Trap::MemoryOutOfBounds);
  CHARGE(bulk_bytes_fuel(n));
  if (n) std::memcpy(mbase + d, bytes.data() + s, n);
  pc += 3;
  NEXT();
}
L_data_drop : {
  InstanceAccess::dropped_data(*inst)[pc[1].si.imm] = 1;
  pc += 2;
  NEXT();
}

  // ---- tables ----
L_table_get : {
  const TableInstance* t = InstanceAccess::tables(*inst)[pc[1].si.imm];
  const uint32_t i = static_cast<uint32_t>(fp[pc[1].si.b]);
  if (i >= t->elements.size()) TRAP(Trap::TableOutOfBounds);
  fp[pc[1].si.a] = t->elements[i];
  pc += 2;
  NEXT();
}
L_table_set : {
  TableInstance* t = InstanceAccess::tables(*inst)[pc[1].si.imm];
  const uint32_t i = static_cast<uint32_t>(fp[pc[1].si.a]);
  if (i >= t->elements.size()) TRAP(Trap::TableOutOfBounds);
  t->elements[i] = fp[pc[1].si.b];
  pc += 2;
  NEXT();
}
L_table_size : {
  fp[pc[1].si.a] =
      static_cast<uint32_t>(InstanceAccess::tables(*inst)[pc[1].si.imm]->elements.size());
  pc += 2;
  NEXT();
}
L_table_grow : {
  TableInstance* t = InstanceAccess::tables(*inst)[pc[2].w.lo];
  const uint32_t delta = static_cast<uint32_t>(S(c));
  if (table_may_grow(store, *t, delta)) CHARGE(delta * kTableGrowElementFuel);
  fp[pc[1].s.a] = static_cast<uint32_t>(grow_table(store, *t, delta, S(b)));
  pc += 3;
  NEXT();
}
L_table_fill : {
  TableInstance* t = InstanceAccess::tables(*inst)[pc[2].w.lo];
  const uint64_t i = static_cast<uint32_t>(S(a));
  const uint64_t n = static_cast<uint32_t>(S(c));
  if (i + n > t->elements.size()) TRAP(Trap::TableOutOfBounds);
  CHARGE(bulk_elements_fuel(n));
  std::fill_n(t->elements.begin() + static_cast<ptrdiff_t>(i), n, S(b));
  pc += 3;
  NEXT();
}
L_table_copy : {
  TableInstance* td = InstanceAccess::tables(*inst)[pc[2].w.lo];
  TableInstance* ts = InstanceAccess::tables(*inst)[pc[2].w.hi];
  const uint64_t d = static_cast<uint32_t>(S(a));
  const uint64_t s = static_cast<uint32_t>(S(b));
  const uint64_t n = static_cast<uint32_t>(S(c));
  if (d + n > td->elements.size() || s + n > ts->elements.size()) TRAP(Trap::TableOutOfBounds);
  CHARGE(bulk_elements_fuel(n));
  if (n) std::memmove(td->elements.data() + d, ts->elements.data() + s, n * sizeof(uint64_t));
  pc += 3;
  NEXT();
}
L_table_init : {
  TableInstance* t = InstanceAccess::tables(*inst)[pc[2].w.lo];
  const uint32_t seg = pc[2].w.hi;
  const auto& items = InstanceAccess::element_values(*inst)[seg];
  const uint64_t len = InstanceAccess::dropped_elements(*inst)[seg] ? 0 : items.size();
  const uint64_t d = static_cast<uint32_t>(S(a));
  const uint64_t s = static_cast<uint32_t>(S(b));
  const uint64_t n = static_cast<uint32_t>(S(c));
  if (s + n > len || d + n > t->elements.size()) TRAP(Trap::TableOutOfBounds);
  CHARGE(bulk_elements_fuel(n));
  if (n)
    std::copy_n(items.begin() + static_cast<ptrdiff_t>(s), n,
                t->elements.begin() + static_cast<ptrdiff_t>(d));
  pc += 3;
  NEXT();
}
L_elem_drop : {
  InstanceAccess::dropped_elements(*inst)[pc[1].si.imm] = 1;
  pc += 2;
  NEXT();
}

  // ---- references, variables, constants ----
L_ref_is_null : {
  fp[pc[1].s.a] = S(b) == 0 ? 1 : 0;
  pc += 2;
  NEXT();
}
L_ref_func : {
  fp[pc[1].si.a] = reinterpret_cast<uintptr_t>(InstanceAccess::functions(*inst)[pc[1].si.imm]);
  pc += 2;
  NEXT();
}
L_global_get : {
  fp[pc[1].si.a] = InstanceAccess::globals(*inst)[pc[1].si.imm]->bits;
  pc += 2;
  NEXT();
}
L_global_set : {
  InstanceAccess::globals(*inst)[pc[1].si.imm]->bits = fp[pc[1].si.a];
  pc += 2;
  NEXT();
}
L_copy : {
  fp[pc[1].s.a] = S(b);
  pc += 2;
  NEXT();
}
L_copy2 : {
  fp[pc[1].s.a] = S(b);
  fp[pc[1].s.c] = S(d);
  pc += 2;
  NEXT();
}
L_constant : {
  fp[pc[1].s.a] = pc[2].u64;
  pc += 3;
  NEXT();
}
L_copy_enter : {
  fp[pc[1].s.a] = S(b);
  SKIP(2);
}
L_copy2_enter : {
  fp[pc[1].s.a] = S(b);
  fp[pc[1].s.c] = S(d);
  SKIP(2);
}
L_constant_enter : {
  fp[pc[1].s.a] = pc[2].u64;
  SKIP(3);
}
L_i32_add_imm_enter : {
  fp[pc[1].s.a] = apply(&numeric::i32_add, S(b), pc[2].u64);
  SKIP(3);
}
L_i32_add_imm_br : {
  fp[pc[1].s.a] = apply(&numeric::i32_add, S(b), pc[2].u64);
  pc += 3;
  TAKE_BACK();
}
L_i64_add_imm_br : {
  fp[pc[1].s.a] = apply(&numeric::i64_add, S(b), pc[2].u64);
  pc += 3;
  TAKE_BACK();
}
#define ORVANE_HEAD_TESTED(cmp)                                       \
  L_br_head_##cmp : { ENTER_HEAD(cmp, fp[pc[1].br.y], head_stay_2); } \
  L_br_head_##cmp##_imm : { ENTER_HEAD(cmp, pc[2].u64, head_stay_3); }
  ORVANE_WASM_HEAD_TESTED_BRANCHES(ORVANE_HEAD_TESTED)
#undef ORVANE_HEAD_TESTED
#define ORVANE_STEPPED_HEAD(add, cmp)                      \
  L_##add##_imm_br_head_##cmp : {                          \
    fp[pc[1].s.a] = apply(&numeric::add, S(b), pc[2].u64); \
    pc += 3;                                               \
    ENTER_HEAD(cmp, fp[pc[1].br.y], head_stay_2);          \
  }                                                        \
  L_##add##_imm_br_head_##cmp##_imm : {                    \
    fp[pc[1].s.a] = apply(&numeric::add, S(b), pc[2].u64); \
    pc += 3;                                               \
    ENTER_HEAD(cmp, pc[2].u64, head_stay_3);               \
  }
  ORVANE_WASM_STEPPED_BRANCHES(ORVANE_STEPPED_HEAD)
#undef ORVANE_STEPPED_HEAD
head_leave:
  TAKE();
go_back:
  TAKE_BACK();
head_stay_2:
  STAY_IN_LOOP(2);
head_stay_3:
  STAY_IN_LOOP(3);
L_select : {
  fp[pc[1].s.a] = static_cast<uint32_t>(S(d)) ? S(b) : S(c);
  pc += 2;
  NEXT();
}
  // ---- control ----
L_fuel : {
  const uint64_t cost = pc[1].u64;
  if (cost > fuel) goto short_of_fuel;
  fuel -= cost;
  pc += 2;
  NEXT();
}
L_br:
  TAKE_BACK();
L_br_copy : {
  const uint32_t n = pc[1].br.x;
  uint64_t* dst = fp + pc[2].s.a;
  const uint64_t* src = fp + pc[2].s.b;
  for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
  TAKE();
}
L_br_if : {
  if (static_cast<uint32_t>(fp[pc[1].br.x])) TAKE_ROUND();
  SKIP(2);
}
L_br_if_copy : {
  if (static_cast<uint32_t>(fp[pc[1].br.x])) {
    const uint32_t n = pc[1].br.y;
    uint64_t* dst = fp + pc[2].s.a;
    const uint64_t* src = fp + pc[2].s.b;
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
    TAKE();
  }
  SKIP(3);
}
L_br_unless : {
  if (!static_cast<uint32_t>(fp[pc[1].br.x])) TAKE();
  SKIP(2);
}
L_br_if_i32_eqz : {
  if (static_cast<uint32_t>(fp[pc[1].br.x]) == 0) TAKE();
  SKIP(2);
}
L_br_unless_i32_eqz : {
  if (static_cast<uint32_t>(fp[pc[1].br.x]) != 0) TAKE();
  SKIP(2);
}
#define ORVANE_FUSED(id)                                                   \
  L_br_if_##id : {                                                         \
    if (apply(&numeric::id, fp[pc[1].br.x], fp[pc[1].br.y])) TAKE_ROUND(); \
    SKIP(2);                                                               \
  }                                                                        \
  L_br_unless_##id : {                                                     \
    if (!apply(&numeric::id, fp[pc[1].br.x], fp[pc[1].br.y])) TAKE();      \
    SKIP(2);                                                               \
  }                                                                        \
  L_br_if_##id##_imm : {                                                   \
    if (apply(&numeric::id, fp[pc[1].br.x], pc[2].u64)) TAKE_ROUND();      \
    SKIP(3);                                                               \
  }                                                                        \
  L_br_unless_##id##_imm : {                                               \
    if (!apply(&numeric::id, fp[pc[1].br.x], pc[2].u64)) TAKE();           \
    SKIP(3);                                                               \
  }
  ORVANE_WASM_FUSED_COMPARES(ORVANE_FUSED)
#undef ORVANE_FUSED
  // The add's sum is written before the compare reads it, whichever slots the compare names.
#define ORVANE_STEPPED(add, cmp)                                                          \
  L_##add##_br_if_##cmp : {                                                               \
    const uint64_t sum = apply(&numeric::add, fp[pc[1].br.y], fp[pc[2].w.lo]);            \
    fp[pc[1].br.x] = sum;                                                                 \
    if (apply(&numeric::cmp, sum, fp[pc[2].w.hi])) TAKE_ROUND();                          \
    SKIP(3);                                                                              \
  }                                                                                       \
  L_##add##_br_if_##cmp##_imm : {                                                         \
    const uint64_t sum = apply(&numeric::add, fp[pc[1].br.y], fp[pc[2].w.lo]);            \
    fp[pc[1].br.x] = sum;                                                                 \
    if (apply(&numeric::cmp, sum, sign_extended(pc[2].w.hi))) TAKE_ROUND();               \
    SKIP(3);                                                                              \
  }                                                                                       \
  L_##add##_imm_br_if_##cmp : {                                                           \
    const uint64_t sum = apply(&numeric::add, fp[pc[1].br.y], sign_extended(pc[2].w.lo)); \
    fp[pc[1].br.x] = sum;                                                                 \
    if (apply(&numeric::cmp, sum, fp[pc[2].w.hi])) TAKE_ROUND();                          \
    SKIP(3);                                                                              \
  }                                                                                       \
  L_##add##_imm_br_if_##cmp##_imm : {                                                     \
    const uint64_t sum = apply(&numeric::add, fp[pc[1].br.y], sign_extended(pc[2].w.lo)); \
    fp[pc[1].br.x] = sum;                                                                 \
    if (apply(&numeric::cmp, sum, sign_extended(pc[2].w.hi))) TAKE_ROUND();               \
    SKIP(3);                                                                              \
  }
  ORVANE_WASM_STEPPED_BRANCHES(ORVANE_STEPPED)
#undef ORVANE_STEPPED
L_i32_add_br_if_nz : {
  const uint32_t sum =
      static_cast<uint32_t>(fp[pc[1].br.y]) + static_cast<uint32_t>(fp[pc[2].w.lo]);
  fp[pc[1].br.x] = sum;
  if (sum) TAKE_ROUND();
  SKIP(3);
}
L_i32_add_imm_br_if_nz : {
  const uint32_t sum = static_cast<uint32_t>(fp[pc[1].br.y]) + pc[2].w.lo;
  fp[pc[1].br.x] = sum;
  if (sum) TAKE_ROUND();
  SKIP(3);
}
#define ORVANE_FOLD(outer, inner)                                                          \
  L_##outer##_##inner##_imm : {                                                            \
    fp[pc[1].s.a] = apply(&numeric::outer, S(b), apply(&numeric::inner, S(c), pc[2].u64)); \
    pc += 3;                                                                               \
    NEXT();                                                                                \
  }
  ORVANE_WASM_OPERAND_FOLDS(ORVANE_FOLD)
#undef ORVANE_FOLD
  ORVANE_CHAIN_HANDLERS
  ORVANE_WASM_IMM_BINARY_OPS(ORVANE_IMM_HANDLER)
L_br_table : {
  const uint32_t count = pc[1].w.lo;
  uint32_t i = static_cast<uint32_t>(fp[pc[1].s.c]);
  if (i > count) i = count;
  const Word e = pc[2 + i];
  const uint32_t n = e.br.y;
  if (n) {
    uint64_t* dst = fp + e.br.x;
    const uint64_t* src = fp + pc[1].s.d;
    if (dst != src)
      for (uint32_t k = 0; k < n; ++k) dst[k] = src[k];
  }
  pc += e.br.rel;
  FOLD_FUEL();
  NEXT();
}
L_call : {
  callee = InstanceAccess::functions(*inst)[pc[1].w.lo];
  callee_fp = fp + pc[1].s.c;
  return_pc = pc + 2;
  if (callee->code) goto enter;
  goto call_host;
}
// Enters a callee of the same module whose frame was checked: the caller's frame is pushed, the
// callee's locals beyond its parameters are zeroed by `zero` (given `entry`, the instruction's
// word of entry figures), and the callee starts past its entry block when the fuel pays for it.
// Both direct-call paths enter through it, so the entry's fuel is taken alike on each.
#define ENTER_DIRECT(zero)              \
  const Word entry = pc[3];             \
  *fsp++ = Frame{pc + 4, fp, inst, fn}; \
  stack_used += a.w.lo;                 \
  zero;                                 \
  fp = cfp;                             \
  fn = cf;                              \
  pc = cf->code.data();                 \
  if (entry.w.lo <= fuel) {             \
    fuel -= entry.w.lo;                 \
    pc += entry.s.d;                    \
  }                                     \
  NEXT()
L_call_direct : {
  // A function of the same module runs in the same instance: no lookup of the callee, no change
  // of memory, and its frame's figures come with the instruction. Most callees have at most two
  // locals beyond their parameters, which cost no fuel to zero and take two stores: their calls
  // take a path with no call out of the loop, which would make the compiler keep the values it
  // needs after that call in memory, on this path too.
  static_assert(kZeroedLocalsPerFuel > 2);
  if (pc[1].s.d > 2) [[unlikely]]
    goto call_direct_zeroing;
  const Word a = pc[1];
  const CompiledFunction* cf = static_cast<const CompiledFunction*>(pc[2].ptr);
  uint64_t* const cfp = fp + a.s.c;
  if (stack_used + a.w.lo > kMaxStackBytes || cfp + cf->num_slots > slots_end) [[unlikely]]
    TRAP(Trap::StackExhausted);
  ENTER_DIRECT((cfp[entry.s.c] = 0, cfp[entry.s.c + 1] = 0));
}
call_direct_zeroing : {
  const Word a = pc[1];
  const CompiledFunction* cf = static_cast<const CompiledFunction*>(pc[2].ptr);
  uint64_t* const cfp = fp + a.s.c;
  if (stack_used + a.w.lo > kMaxStackBytes || cfp + cf->num_slots > slots_end)
    TRAP(Trap::StackExhausted);
  CHARGE(zeroed_locals_fuel(a.s.d));
  ENTER_DIRECT(zero_locals(cfp + entry.s.c, a.s.d));
}
#undef ENTER_DIRECT
L_call_indirect : {
  const TableInstance* t = InstanceAccess::tables(*inst)[pc[2].w.lo];
  const uint32_t i = static_cast<uint32_t>(fp[pc[1].s.d]);
  if (i >= t->elements.size()) TRAP(Trap::TableOutOfBounds);
  FuncInstance* f = reinterpret_cast<FuncInstance*>(static_cast<uintptr_t>(t->elements[i]));
  if (!f) TRAP(Trap::UninitializedElement);
  if (const FuncType* want = InstanceAccess::types(*inst)[pc[1].w.lo];
      f->type != want && *f->type != *want)
    TRAP(Trap::IndirectCallTypeMismatch);
  callee = f;
  callee_fp = fp + pc[1].s.c;
  return_pc = pc + 3;
  if (callee->code) goto enter;
  goto call_host;
}
L_ret_one:
  fp[0] = fp[pc[1].s.a];
  goto pop_frame;
L_ret : {
  const uint32_t src = pc[1].s.a;
  const uint32_t n = pc[1].s.b;
  for (uint32_t i = 0; i < n; ++i) fp[i] = fp[src + i];
  goto pop_frame;
}
pop_frame : {
  stack_used -= fn->frame_bytes;
  const Frame& f = *--fsp;
  // The memory view is current for the instance we come back from: growing it, or a host call,
  // reloads it where it happens. Only a change of instance needs another view. The embedder's
  // frame, the first one a run pushes, has no instance, so leaving the run is such a change too.
  if (inst != f.instance) [[unlikely]] {
    if (!f.return_pc) goto finished;
    inst = f.instance;
    LOAD_MEMORY();
  }
  pc = f.return_pc;
  fp = f.fp;
  fn = f.function;
  FOLD_FUEL();
  NEXT();
}
L_unreachable:
  TRAP(Trap::Unreachable);
L_out_of_fuel:
  TRAP(Trap::OutOfFuel);
L_stack_exhausted:
  TRAP(Trap::StackExhausted);

  // Instructions the translator never emits.
L_nop:
L_block:
L_loop:
L_if_:
L_else_:
L_end:
L_return_:
L_drop:
L_select_t:
L_local_get:
L_local_set:
L_local_tee:
L_i32_const:
L_i64_const:
L_f32_const:
L_f64_const:
L_ref_null:
  TRAP(Trap::Unreachable);

  // ---- memory accesses joined with a branch or a test (effect_branch_handlers.h) ----
  ORVANE_WASM_LOADED_BRANCHES(ORVANE_LOADED_BRANCH_HANDLERS)
  ORVANE_WASM_LOADED_BRANCHES(ORVANE_STEPPED_LOAD_BRANCH_HANDLERS)
  ORVANE_WASM_STORED_STEPS(ORVANE_STORED_STEP_HANDLERS)
  ORVANE_WASM_TESTED_LOADED_OPERANDS(ORVANE_TESTED_LOADED_HANDLERS)

  // ---- counted loops (loop_handlers.h) ----
  ORVANE_WASM_ACCUMULATED_STEPS(ORVANE_ACCUMULATED_STEP_HANDLERS)
  ORVANE_WASM_SIDE_STEPPED(ORVANE_SIDE_STEPPED_HANDLERS)

short_of_fuel : {
  // Fuel held back for the store's interrupt check first; the run goes on exactly as if it had
  // been there all along.
  uint64_t topped = fuel;
  const auto refilled = StoreAccess::refill(store, topped, pc[1].u64);
  fuel = topped;
  switch (refilled) {
    case StoreAccess::Refill::Covered: NEXT();
    case StoreAccess::Refill::Stop: TRAP(Trap::Interrupted);
    case StoreAccess::Refill::Short: break;
  }
  // Run exactly the part of this straight-line run that the fuel pays for, from a copy that ends
  // in an out-of-fuel trap.
  const uint32_t fuel_pc = static_cast<uint32_t>(pc - fn->code.data());
  const uint32_t end = affordable_end(*fn, fuel_pc, fuel);
  es.scratch.assign(fn->code.begin() + fuel_pc + 2, fn->code.begin() + end);
  if (const OpMeta* last = paid_up_to_its_effect(*fn, fuel_pc, end, fuel)) {
    Word& w = es.scratch[last->pc - (fuel_pc + 2)];
    for (const auto& form : kCutForms)
      if (w.handler == form[0]) w.handler = form[1];
  }
  if (const OpMeta* last = last_of_part(*fn, fuel_pc, end)) {
    Word& w = es.scratch[last->pc - (fuel_pc + 2)];
    for (const auto& form : kJumpingSteps)
      if (w.handler == form[0]) w.handler = form[1];
  }
  Word oof{};
  oof.handler = kHandlers[static_cast<size_t>(IOp::out_of_fuel)];
  es.scratch.push_back(oof);
  in_scratch = true;
  scratch_origin = fuel_pc + 2;
  scratch_budget = fuel;
  fuel = 0;
  pc = es.scratch.data();
  NEXT();
}

trapped : {
  // Settle the fuel of the trapping run to what instruction-by-instruction charging leaves.
  if (trap != Trap::OutOfFuel && fn != nullptr && pc != nullptr) {
    if (in_scratch) {
      const OpMeta* m =
          find_meta(*fn, scratch_origin + static_cast<uint32_t>(pc - es.scratch.data()));
      if (m) fuel = scratch_budget - (m->cost_before + m->cost_through_effect);
    } else {
      const OpMeta* m = find_meta(*fn, static_cast<uint32_t>(pc - fn->code.data()));
      if (m && m->fuel_pc != UINT32_MAX)
        fuel += fn->code[m->fuel_pc + 1].u64 - m->cost_before - m->cost_through_effect;
    }
  }
  failure = RunError{trap};
  goto failed;
}

failed:
  store_fuel = fuel;
  store_stack = entry_stack;
  es.frame_top = entry_frame_top;
  es.slot_top = entry_slot_top;
  return false;

finished:
  store_fuel = fuel;
  store_stack = entry_stack;
  es.frame_top = entry_frame_top;
  es.slot_top = entry_slot_top;
  return true;
#undef NEXT
#undef FOLD_FUEL
#undef TAKE
#undef TAKE_BACK
#undef TAKE_ROUND
#undef GO_BACK
#undef ENTER_HEAD
#undef STAY_IN_LOOP
#undef SKIP
#undef TRAP
#undef CHARGE
#undef LOAD_MEMORY
#undef S
}

}  // namespace

const void* const* interpreter_handlers() {
  static const void* const* table = [] {
    const void* const* t = nullptr;
    RunError unused;
    (void)run(nullptr, nullptr, 0, &t, unused);
    return t;
  }();
  return table;
}

RunResult<void> interpret(Store& store, FuncInstance& func, size_t base) {
  RunError failure;
  if (run(&store, &func, base, nullptr, failure)) return {};
  return std::unexpected(std::move(failure));
}

}  // namespace orvane::wasm
