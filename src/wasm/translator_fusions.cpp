// The translator's fusions: rewriting the instructions just emitted, within the open
// straight-line run, into fewer ones (the forms they take are in instruction_forms.h,
// effect_fusions.h and chain_forms.h). Each keeps the fuel records exact: an instruction that
// takes in another one's effect stops where the unfused sequence would.

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "wasm/detail/chain_forms.h"
#include "wasm/detail/effect_fusions.h"
#include "wasm/detail/function_translator.h"
#include "wasm/detail/instruction_forms.h"

namespace orvane::wasm {

// `cmp a b; br_if` (or `if`) becomes one instruction when the comparison was the last one
// emitted and only feeds the branch. Returns the fused instruction's pc, or kNoFuel.
uint32_t FunctionTranslator::fuse_compare_branch(uint32_t cond_slot, bool branch_if) {
  if (last_result_pc_ == kNoFuel || last_result_slot_ != cond_slot) return kNoFuel;
  if (last_result_pc_ + last_result_words_ != code_.size()) return kNoFuel;
  const uint32_t pc = last_result_pc_;
  auto fused = fused_branch(static_cast<IOp>(code_[pc].u64), branch_if);
  if (!fused) return kNoFuel;
  const Word operands = code_[pc + 1];
  code_[pc].u64 = static_cast<uint64_t>(*fused);
  code_[pc + 1] = Word{};
  code_[pc + 1].br.x = operands.s.b;
  code_[pc + 1].br.y = operands.s.c;
  // The comparison becomes the pure prefix of the branch, whose effect comes last.
  OpMeta& m = meta_.back();
  charge_to(m, 1);
  m.has_effect = true;
  m.cost_through_effect = m.cost;
  last_result_pc_ = kNoFuel;
  return pc;
}

// The add emitted right before the fused compare-and-branch at `branch_pc`, in the same run,
// when the compare tests the sum, as either operand: a loop counter stepped and tested. The two
// become one instruction; the add is the pure prefix of the branch. Returns the pc of the
// instruction that now branches.
uint32_t FunctionTranslator::fuse_step_into_branch(uint32_t branch_pc) {
  if (meta_.size() < 2) return branch_pc;
  const OpMeta& add = meta_[meta_.size() - 2];
  if (add.fuel_pc != fuel_pc_ || add.fuel_pc == kNoFuel || add.pc + add.words != branch_pc)
    return branch_pc;
  const IOp add_op = static_cast<IOp>(code_[add.pc].u64);
  const Word operands = code_[add.pc + 1];
  const Word branch = code_[branch_pc + 1];
  const bool compare_imm = meta_.back().words == 3;
  // A sum compared as the second operand is the first of the swapped compare.
  const bool swapped = !compare_imm && branch.br.x != operands.s.a && branch.br.y == operands.s.a;
  const auto branch_op = swapped ? swapped_branch(static_cast<IOp>(code_[branch_pc].u64))
                                 : std::optional(static_cast<IOp>(code_[branch_pc].u64));
  auto fused = branch_op ? stepped_branch(add_op, *branch_op) : std::nullopt;
  if (!fused || (!swapped && branch.br.x != operands.s.a)) return branch_pc;
  const bool wide = add_op == IOp::i64_add || add_op == IOp::i64_add_imm;
  const bool add_imm = add_op == IOp::i32_add_imm || add_op == IOp::i64_add_imm;
  const uint64_t addend = add_imm ? code_[add.pc + 2].u64 : operands.s.c;
  const uint64_t bound = compare_imm ? code_[branch_pc + 2].u64
                         : swapped   ? branch.br.x
                                     : branch.br.y;
  if ((add_imm && !fits_in_32(addend, wide)) || (compare_imm && !fits_in_32(bound, wide)))
    return branch_pc;
  const uint32_t cost = meta_.back().cost;
  meta_.pop_back();
  op_pcs_.pop_back();
  OpMeta& m = meta_.back();
  m.cost += cost;
  m.has_effect = true;
  m.cost_through_effect = m.cost;
  m.words = 3;
  code_.resize(m.pc + 3);
  code_[m.pc].u64 = static_cast<uint64_t>(*fused);
  code_[m.pc + 1] = Word{};
  code_[m.pc + 1].br.x = operands.s.a;
  code_[m.pc + 1].br.y = operands.s.b;
  code_[m.pc + 2] = Word{};
  code_[m.pc + 2].w.lo = static_cast<uint32_t>(addend);
  code_[m.pc + 2].w.hi = static_cast<uint32_t>(bound);
  return m.pc;
}

// The load emitted right before the fused compare-and-branch at `branch_pc`, in the same run,
// when the compare tests the loaded value first: the two become one instruction, and so do a
// plain load, the step of its address and a copy of that step followed by the branch, and a
// store of a constant followed by a stepped branch. The record keeps the access's trap as its
// effect; the rest is paid with the branch (the interpreter cuts the instruction to the
// access when only that part is paid). Returns the pc of the instruction that now branches.
uint32_t FunctionTranslator::fuse_access_into_branch(uint32_t branch_pc) {
  if (fuel_pc_ == kNoFuel || meta_.empty() || meta_.back().pc != branch_pc) return branch_pc;
  const std::span<const Word> code(code_);
  const auto words_of = [&](size_t back) {
    const OpMeta& m = meta_[meta_.size() - 1 - back];
    return code.subspan(m.pc, m.words);
  };
  if (run_tail_is_contiguous(2)) {
    if (auto fused = loaded_branch(words_of(1), words_of(0)))
      return count_into_branch(merge_run_tail(2, *fused));
    if (auto fused = stored_step_branch(words_of(1), words_of(0))) return merge_run_tail(2, *fused);
  }
  for (const size_t n : {4, 3}) {
    if (!run_tail_is_contiguous(n)) continue;
    const std::span<const Word> copy = n == 4 ? words_of(1) : std::span<const Word>{};
    if (auto fused = stepped_loaded_branch(words_of(n - 1), words_of(n - 2), copy, words_of(0)))
      return count_into_branch(merge_run_tail(n, *fused));
  }
  return branch_pc;
}

// The `i32_add_imm` right before the fused load-and-branch at `branch_pc` in the open run, a
// counter stepped beside the scan, joins it as its pure prefix. Returns the pc of the
// instruction that now branches.
uint32_t FunctionTranslator::count_into_branch(uint32_t branch_pc) {
  if (!run_tail_is_contiguous(2)) return branch_pc;
  const OpMeta add = meta_[meta_.size() - 2];
  const OpMeta fused = meta_.back();
  std::vector<Word> words(code_.begin() + fused.pc, code_.end());
  if (!count_into_loaded_branch(words, std::span<const Word>(code_).subspan(add.pc, add.words)))
    return branch_pc;
  meta_.pop_back();
  op_pcs_.pop_back();
  OpMeta& m = meta_.back();
  m.cost = add.cost + fused.cost;
  m.cost_through_effect = add.cost + fused.cost_through_effect;
  m.has_effect = true;
  m.words = fused.words;
  code_.resize(add.pc);
  code_.insert(code_.end(), words.begin(), words.end());
  return m.pc;
}

// The add of slots emitted right before the stepped branch at `branch_pc`, in the same run, as a
// loop summing over its counter ends: the two become one instruction, the add being the pure
// prefix of the branch. Returns the pc of the instruction that now branches.
uint32_t FunctionTranslator::accumulate_into_branch(uint32_t branch_pc) {
  if (!run_tail_is_contiguous(2) || meta_.back().pc != branch_pc) return branch_pc;
  const OpMeta& body = meta_[meta_.size() - 2];
  if (body.has_effect || body.words != 2) return branch_pc;
  auto fused = accumulated_step(static_cast<IOp>(code_[body.pc].u64),
                                static_cast<IOp>(code_[branch_pc].u64));
  if (!fused) return branch_pc;
  std::array<Word, 4> words{};
  words[0].u64 = static_cast<uint64_t>(*fused);
  words[1] = code_[branch_pc + 1];
  words[2] = code_[branch_pc + 2];
  words[3] = code_[body.pc + 1];
  const uint32_t pc = merge_run_tail(2, words);
  OpMeta& m = meta_.back();
  m.has_effect = true;
  m.cost_through_effect = m.cost;
  return pc;
}

// The two `i32_add_imm` emitted right before the i32 stepped branch at `branch_pc`, in the same
// run, as a loop steps values derived from its counter: the three become one instruction, the
// steps being the pure prefix of the branch, run in their order. Returns the pc of the
// instruction that now branches.
uint32_t FunctionTranslator::side_steps_into_branch(uint32_t branch_pc) {
  if (!run_tail_is_contiguous(3) || meta_.back().pc != branch_pc) return branch_pc;
  auto fused = side_stepped(static_cast<IOp>(code_[branch_pc].u64));
  if (!fused) return branch_pc;
  const OpMeta& first = meta_[meta_.size() - 3];
  const OpMeta& second = meta_[meta_.size() - 2];
  for (const OpMeta* m : {&first, &second})
    if (static_cast<IOp>(code_[m->pc].u64) != IOp::i32_add_imm || m->has_effect) return branch_pc;
  std::array<Word, 5> words{};
  words[0].u64 = static_cast<uint64_t>(*fused);
  words[1] = code_[branch_pc + 1];
  words[2] = code_[branch_pc + 2];
  words[3].s = {code_[first.pc + 1].s.a, code_[first.pc + 1].s.b, code_[second.pc + 1].s.a,
                code_[second.pc + 1].s.b};
  words[4].w.lo = static_cast<uint32_t>(code_[first.pc + 2].u64);
  words[4].w.hi = static_cast<uint32_t>(code_[second.pc + 2].u64);
  const uint32_t pc = merge_run_tail(3, words);
  OpMeta& m = meta_.back();
  m.has_effect = true;
  m.cost_through_effect = m.cost;
  return pc;
}

// Whether the last `n` instructions follow each other in the open run, the last one ending
// the code.
bool FunctionTranslator::run_tail_is_contiguous(size_t n) const {
  if (meta_.size() < n) return false;
  uint32_t next = static_cast<uint32_t>(code_.size());
  for (size_t i = 0; i < n; ++i) {
    const OpMeta& m = meta_[meta_.size() - 1 - i];
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != next) return false;
    next = m.pc;
  }
  return true;
}

