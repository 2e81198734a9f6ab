/*
 * Translates decoded instructions into the interpreter's internal operations and finds the single
 * operation that does the work of two. The lookups hold no state: their cases are expanded from
 * shared operation lists, and a pair that has no joined form gives nullopt. Results can feed
 * further lookups: a compare becomes a branch in fused_branch, an add joins it in stepped_branch,
 * and that step can go on to accumulated_step or to side_stepped and side_stepped_scan. They look
 * at operations only, so whether the operands really line up has to be settled separately, for
 * which scan_slots_apart and fits_in_32 do part of the work.
 */
#include "wasm/detail/instruction_forms.h"

namespace orvane::wasm {

IOp to_iop(const Instruction& ins) {
  if (ins.opcode == kPrefixFC) {
    switch (static_cast<PrefixedOp>(ins.prefixed_code)) {
#define ORVANE_X(id, text, code, imm, sig) \
  case PrefixedOp::id: return IOp::id;
      ORVANE_WASM_PREFIXED_OPCODES(ORVANE_X)
#undef ORVANE_X
    }
  }
  // A prefixed code that matched nothing above falls through to here as well.
  switch (static_cast<Op>(ins.opcode)) {
#define ORVANE_X(id, text, code, imm, sig) \
  case Op::id: return IOp::id;
    ORVANE_WASM_OPCODES(ORVANE_X)
#undef ORVANE_X
  }
  // An opcode in neither list becomes an instruction that traps when run, so the result is always
  // an operation with a handler.
  return IOp::unreachable;
}

int signature_params(Signature s) {
  switch (s) {
    // The operand count cannot be told from this signature; -1 keeps it apart from a true count of
    // zero.
    case Signature::Special: return -1;
    case Signature::none_f32:
    case Signature::none_f64:
    case Signature::none_i32:
    case Signature::none_i64: return 0;
    case Signature::f32f32_f32:
    case Signature::f32f32_i32:
    case Signature::f64f64_f64:
    case Signature::f64f64_i32:
    case Signature::i32f32_none:
    case Signature::i32f64_none:
    case Signature::i32i32_none:
    case Signature::i32i32_i32:
    case Signature::i32i64_none:
    case Signature::i64i64_i32:
    case Signature::i64i64_i64: return 2;
    // Every signature not named above counts as unary, so a new one with two or no operands must
    // be added to the cases or it is miscounted here.
    default: return 1;
  }
}

// Integer division and remainder trap on a zero divisor, signed division also on overflow (the
// minimum divided by -1), and these truncations on NaN or a value out of range. Only the plain
// operations are listed: an immediate or joined form gives false.
bool can_trap_numeric(IOp op) {
  switch (op) {
    case IOp::i32_div_s:
    case IOp::i32_div_u:
    case IOp::i32_rem_s:
    case IOp::i32_rem_u:
    case IOp::i64_div_s:
    case IOp::i64_div_u:
    case IOp::i64_rem_s:
    case IOp::i64_rem_u:
    case IOp::i32_trunc_f32_s:
    case IOp::i32_trunc_f32_u:
    case IOp::i32_trunc_f64_s:
    case IOp::i32_trunc_f64_u:
    case IOp::i64_trunc_f32_s:
    case IOp::i64_trunc_f32_u:
    case IOp::i64_trunc_f64_s:
    case IOp::i64_trunc_f64_u: return true;
    default: return false;
  }
}

// The constant takes the place of the second operand, as the handlers read it, so i32_sub becomes
// i32_sub_imm for x - 5 but not for 5 - x.
std::optional<IOp> immediate_form(IOp op) {
  switch (op) {
#define ORVANE_X(id) \
  case IOp::id: return IOp::id##_imm;
    ORVANE_WASM_IMM_BINARY_OPS(ORVANE_X)
#undef ORVANE_X
    default: return std::nullopt;
  }
}

// Accepts a compare in its plain or its immediate form and keeps that form. With branch_if false
// the compare stays the same and the branch is taken when it fails: i32_lt_s gives
// br_unless_i32_lt_s, not a branch on i32_ge_s.
std::optional<IOp> fused_branch(IOp compare, bool branch_if) {
  switch (compare) {
#define ORVANE_X(id)                                                      \
  case IOp::id: return branch_if ? IOp::br_if_##id : IOp::br_unless_##id; \
  case IOp::id##_imm: return branch_if ? IOp::br_if_##id##_imm : IOp::br_unless_##id##_imm;
    ORVANE_WASM_FUSED_COMPARES(ORVANE_X)
#undef ORVANE_X
    case IOp::i32_eqz: return branch_if ? IOp::br_if_i32_eqz : IOp::br_unless_i32_eqz;
    // i64_eqz ends here: yields_boolean accepts it, but it has no fused branch.
    default: return std::nullopt;
  }
}

// Covers the four mixes of slot or constant for the addend and for the compare's second operand.
// Only br_if forms match; a br_unless gives nullopt. The joined handlers use the sum as the
// compare's left operand, so a branch with the sum on the right must go through swapped_branch
// first.
std::optional<IOp> stepped_branch(IOp add, IOp branch) {
#define ORVANE_X(a, cmp)                                                                    \
  if (add == IOp::a && branch == IOp::br_if_##cmp) return IOp::a##_br_if_##cmp;             \
  if (add == IOp::a && branch == IOp::br_if_##cmp##_imm) return IOp::a##_br_if_##cmp##_imm; \
  if (add == IOp::a##_imm && branch == IOp::br_if_##cmp) return IOp::a##_imm_br_if_##cmp;   \
  if (add == IOp::a##_imm && branch == IOp::br_if_##cmp##_imm)                              \
    return IOp::a##_imm_br_if_##cmp##_imm;
  ORVANE_WASM_STEPPED_BRANCHES(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Expects a result of stepped_branch whose add takes a constant; steps that add a slot have no
// accumulated form.
std::optional<IOp> accumulated_step(IOp acc, IOp stepped) {
#define ORVANE_X(a, add, cmp)                                       \
  if (acc == IOp::a && stepped == IOp::add##_imm_br_if_##cmp)       \
    return IOp::a##_##add##_imm_br_if_##cmp;                        \
  if (acc == IOp::a && stepped == IOp::add##_imm_br_if_##cmp##_imm) \
    return IOp::a##_##add##_imm_br_if_##cmp##_imm;
  ORVANE_WASM_ACCUMULATED_STEPS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Only i32 steps by a constant qualify. The compare's bound may be a slot or a constant, and the
// result keeps that choice.
std::optional<IOp> side_stepped(IOp stepped) {
#define ORVANE_X(cmp)                                                                          \
  if (stepped == IOp::i32_add_imm_br_if_##cmp) return IOp::side_steps_i32_add_imm_br_if_##cmp; \
  if (stepped == IOp::i32_add_imm_br_if_##cmp##_imm)                                           \
    return IOp::side_steps_i32_add_imm_br_if_##cmp##_imm;
  ORVANE_WASM_SIDE_STEPPED(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Takes what side_stepped returned, not the step that was passed to it.
std::optional<IOp> side_stepped_scan(IOp side_steps) {
#define ORVANE_X(cmp)                                              \
  if (side_steps == IOp::side_steps_i32_add_imm_br_if_##cmp)       \
    return IOp::side_steps_scan_i32_add_imm_br_if_##cmp;           \
  if (side_steps == IOp::side_steps_i32_add_imm_br_if_##cmp##_imm) \
    return IOp::side_steps_scan_i32_add_imm_br_if_##cmp##_imm;
  ORVANE_WASM_SIDE_STEPPED(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// True when the four written slots all differ and a bound held in a slot is none of them, so no
// write replaces another's value or changes the bound. With written slots 3, 4, 5 and 6, a bound
// of 4 fails if it names a slot.
bool scan_slots_apart(uint16_t loaded, uint16_t first, uint16_t second, uint16_t counter,
                      bool bound_is_slot, uint16_t bound) {
  const uint16_t written[] = {loaded, first, second, counter};
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = i + 1; j < 4; ++j)
      if (written[i] == written[j]) return false;
  // A constant bound may happen to equal a slot number, so it is compared only when it names a
  // slot.
  return !bound_is_slot ||
         (bound != loaded && bound != first && bound != second && bound != counter);
}

// False covers both a constant bound and any operation that is not a side-stepped form, so it
// tells something about the bound only for the latter's results.
bool side_stepped_bound_is_slot(IOp side_steps) {
#define ORVANE_X(cmp)                                             \
  if (side_steps == IOp::side_steps_i32_add_imm_br_if_##cmp ||    \
      side_steps == IOp::side_steps_scan_i32_add_imm_br_if_##cmp) \
    return true;
  ORVANE_WASM_SIDE_STEPPED(ORVANE_X)
#undef ORVANE_X
  return false;
}

// Gives the branch that decides the same with its operands exchanged: 3 < 5 becomes 5 > 3. This is
// not negation, so lt turns into gt and never into ge. Immediate forms give nullopt, since their
// constant can only stand second.
std::optional<IOp> swapped_branch(IOp branch) {
  switch (branch) {
#define ORVANE_X(t)                                         \
  case IOp::br_if_##t##_eq: return IOp::br_if_##t##_eq;     \
  case IOp::br_if_##t##_ne: return IOp::br_if_##t##_ne;     \
  case IOp::br_if_##t##_lt_s: return IOp::br_if_##t##_gt_s; \
  case IOp::br_if_##t##_gt_s: return IOp::br_if_##t##_lt_s; \
  case IOp::br_if_##t##_lt_u: return IOp::br_if_##t##_gt_u; \
  case IOp::br_if_##t##_gt_u: return IOp::br_if_##t##_lt_u; \
  case IOp::br_if_##t##_le_s: return IOp::br_if_##t##_ge_s; \
  case IOp::br_if_##t##_ge_s: return IOp::br_if_##t##_le_s; \
  case IOp::br_if_##t##_le_u: return IOp::br_if_##t##_ge_u; \
  case IOp::br_if_##t##_ge_u: return IOp::br_if_##t##_le_u;
    // clang-format off
    ORVANE_X(i32)
    ORVANE_X(i64)
#undef ORVANE_X
    default: return std::nullopt;
      // clang-format on
  }
}

// The result is named after the condition that takes the head's branch. A head of
// br_unless_i32_lt_s behind i32_add_imm_br therefore gives i32_add_imm_br_head_i32_ge_s. The add
// must have the compare's width: an i64 step before an i32 head gives nullopt.
std::optional<IOp> head_tested_back_edge(IOp back_edge, IOp head) {
  // A `br_unless` of a compare branches exactly when the opposite compare holds (the fused
  // compares are all integer ones), on the same operands.
#define ORVANE_X(add, cmp, opposite)                                               \
  if (head == IOp::br_if_##cmp || head == IOp::br_unless_##opposite) {             \
    if (back_edge == IOp::br) return IOp::br_head_##cmp;                           \
    if (back_edge == IOp::add##_imm_br) return IOp::add##_imm_br_head_##cmp;       \
    return std::nullopt;                                                           \
  }                                                                                \
  if (head == IOp::br_if_##cmp##_imm || head == IOp::br_unless_##opposite##_imm) { \
    if (back_edge == IOp::br) return IOp::br_head_##cmp##_imm;                     \
    if (back_edge == IOp::add##_imm_br) return IOp::add##_imm_br_head_##cmp##_imm; \
    return std::nullopt;                                                           \
  }
// clang-format off
#define ORVANE_OPPOSITES(t)                                                     \
  ORVANE_X(t##_add, t##_eq, t##_ne) ORVANE_X(t##_add, t##_ne, t##_eq)           \
  ORVANE_X(t##_add, t##_lt_s, t##_ge_s) ORVANE_X(t##_add, t##_ge_s, t##_lt_s)   \
  ORVANE_X(t##_add, t##_lt_u, t##_ge_u) ORVANE_X(t##_add, t##_ge_u, t##_lt_u)   \
  ORVANE_X(t##_add, t##_gt_s, t##_le_s) ORVANE_X(t##_add, t##_le_s, t##_gt_s)   \
  ORVANE_X(t##_add, t##_gt_u, t##_le_u) ORVANE_X(t##_add, t##_le_u, t##_gt_u)
  // clang-format on
  ORVANE_OPPOSITES(i32)
  ORVANE_OPPOSITES(i64)
#undef ORVANE_OPPOSITES
#undef ORVANE_X
  return std::nullopt;
}

// The inner operation must have a constant and supply the outer one's second operand: the handler
// computes outer(b, inner(c, constant)). An add over a multiply by 4, with 10 and 3 in the slots,
// yields 10 + 3 * 4 = 22.
std::optional<IOp> operand_fold(IOp outer, IOp inner) {
#define ORVANE_X(o, i) \
  if (outer == IOp::o && inner == IOp::i##_imm) return IOp::o##_##i##_imm;
  ORVANE_WASM_OPERAND_FOLDS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Matches the load in its plain form and in the two address forms that access_forms names for it,
// with a constant or a slot added to the address.
std::optional<IOp> loaded_operand(IOp outer, IOp load) {
#define ORVANE_X(o, l, T, R)                                                      \
  if (outer == IOp::o && load == IOp::l) return IOp::o##_##l;                     \
  if (outer == IOp::o && load == IOp::l##_add_imm) return IOp::o##_##l##_add_imm; \
  if (outer == IOp::o && load == IOp::l##_add) return IOp::o##_##l##_add;
  ORVANE_WASM_LOADED_OPERANDS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// True promises a result of 0 or 1. False promises nothing: float compares also yield 0 or 1 but
// are not among the fused compares.
bool yields_boolean(IOp op) {
  switch (op) {
#define ORVANE_X(id) \
  case IOp::id:      \
  case IOp::id##_imm:
    ORVANE_WASM_FUSED_COMPARES(ORVANE_X)
#undef ORVANE_X
    case IOp::i32_eqz:
    case IOp::i64_eqz: return true;
    default: return false;
  }
}

// Slot and constant operands come from separate lists, so an operation may be joined in one form
// and not in the other.
std::optional<IOp> stored_result(IOp store, IOp op) {
#define ORVANE_X(s, T, o) \
  if (store == IOp::s && op == IOp::o) return IOp::s##_##o;
  ORVANE_WASM_STORED_RESULTS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(s, T, o) \
  if (store == IOp::s && op == IOp::o##_imm) return IOp::s##_##o##_imm;
  ORVANE_WASM_STORED_IMM_RESULTS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// The first flag marks a constant operand, the second says that the operands may be exchanged.
// Taking 3 from a loaded 10 gives 7, the other way round -7, hence the exception for subtraction.
std::optional<UpdateForm> updated_in_place(IOp load, IOp op, IOp store) {
  // Of the operations updated in place, only the subtraction depends on its operands' order.
#define ORVANE_X(l, st, T, o)                                            \
  if (load == IOp::l && store == IOp::st && op == IOp::o)                \
    return UpdateForm{IOp::l##_##o##_##st, false,                        \
                      IOp::o != IOp::i32_sub && IOp::o != IOp::i64_sub}; \
  if (load == IOp::l && store == IOp::st && op == IOp::o##_imm)          \
    return UpdateForm{IOp::l##_##o##_imm_##st, true, false};
  ORVANE_WASM_UPDATES_IN_PLACE(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Tells whether 32 bits, sign-extended on use, restore the constant. A wide -1 fits; a wide
// 0x80000000 does not, as it would come back as 0xFFFFFFFF80000000. Narrow constants always fit,
// because only their low half is read.
bool fits_in_32(uint64_t bits, bool wide) {
  return !wide || static_cast<int64_t>(bits) == static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// IOp::count marks a form that does not exist, so a member must be compared with it before use.
// The values are positional: loads have no constant-value forms, and stores have neither a
// slot-added address nor a set form.
AccessForms access_forms(IOp op) {
  switch (op) {
#define ORVANE_X(id, T, R) \
  case IOp::id:            \
    return {IOp::id##_add, IOp::id##_add_imm, IOp::count, IOp::count, IOp::id##_add_imm_set};
    ORVANE_WASM_LOADS(ORVANE_X)
#undef ORVANE_X
#define ORVANE_X(id, T) \
  case IOp::id:         \
    return {IOp::count, IOp::id##_add_imm, IOp::id##_const, IOp::id##_add_imm_const, IOp::count};
    ORVANE_WASM_STORES(ORVANE_X)
#undef ORVANE_X
    default: return {};
  }
}

// True exactly for the forms that access_forms puts last for loads.
bool writes_a_local_too(IOp op) {
  switch (op) {
#define ORVANE_X(id, T, R) case IOp::id##_add_imm_set:
    ORVANE_WASM_LOADS(ORVANE_X)
#undef ORVANE_X
    return true;
    default: return false;
  }
}

}  // namespace orvane::wasm