// Replaces the last `n` instructions of the open run by `words`, which keep the first one's
// record and effect, the others' costs following it. Returns its pc.
template <size_t N>
uint32_t FunctionTranslator::merge_run_tail(size_t n, const std::array<Word, N>& words) {
  uint32_t cost = 0;
  for (size_t i = 1; i < n; ++i) {
    cost += meta_.back().cost;
    meta_.pop_back();
    op_pcs_.pop_back();
  }
  OpMeta& m = meta_.back();
  m.cost += cost;
  m.words = static_cast<uint32_t>(N);
  code_.resize(m.pc);
  code_.insert(code_.end(), words.begin(), words.end());
  return m.pc;
}

// `br_if` on the sum of the i32 add just emitted in the open run becomes one instruction with
// it, the add being the pure prefix of the branch. Its pc, or kNoFuel.
uint32_t FunctionTranslator::fuse_step_into_nonzero_branch(uint32_t cond_slot, uint32_t own_cost) {
  const OpMeta* tail = open_run_tail();
  if (!tail) return kNoFuel;
  const OpMeta& m = *tail;
  const IOp op = static_cast<IOp>(code_[m.pc].u64);
  if (op != IOp::i32_add && op != IOp::i32_add_imm) return kNoFuel;
  const Word operands = code_[m.pc + 1];
  if (operands.s.a != cond_slot) return kNoFuel;
  const uint64_t addend = op == IOp::i32_add_imm ? code_[m.pc + 2].u64 : operands.s.c;
  const uint32_t pc = m.pc;
  absorb_into_last(op == IOp::i32_add_imm ? IOp::i32_add_imm_br_if_nz : IOp::i32_add_br_if_nz, 2,
                   own_cost);
  code_[pc + 1] = Word{};
  code_[pc + 1].br.x = operands.s.a;
  code_[pc + 1].br.y = operands.s.b;
  code_[pc + 2] = Word{};
  code_[pc + 2].w.lo = static_cast<uint32_t>(addend);
  return pc;
}

// `i64.extend_i32_u` of a comparison just emitted in the open run into the operand-stack top
// needs no instruction: the slot holds 0 or 1 either way. Its cost joins the comparison's.
bool FunctionTranslator::widen_boolean_in_place(uint32_t cost) {
  OpMeta* tail = open_run_tail();
  if (!tail || stack_.empty() || last_result_pc_ == kNoFuel) return false;
  const size_t top = stack_.size() - 1;
  OpMeta& m = *tail;
  if (stack_[top] != natural(top) || last_result_slot_ != natural(top) || m.pc != last_result_pc_)
    return false;
  if (!yields_boolean(static_cast<IOp>(code_[m.pc].u64))) return false;
  charge_to(m, cost);
  return true;
}

// A store of the temporary that the binary operation just emitted in the open run wrote takes
// the operation in, as its pure prefix; the temporary is dead once the store pops it. The
// operation takes two slots, or a slot and a constant (`_imm`), which then rides in the word of
// the offset.
bool FunctionTranslator::store_result(IOp op, uint32_t cost, uint32_t offset) {
  const OpMeta* tail = open_run_tail();
  if (!tail || stack_.size() < 2 || tail->has_effect || (tail->words != 2 && tail->words != 3))
    return false;
  const size_t top = stack_.size() - 1;
  const OpMeta& m = *tail;
  auto fused = stored_result(op, static_cast<IOp>(code_[m.pc].u64));
  if (!fused || stack_[top] != natural(top) || code_[m.pc + 1].s.a != natural(top)) return false;
  if (stack_[top - 1] == kConstant) return false;  // would be put in its slot after the operation
  const bool with_constant = tail->words == 3;
  const uint64_t constant = with_constant ? code_[m.pc + 2].u64 : 0;
  if (with_constant && !fits_in_32(constant, op == IOp::i64_store)) return false;
  const Word operands = code_[m.pc + 1];
  const uint32_t pc = m.pc;
  stack_.pop_back();
  const uint32_t address = pop();
  absorb_into_last(*fused, 2, cost);
  code_[pc + 1] = Word{};
  code_[pc + 1].s.a = static_cast<uint16_t>(address);
  code_[pc + 1].s.b = operands.s.b;
  if (!with_constant) code_[pc + 1].s.c = operands.s.c;
  code_[pc + 2] = Word{};
  code_[pc + 2].w.lo = offset;
  code_[pc + 2].w.hi = static_cast<uint32_t>(constant);
  return true;
}

// A store of the result of the pure binary operation just emitted in the open run, when the
// plain load right before that operation read one of its operands from the address the store
// writes (the same slot, not one the operation wrote, and the same offset), at the store's width:
// the three become one update in place. The loaded value's temporary is dead once popped, and the
// operation's other operand is not a slot the load wrote, so reading it later reads the same
// value. The load's trap stays the only effect (the store cannot trap where the load did not);
// the operation and the store are paid with it, and a budget that pays for the load but not for
// the store runs the cut form, the bounds check alone.
bool FunctionTranslator::update_in_place(IOp op, uint32_t cost, uint32_t offset) {
  if (stack_.size() < 2 || !run_tail_is_contiguous(2)) return false;
  const size_t top = stack_.size() - 1;
  const OpMeta& load = meta_[meta_.size() - 2];
  const OpMeta& computed = meta_.back();
  if (load.words != 2 || computed.has_effect) return false;
  auto form = updated_in_place(static_cast<IOp>(code_[load.pc].u64),
                               static_cast<IOp>(code_[computed.pc].u64), op);
  if (!form || computed.words != (form->imm ? 3u : 2u)) return false;
  const Word loaded = code_[load.pc + 1];
  const Word operands = code_[computed.pc + 1];
  const uint32_t temp = loaded.si.a;
  const uint32_t address = stack_[top - 1];
  if (stack_[top] != natural(top) || operands.s.a != natural(top) || temp < num_locals_ ||
      address == kConstant || address != loaded.si.b || address == temp || offset != loaded.si.imm)
    return false;
  uint32_t other = 0;
  uint64_t constant = 0;
  if (form->imm) {
    constant = code_[computed.pc + 2].u64;
    if (operands.s.b != temp || !fits_in_32(constant, op == IOp::i64_store)) return false;
  } else if (operands.s.b == temp && operands.s.c != temp) {
    other = operands.s.c;
  } else if (form->commutes && operands.s.c == temp && operands.s.b != temp) {
    other = operands.s.b;
  } else {
    return false;
  }
  stack_.resize(top - 1);
  const uint32_t suffix = computed.cost;
  meta_.pop_back();
  op_pcs_.pop_back();
  OpMeta& m = meta_.back();
  const uint32_t through_load = m.cost_through_effect;
  m.cost += suffix;
  charge_to(m, cost);
  m.has_effect = true;
  m.cost_through_effect = through_load;
  m.words = 3;
  code_.resize(m.pc + 3);
  code_[m.pc].u64 = static_cast<uint64_t>(form->form);
  code_[m.pc + 1] = Word{};
  code_[m.pc + 1].s.a = static_cast<uint16_t>(address);
  code_[m.pc + 1].s.b = static_cast<uint16_t>(other);
  code_[m.pc + 2] = Word{};
  code_[m.pc + 2].w.lo = offset;
  code_[m.pc + 2].w.hi = static_cast<uint32_t>(constant);
  last_result_pc_ = kNoFuel;
  return true;
}

// A pure binary operation whose second operand is the temporary that the `_imm` operation
// just emitted in the open run wrote takes that operation in: the temporary's slot is dead
// once popped, so the fused instruction does not write it. Both are pure, so the costs add up.
bool FunctionTranslator::fold_operand(IOp op, uint32_t cost) {
  OpMeta* tail = open_run_tail();
  if (!tail || stack_.size() < 2 || tail->has_effect) return false;
  const size_t top = stack_.size() - 1;
  OpMeta& m = *tail;
  auto fused = operand_fold(op, static_cast<IOp>(code_[m.pc].u64));
  if (!fused || stack_[top] != natural(top) || code_[m.pc + 1].s.a != natural(top)) return false;
  if (stack_[top - 1] == kConstant) return false;  // would be put in its slot after the operation
  const uint16_t inner_operand = code_[m.pc + 1].s.b;
  stack_.pop_back();
  const uint32_t first = pop();
  const uint32_t dst = push();
  charge_to(m, cost);
  code_[m.pc].u64 = static_cast<uint64_t>(*fused);
  code_[m.pc + 1] = Word{};
  code_[m.pc + 1].s.a = static_cast<uint16_t>(dst);
  code_[m.pc + 1].s.b = static_cast<uint16_t>(first);
  code_[m.pc + 1].s.c = inner_operand;
  note_result(m.pc, dst);
  return true;
}

// A pure binary operation whose second operand is the temporary that the load just emitted in
// the open run wrote takes the load in, the temporary being dead once popped. The load's trap
// stays the instruction's only effect; the operation is a pure suffix of it.
bool FunctionTranslator::fold_loaded_operand(IOp op, uint32_t cost) {
  OpMeta* tail = open_run_tail();
  if (!tail || stack_.size() < 2) return false;
  const size_t top = stack_.size() - 1;
  OpMeta& m = *tail;
  const IOp load = static_cast<IOp>(code_[m.pc].u64);
  auto fused = loaded_operand(op, load);
  if (!fused || stack_[top] != natural(top) || code_[m.pc + 1].s.a != natural(top)) return false;
  if (stack_[top - 1] == kConstant) return false;  // would be put in its slot after the load
  const Word operands = code_[m.pc + 1];
  const bool plain = m.words == 2;
  const Word extra = plain ? Word{} : code_[m.pc + 2];
  stack_.pop_back();
  const uint32_t first = pop();
  const uint32_t dst = push();
  charge_to(m, cost);
  m.words = 3;
  code_.resize(m.pc + 3);
  code_[m.pc].u64 = static_cast<uint64_t>(*fused);
  code_[m.pc + 1] = Word{};
  code_[m.pc + 1].s.a = static_cast<uint16_t>(dst);
  code_[m.pc + 1].s.b = static_cast<uint16_t>(first);
  code_[m.pc + 1].s.c = plain ? operands.si.b : operands.s.b;
  if (!plain) code_[m.pc + 1].s.d = operands.s.c;
  code_[m.pc + 2] = plain ? Word{} : extra;
  if (plain) code_[m.pc + 2].w.lo = operands.si.imm;
  note_result(m.pc, dst);
  return true;
}

// A pure binary operation whose second operand is the zero test just emitted, in the open run,
// of the temporary the load right before it wrote takes both in; the temporary is dead once
// popped. The load's trap stays the instruction's only effect, the rest a pure suffix of it.
bool FunctionTranslator::fold_tested_load(IOp op, uint32_t cost) {
  if (fuel_pc_ == kNoFuel || stack_.size() < 2 || !run_tail_is_contiguous(2)) return false;
  const size_t top = stack_.size() - 1;
  const OpMeta& load = meta_[meta_.size() - 2];
  const OpMeta& test = meta_.back();
  const IOp load_op = static_cast<IOp>(code_[load.pc].u64);
  auto fused = tested_loaded_operand(op, load_op);
  if (!fused || static_cast<IOp>(code_[test.pc].u64) != IOp::i32_eqz) return false;
  const uint32_t temp = natural(top);
  const bool plain = load.words == 2;
  const Word loaded = code_[load.pc + 1];
  const uint32_t load_dst = plain ? loaded.si.a : loaded.s.a;
  const Word tested = code_[test.pc + 1];
  if (stack_[top] != temp || tested.s.a != temp || tested.s.b != temp || load_dst != temp)
    return false;
  if (stack_[top - 1] == kConstant) return false;  // would be put in its slot after the load
  const Word extra = plain ? Word{} : code_[load.pc + 2];
  stack_.pop_back();
  const uint32_t first = pop();
  const uint32_t dst = push();
  add_cost(cost);
  const uint32_t suffix = test.cost + pending_;
  pending_ = 0;
  meta_.pop_back();
  op_pcs_.pop_back();
  OpMeta& m = meta_.back();
  m.cost += suffix;
  m.words = 3;
  code_.resize(m.pc + 3);
  code_[m.pc].u64 = static_cast<uint64_t>(*fused);
  code_[m.pc + 1] = Word{};
  code_[m.pc + 1].s.a = static_cast<uint16_t>(dst);
  code_[m.pc + 1].s.b = static_cast<uint16_t>(first);
  code_[m.pc + 1].s.c = plain ? loaded.si.b : loaded.s.b;
  code_[m.pc + 2] = plain ? Word{} : extra;
  if (plain) code_[m.pc + 2].w.lo = loaded.si.imm;
  note_result(m.pc, dst);
  return true;
}

// A pure binary operation one of whose operands is the temporary that the pure instruction just
// emitted in the open run wrote takes that instruction in (chain_forms.h): its second operand,
// or its first when the operation commutes. The temporary is dead once popped and the other
// operand's slot is not one the instruction wrote, so reading it earlier reads the same value.
bool FunctionTranslator::fold_chain(IOp op, uint32_t cost) {
  OpMeta* tail = open_run_tail();
  if (!tail || stack_.size() < 2 || tail->has_effect) return false;
  const size_t top = stack_.size() - 1;
  OpMeta& m = *tail;
  const Word inner = code_[m.pc + 1];
  const bool second = stack_[top] == natural(top) && inner.s.a == natural(top);
  const bool first = !second && commutes(op) && stack_[top - 1] == natural(top - 1) &&
                     inner.s.a == natural(top - 1);
  const uint32_t other = stack_[second ? top - 1 : top];
  if (!(first || second) || other == kConstant)
    return false;  // a constant would be put in its slot after
  auto fused = chain_fold(op, static_cast<IOp>(code_[m.pc].u64), m.words);
  if (!fused) return false;
  stack_.resize(top - 1);
  const uint32_t dst = push();
  charge_to(m, cost);
  code_[m.pc].u64 = static_cast<uint64_t>(*fused);
  code_[m.pc + 1].s = {static_cast<uint16_t>(dst), static_cast<uint16_t>(other), inner.s.b,
                       m.words == 2 ? inner.s.c : uint16_t{0}};
  note_result(m.pc, dst);
  return true;
}

// The `i32.add` just emitted, when its result is the operand-stack entry `position` and it is
// part of the open straight-line run (so no branch can land between it and what follows).
// Its pc, or kNoFuel.
uint32_t FunctionTranslator::address_add(size_t position) const {
  const OpMeta* tail = open_run_tail();
  if (!tail || stack_[position] != natural(position)) return kNoFuel;
  const OpMeta& m = *tail;
  const IOp op = static_cast<IOp>(code_[m.pc].u64);
  if (op != IOp::i32_add && op != IOp::i32_add_imm) return kNoFuel;
  if (code_[m.pc + 1].s.a != natural(position)) return kNoFuel;
  return m.pc;
}

// Turns the instruction just emitted into `op`, `words` operand words long, standing for
// itself, the pending cost and the access of cost `own_cost`, whose trap comes last.
void FunctionTranslator::absorb_into_last(IOp op, uint32_t words, uint32_t own_cost) {
  OpMeta& m = meta_.back();
  charge_to(m, own_cost);
  m.has_effect = true;
  m.cost_through_effect = m.cost;
  m.words = 1 + words;
  code_.resize(m.pc + 1 + words);
  code_[m.pc].u64 = static_cast<uint64_t>(op);
  last_result_pc_ = kNoFuel;
}

// The `i32.add` of a constant just emitted with its result redirected into the local that
// the operand-stack top stands for (`local.tee`), within the open run. Its pc, or kNoFuel.
uint32_t FunctionTranslator::address_add_to_local(size_t position) const {
  const uint32_t local = stack_[position];
  const OpMeta* tail = open_run_tail();
  if (!tail || local >= num_locals_) return kNoFuel;
  const OpMeta& m = *tail;
  if (static_cast<IOp>(code_[m.pc].u64) != IOp::i32_add_imm || code_[m.pc + 1].s.a != local)
    return kNoFuel;
  return m.pc;
}

bool FunctionTranslator::fuse_load(IOp op, uint32_t cost, uint32_t offset) {
  const AccessForms forms = access_forms(op);
  const size_t top = stack_.size() - 1;
  if (const uint32_t at = address_add_to_local(top); at != kNoFuel) {
    // The add still writes the local first, so the local holds the address as before.
    const Word operands = code_[at + 1];
    const uint32_t addend = static_cast<uint32_t>(code_[at + 2].u64);
    stack_.pop_back();
    const uint32_t dst = push();
    absorb_into_last(forms.add_imm_set, 2, cost);
    code_[at + 1] = Word{};
    code_[at + 1].s.a = static_cast<uint16_t>(dst);
    code_[at + 1].s.b = operands.s.b;
    code_[at + 1].s.c = operands.s.a;
    code_[at + 2] = Word{};
    code_[at + 2].w.lo = offset;
    code_[at + 2].w.hi = addend;
    note_result(at, dst);
    return true;
  }
  const uint32_t pc = address_add(top);
  if (pc == kNoFuel) return false;
  const Word operands = code_[pc + 1];
  const bool imm = static_cast<IOp>(code_[pc].u64) == IOp::i32_add_imm;
  const uint32_t addend = imm ? static_cast<uint32_t>(code_[pc + 2].u64) : 0;
  stack_.pop_back();
  const uint32_t dst = push();
  absorb_into_last(imm ? forms.add_imm : forms.add, 2, cost);
  code_[pc + 1] = Word{};
  code_[pc + 1].s.a = static_cast<uint16_t>(dst);
  code_[pc + 1].s.b = operands.s.b;
  if (!imm) code_[pc + 1].s.c = operands.s.c;
  code_[pc + 2] = Word{};
  code_[pc + 2].w.lo = offset;
  if (imm) code_[pc + 2].w.hi = addend;
  note_result(pc, dst);
  return true;
}

bool FunctionTranslator::fuse_store(IOp op, uint32_t cost, uint32_t offset) {
  const AccessForms forms = access_forms(op);
  const size_t top = stack_.size() - 1;
  const bool constant = stack_[top] == kConstant;
  const uint32_t pc = address_add(top - 1);
  if (pc != kNoFuel && static_cast<IOp>(code_[pc].u64) == IOp::i32_add_imm) {
    const uint16_t base = code_[pc + 1].s.b;
    const uint32_t addend = static_cast<uint32_t>(code_[pc + 2].u64);
    const uint64_t bits = constant ? constants_[top] : 0;
    const uint32_t value = constant ? 0 : stack_[top];
    stack_.resize(top - 1);
    absorb_into_last(constant ? forms.add_imm_constant : forms.add_imm, constant ? 3 : 2, cost);
    code_[pc + 1] = Word{};
    code_[pc + 2] = Word{};
    if (constant) {
      code_[pc + 1].si.a = base;
      code_[pc + 1].si.imm = offset;
      code_[pc + 2].w.lo = addend;
      code_[pc + 3].u64 = bits;
    } else {
      code_[pc + 1].s.a = base;
      code_[pc + 1].s.b = static_cast<uint16_t>(value);
      code_[pc + 2].w.lo = offset;
      code_[pc + 2].w.hi = addend;
    }
    return true;
  }
  if (!constant) return false;
  const uint64_t bits = constants_[top];
  stack_.pop_back();
  const uint32_t address = pop();
  const uint32_t at = emit_op(forms.constant, 2, cost, true);
  code_[at + 1].si.a = static_cast<uint16_t>(address);
  code_[at + 1].si.imm = offset;
  code_[at + 2].u64 = bits;
  return true;
}

// Before redirecting the instruction just emitted to write `local`, the operand-stack entries
// that still stand for the local's old value are copied out ahead of it rather than after it,
// so the redirect still applies. The copies read only the local and write only the natural
// slots of those entries, which the instruction neither reads nor writes: moving them ahead
// cannot change what it computes. They cost nothing and cannot trap.
void FunctionTranslator::hoist_local_copies(uint32_t local) {
  if (pending_ != 0 || meta_.empty() || meta_.back().pc != last_result_pc_) return;
  if (writes_a_local_too(static_cast<IOp>(code_[last_result_pc_].u64))) return;
  if (last_result_pc_ + last_result_words_ != code_.size()) return;
  if (!stands_for_local(local)) return;
  OpMeta m = meta_.back();
  const std::vector<Word> words(code_.begin() + m.pc, code_.end());
  const uint32_t slot = last_result_slot_;
  code_.resize(m.pc);
  op_pcs_.pop_back();
  meta_.pop_back();
  run_cost_ -= m.cost;
  materialize_local(local);
  m.pc = static_cast<uint32_t>(code_.size());
  code_.insert(code_.end(), words.begin(), words.end());
  op_pcs_.push_back(m.pc);
  meta_.push_back(m);
  run_cost_ += m.cost;
  note_result(m.pc, slot);
}

}  // namespace orvane::wasm
