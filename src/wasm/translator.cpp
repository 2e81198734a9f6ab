/*
 * Translates function bodies into words for a slot-based interpreter: an instruction number, later
 * a handler address, followed by operand words. FunctionTranslator models the operand stack while
 * translating. An entry may stand for a local or a constant, and gets code when it has to sit in
 * its own "natural" slot. Straight-line code forms runs, whose total cost end_run writes into a
 * fuel instruction. After the body, run rewrites neighbouring instructions and turns numbers into
 * handlers. ModuleTranslator appends functions to shared vectors, and finish links them once
 * nothing more is added.
 */
#include "wasm/detail/translator.h"

#include <algorithm>
#include <optional>
#include <string>

#include "wasm/binary_reader.h"
#include "wasm/engine.h"
#include "wasm/detail/chain_forms.h"
#include "wasm/detail/function_translator.h"
#include "wasm/detail/instruction_forms.h"
#include "wasm/detail/instruction_reader.h"

namespace orvane::wasm {
namespace {

// The slots a defined function's frame is charged for: its parameters and locals plus its
// highest operand height. Known for every function before any is translated, so a call can carry
// its callee's figures.
uint64_t accounted_slots(const Module& module, const Function& f) {
  return uint64_t{module.types[f.type_index].params.size()} + f.locals.size() + f.max_stack_height;
}

uint64_t frame_bytes_of(uint64_t accounted) { return accounted * kSlotBytes + kFrameOverheadBytes; }

// Whether a call to a function with this frame may take the direct form: its figures fit the
// instruction's fields, and a frame the budget can never hold keeps the general path.
bool direct_call_fits(uint64_t accounted) {
  // The parameter and local counts are each no larger than `accounted`, so this one test also
  // keeps the 16-bit counts stored by a direct call from wrapping.
  return accounted < 0xFFFF && frame_bytes_of(accounted) <= kMaxStackBytes;
}

// A side-stepped loop end (ORVANE_WASM_SIDE_STEPPED) at `pc` whose branch goes back to a scan for
// the next nonzero byte takes its scan form: the shape code.h tells, read from the finished code
// (`start` marks the words where an instruction starts, so no operand word passes for one).
bool scans_back(const std::vector<Word>& code, const std::vector<uint8_t>& start, uint32_t pc) {
  // `at` is signed because a branch target is computed by adding an offset. The range test has to
  // come before start[at] and code[at] are read.
  const auto is = [&](int64_t at, IOp op) {
    return at >= 0 && static_cast<uint64_t>(at) < code.size() && start[at] &&
           code[at].u64 == static_cast<uint64_t>(op);
  };
  // `pc` must be the start of a side-stepped instruction, since its three operand words are read
  // before anything is checked.
  const Word ends = code[pc + 1], counts = code[pc + 2], slots = code[pc + 3];
  const bool bound_is_slot = side_stepped_bound_is_slot(static_cast<IOp>(code[pc].u64));
  // A fuel instruction takes two words, the number and the cost, so the one that opens this
  // instruction's run starts two words earlier.
  const int64_t own_fuel = int64_t{pc} - 2;
  const int64_t target = int64_t{pc} + ends.br.rel;
  // The branch must go back to a run laid out as fuel (2 words), byte load (3 words), zero test,
  // hence the offsets 2 and 5. Finding the test at target + 5 also shows that the words read next
  // are inside the code.
  if (!is(own_fuel, IOp::fuel) || !is(target, IOp::fuel) ||
      !is(target + 2, IOp::i32_load8_u_add_imm) || !is(target + 5, IOp::br_if_i32_eqz))
    return false;
  const Word load = code[target + 3], test = code[target + 6];
  // The zero test has to jump to this run's own fuel, which closes the loop: load a byte, come
  // here while it is zero, go back. It must test the slot just loaded, and the load must take its
  // address from the slot named in this instruction's branch word.
  return target + 5 + test.br.rel == own_fuel && test.br.x == load.s.a && load.s.b == ends.br.x &&
         ends.br.x == ends.br.y && slots.s.a == slots.s.b && slots.s.c == slots.s.d &&
         scan_slots_apart(load.s.a, slots.s.a, slots.s.c, ends.br.x, bound_is_slot, counts.w.hi);
}

// Changes instruction numbers in place and no lengths, so branch offsets remain right. It compares
// words with IOp numbers and so has to run before handler addresses replace them.
void form_side_stepped_scans(std::vector<Word>& code, const std::vector<uint32_t>& op_pcs) {
  std::vector<uint8_t> start(code.size(), 0);
  for (uint32_t pc : op_pcs) start[pc] = 1;
  for (uint32_t pc : op_pcs)
    if (auto scan = side_stepped_scan(static_cast<IOp>(code[pc].u64));
        scan && scans_back(code, start, pc))
      code[pc].u64 = static_cast<uint64_t>(*scan);
}

}  // namespace

// Closes the current straight-line run. Its cost is known only now, so it is written back into the
// word behind the run's fuel instruction. Forgetting the last result matters as much: a branch may
// land at this point, and an instruction after it must not be merged into a producer that such a
// branch skips.
void FunctionTranslator::end_run() {
  if (fuel_pc_ != kNoFuel) code_[fuel_pc_ + 1].u64 = run_cost_;
  fuel_pc_ = kNoFuel;
  run_cost_ = 0;
  pending_ = 0;
  last_result_pc_ = kNoFuel;
}

// Emits no code. The entry is marked kConstant and its bits go to the same index of constants_,
// where an instruction with an immediate form can take them directly. constants_[i] has a meaning
// only while stack_[i] is kConstant.
void FunctionTranslator::push_constant(uint64_t bits, uint32_t cost) {
  add_cost(cost);
  note_unplaced(stack_.size());
  stack_.push_back(kConstant);
  constants_.resize(stack_.size());
  constants_.back() = bits;
  max_slot_ = std::max(max_slot_, natural(stack_.size()));
  // The top entry is now the constant, so a local.set that follows must not redirect the
  // instruction emitted before it.
  last_result_pc_ = kNoFuel;
}

// Moves entry `i` into its natural slot, by loading the constant or copying the local it stands
// for. The cost is 0 in both cases because the local.get or the constant was charged when it was
// pushed.
void FunctionTranslator::materialize(size_t i) {
  if (stack_[i] == natural(i)) return;
  if (stack_[i] == kConstant) {
    const uint32_t pc = emit_op(IOp::constant, 2, 0, false);
    code_[pc + 1].s.a = static_cast<uint16_t>(natural(i));
    code_[pc + 2].u64 = constants_[i];
    stack_[i] = natural(i);
    note_result(pc, natural(i));
    return;
  }
  emit_copy(natural(i), stack_[i], 0);
  stack_[i] = natural(i);
}

void FunctionTranslator::materialize_all() {
  // Entries below unplaced_from_ are known to be in their natural slots, so they need no visit.
  // The stack may have shrunk below that mark since, hence the min.
  for (size_t i = std::min(unplaced_from_, stack_.size()); i < stack_.size(); ++i) materialize(i);
  unplaced_from_ = stack_.size();
}

// Places the entries that still stand for `local`, lowest first.
void FunctionTranslator::materialize_local(uint32_t local) {
  // Has to run before the local is overwritten, since those entries mean its old value. The chain
  // is a log of positions, not a live index: a position can occur twice, or by now be popped or
  // hold something else. That is why duplicates are removed and stack_[i] is checked again.
  positions_.clear();
  for (uint32_t e = latest_local_entry_[local]; e != kNoEntry; e = local_entries_[e].next)
    positions_.push_back(local_entries_[e].position);
  std::sort(positions_.begin(), positions_.end());
  positions_.erase(std::unique(positions_.begin(), positions_.end()), positions_.end());
  for (uint32_t i : positions_)
    if (i < stack_.size() && stack_[i] == local) materialize(i);
  latest_local_entry_[local] = kNoEntry;  // stays listed: cleared again with the buffers
}

// Applies the same check for outdated positions as materialize_local, but changes nothing.
bool FunctionTranslator::stands_for_local(uint32_t local) const {
  for (uint32_t e = latest_local_entry_[local]; e != kNoEntry; e = local_entries_[e].next) {
    const uint32_t i = local_entries_[e].position;
    if (i < stack_.size() && stack_[i] == local) return true;
  }
  return false;
}

void FunctionTranslator::block_arity(const BlockType& bt, uint32_t& params,
                                     uint32_t& results) const {
  switch (bt.kind) {
    case BlockType::Kind::Empty:
      params = 0;
      results = 0;
      return;
    case BlockType::Kind::Value:
      params = 0;
      results = 1;
      return;
    case BlockType::Kind::TypeIndex:
      params = static_cast<uint32_t>(module_.types[bt.type_index].params.size());
      results = static_cast<uint32_t>(module_.types[bt.type_index].results.size());
      return;
  }
}

void FunctionTranslator::patch(const BranchPatch& p, uint32_t target) {
  // The offset counts from the start of the instruction, not from the word that holds it, so the
  // words of one br_table share a single base. An instruction at 40 with target 12 gets -28.
  code_[p.word].br.rel = static_cast<int32_t>(target) - static_cast<int32_t>(p.op_pc);
}

// Sets up a branch word for label `depth`: resolved now for loops, patched at `end` otherwise.
void FunctionTranslator::branch_to(uint32_t depth, uint32_t word, uint32_t op_pc) {
  Ctrl& target = ctrl_[ctrl_.size() - 1 - depth];
  BranchPatch p{word, op_pc};
  // A loop's label is its head, whose position is already known. Other labels lie ahead, so the
  // branch is recorded and filled in by translate_end.
  if (target.kind == CtrlKind::Loop)
    patch(p, target.loop_pc);
  else
    target.patches.push_back(p);
}

// The top `n` values must end up where the label expects them, from the target's height on. With 3
// locals, a target height of 1 and one value at stack position 3, dst is 4 and src is 6, so the
// copying form is needed. Callers place the operands in their natural slots first, since the copy
// reads consecutive slots from src.
void FunctionTranslator::emit_branch(uint32_t depth, bool conditional, uint32_t cond_slot,
                                     uint32_t own_cost) {
  Ctrl& target = ctrl_[ctrl_.size() - 1 - depth];
  const uint32_t n = target.label_arity();
  const uint32_t dst = num_locals_ + target.height;
  const uint32_t src = natural(stack_.size() - n);
  const bool copy = n != 0 && dst != src;
  uint32_t pc;
  // The fused forms are tried only when no values move, as the copying form needs a second operand
  // word for its slots. Whichever attempt succeeds, the branch word is the one right after the
  // instruction number.
  if (conditional && !copy) {
    pc = fuse_compare_branch(cond_slot, true);
    if (pc != kNoFuel) pc = fuse_step_into_branch(pc);
    if (pc != kNoFuel)
      pc = side_steps_into_branch(accumulate_into_branch(fuse_access_into_branch(pc)));
    if (pc == kNoFuel) pc = fuse_step_into_nonzero_branch(cond_slot, own_cost);
    if (pc != kNoFuel) {
      branch_to(depth, pc + 1, pc);
      return;
    }
  }
  if (conditional) {
    pc = emit_op(copy ? IOp::br_if_copy : IOp::br_if, copy ? 2 : 1, own_cost, true);
    code_[pc + 1].br.x = static_cast<uint16_t>(cond_slot);
    if (copy) code_[pc + 1].br.y = static_cast<uint16_t>(n);
  } else {
    pc = emit_op(copy ? IOp::br_copy : IOp::br, copy ? 2 : 1, own_cost, true);
    if (copy) code_[pc + 1].br.x = static_cast<uint16_t>(n);
  }
  if (copy) {
    code_[pc + 2].s.a = static_cast<uint16_t>(dst);
    code_[pc + 2].s.b = static_cast<uint16_t>(src);
  }
  branch_to(depth, pc + 1, pc);
}

void FunctionTranslator::set_local(uint32_t local, uint32_t value_slot) {
  // Cleared even when zero is stored, which is merely cautious: the flag is used just to leave out
  // a store.
  still_zero_[local] = 0;
  if (last_result_pc_ != kNoFuel && last_result_slot_ == value_slot &&
      value_slot == natural(stack_.size()))
    hoist_local_copies(local);
  materialize_local(local);
  // Asked again because materialize_local may have emitted a copy, after which the producer is no
  // longer the last instruction. The slot test makes sure the value is the temporary just popped,
  // right above the current top. A value that sits in another local's slot needs a real copy.
  if (last_result_pc_ != kNoFuel && last_result_slot_ == value_slot &&
      value_slot == natural(stack_.size())) {
    // Redirect the producing instruction; the local.set is a pure suffix of it.
    code_[last_result_pc_ + 1].s.a = static_cast<uint16_t>(local);
    charge_to(meta_.back(), 1);
    last_result_pc_ = kNoFuel;
    // Done only while the producer belongs to the run that is still open.
    if (fuel_pc_ != kNoFuel && meta_.back().fuel_pc == fuel_pc_)
      chain_constant_steps(code_, op_pcs_, meta_, num_locals_);
    return;
  }
  emit_copy(local, value_slot, 1);
}

// A copy right after another copy of the same straight-line run joins it: compiled loops
// shuffle their carried locals with runs of copies. Both are pure, so the pair's cost simply
// adds up in the first one's record.
void FunctionTranslator::emit_copy(uint32_t dst, uint32_t src, uint32_t own_cost) {
  if (fuel_pc_ != kNoFuel && !meta_.empty()) {
    // Joining needs the previous copy to be in the open run and to be the very last words of the
    // code, with nothing behind it. A copy2 does not match, so a third copy starts a new
    // instruction. Copies 5 from 2 and 6 from 3 become one word holding 5, 2, 6, 3, and the length
    // stays the same.
    OpMeta& m = meta_.back();
    if (m.fuel_pc == fuel_pc_ && m.pc + m.words == code_.size() &&
        static_cast<IOp>(code_[m.pc].u64) == IOp::copy) {
      charge_to(m, own_cost);
      code_[m.pc].u64 = static_cast<uint64_t>(IOp::copy2);
      code_[m.pc + 1].s.c = static_cast<uint16_t>(dst);
      code_[m.pc + 1].s.d = static_cast<uint16_t>(src);
      last_result_pc_ = kNoFuel;
      return;
    }
  }
  const uint32_t pc = emit_op(IOp::copy, 1, own_cost, false);
  code_[pc + 1].s.a = static_cast<uint16_t>(dst);
  code_[pc + 1].s.b = static_cast<uint16_t>(src);
}

// The common shape: pops `operands` values, pushes a result if `result`, and emits `op` with
// the result slot then the operand slots (in push order) in s.a, s.b, ...; `imm` goes to
// si.imm (so at most two slots), `extra` words follow for the caller to fill.
uint32_t FunctionTranslator::emit_simple(IOp op, uint32_t cost, bool effect, uint32_t operands,
                                         bool result, std::optional<uint32_t> imm, uint32_t extra) {
  uint32_t slots[4] = {};
  uint32_t n = 0;
  uint32_t popped[3] = {};
  // Popping yields the last operand first, so the array is filled from its end to restore push
  // order. The result is pushed after the pops and can therefore share a slot with the first
  // operand: two operands at heights 4 and 5 give a result at height 4.
  for (uint32_t i = operands; i > 0; --i) popped[i - 1] = pop();
  const uint32_t dst = result ? push() : 0;
  if (result) slots[n++] = dst;
  for (uint32_t i = 0; i < operands; ++i) slots[n++] = popped[i];
  const uint32_t pc = emit_op(op, 1 + extra, cost, effect);
  code_[pc + 1].s = {static_cast<uint16_t>(slots[0]), static_cast<uint16_t>(slots[1]),
                     static_cast<uint16_t>(slots[2]), static_cast<uint16_t>(slots[3])};
  // Has to follow the assignment to `s`, which covers the same word and would overwrite the
  // immediate.
  if (imm) code_[pc + 1].si.imm = *imm;
  if (result) note_result(pc, dst);
  return pc;
}

// Returns the `n` results that sit from slot `src` on.
void FunctionTranslator::emit_ret(uint32_t src, uint32_t n, uint32_t cost) {
  const uint32_t pc = emit_op(n == 1 ? IOp::ret_one : IOp::ret, 1, cost, true);
  code_[pc + 1].s.a = static_cast<uint16_t>(src);
  code_[pc + 1].s.b = static_cast<uint16_t>(n);
}

Result<void> FunctionTranslator::translate_else() {
  // When the first arm can reach its end, it jumps over the second one through a branch patched at
  // `end`.
  Ctrl& c = ctrl_.back();
  if (!c.dead) {
    materialize_all();
    const uint32_t pc = emit_op(IOp::br, 1, 0, true);
    c.patches.push_back({pc + 1, pc});
  }
  end_run();
  // The false condition lands here, at the start of the second arm. Clearing the flag keeps
  // translate_end from sending it to the end instead. end_run came first, so the arm begins a run
  // of its own.
  if (c.has_if_patch) {
    patch(c.if_patch, static_cast<uint32_t>(code_.size()));
    c.has_if_patch = false;
  }
  c.dead = false;
  // The second arm starts from the same state as the first: the block's parameters in their
  // natural slots, where materialize_all put them before the condition was tested.
  stack_.resize(c.height);
  push_naturals(c.params);
  return {};
}

Result<void> FunctionTranslator::translate_end() {
  Ctrl& c = ctrl_.back();
  if (!c.dead) materialize_all();
  end_run();
  const uint32_t here = static_cast<uint32_t>(code_.size());
  // The paths that leave the block meet here, each with its results in the natural slots from
  // `height` on. An `if` without `else` still has its own patch open, and a false condition then
  // also comes here.
  for (const BranchPatch& p : c.patches) patch(p, here);
  if (c.has_if_patch) patch(c.if_patch, here);
  // Copied out because `c` refers to the entry that pop_back is about to destroy.
  const uint32_t height = c.height;
  const uint32_t results = c.results;
  const bool is_function = c.kind == CtrlKind::Function;
  const CtrlKind kind = c.kind;
  ctrl_.pop_back();
  stack_.resize(height);
  push_naturals(results);
  // The function's outermost block ends in the shared return, so a branch to that label arrives at
  // this instruction.
  if (is_function) emit_ret(natural(0), results, 0);
  if (kind == CtrlKind::Loop) --open_loops_;
  return {};
}

Result<void> FunctionTranslator::translate(const Instruction& ins) {
  const IOp op = to_iop(ins);
  // Instructions with the FC prefix share one cost, looked up under the prefix byte.
  const uint32_t cost = instruction_fuel(ins.opcode == kPrefixFC ? 0xFC : ins.opcode);

  // Numeric instructions with a fixed signature.
  if (ins.signature != Signature::Special && ins.immediate == Immediate::None) {
    const int params = signature_params(ins.signature);
    if (params == 1) {
      if (op == IOp::i64_extend_i32_u && widen_boolean_in_place(cost)) return {};
      emit_simple(op, cost, can_trap_numeric(op), 1, true);
      return {};
    }
    // A constant second operand goes into the instruction itself. It is taken off with
    // stack_.pop_back() and not pop(), as it needs no slot, and its bits are saved before the
    // entry is gone.
    if (auto imm = immediate_form(op); imm && stack_.back() == kConstant) {
      const uint64_t bits = constants_[stack_.size() - 1];
      stack_.pop_back();
      const uint32_t a = pop();
      const uint32_t dst = push();
      const uint32_t pc = emit_op(*imm, 2, cost, false);
      code_[pc + 1].s.a = static_cast<uint16_t>(dst);
      code_[pc + 1].s.b = static_cast<uint16_t>(a);
      code_[pc + 2].u64 = bits;
      note_result(pc, dst);
      return {};
    }
    if (fold_operand(op, cost)) {
      // Pairing and extending can change which instruction comes last, so the result is noted
      // again from meta_.back(). Otherwise a following local.set could redirect the wrong word.
      if (pair_with_first_operand(code_, op_pcs_, meta_, natural(stack_.size() - 1))) {
        extend_paired_run(code_, op_pcs_, meta_, num_locals_);
        note_result(meta_.back().pc, natural(stack_.size() - 1));
      }
      return {};
    }
    if (fold_loaded_operand(op, cost) || fold_tested_load(op, cost) || fold_chain(op, cost))
      return {};
    emit_simple(op, cost, can_trap_numeric(op), 2, true);
    return {};
  }
  if (ins.immediate == Immediate::MemArg) {
    // Loads: si.a = dst, si.b = address; stores: si.a = address, si.b = value.
    const bool load = signature_params(ins.signature) == 1;
    // The conditional binds loosest: a load tries fuse_load alone, a store tries three forms in
    // turn and stops at the first that takes it. The plain form below is used when none does.
    if (load ? fuse_load(op, cost, ins.offset)
             : fuse_store(op, cost, ins.offset) || update_in_place(op, cost, ins.offset) ||
                   store_result(op, cost, ins.offset))
      return {};
    // Marked as having an effect for loads too, because an access outside the memory traps.
    emit_simple(op, cost, true, load ? 1 : 2, load, ins.offset);
    return {};
  }

  switch (op) {
    case IOp::unreachable: {
      emit_op(IOp::unreachable, 0, cost, true);
      ctrl_.back().dead = true;
      return {};
    }
    case IOp::nop: return {};
    case IOp::block:
    case IOp::loop:
    case IOp::if_: {
      uint32_t params = 0, results = 0;
      block_arity(ins.block_type, params, results);
      Ctrl c;
      c.params = params;
      c.results = results;
      if (op == IOp::if_) {
        const uint32_t cond = pop();
        // Both arms, and the code after them, have to find the operands in the same places, so
        // everything is placed before the paths part.
        materialize_all();
        // The false argument asks for a branch on the comparison not holding, since this jump
        // skips the first arm. br.x carries the condition slot when nothing could be fused.
        uint32_t pc = fuse_compare_branch(cond, false);
        if (pc == kNoFuel) {
          pc = emit_op(IOp::br_unless, 1, cost, true);
          code_[pc + 1].br.x = static_cast<uint16_t>(cond);
        }
        c.kind = CtrlKind::If;
        c.has_if_patch = true;
        c.if_patch = {pc + 1, pc};
        end_run();
      } else {
        // A local set inside the block on one path alone would otherwise force a copy that the
        // other path never makes, although entries below the block live on after it.
        materialize_all();
        if (op == IOp::loop) {
          // The head must open a new run, so that each trip through the loop pays for itself.
          // loop_pc is taken after that, as back edges aim at it.
          end_run();
          c.kind = CtrlKind::Loop;
          c.loop_pc = static_cast<uint32_t>(code_.size());
          ++open_loops_;
        } else {
          c.kind = CtrlKind::Block;
        }
      }
      // The parameters belong to the block, so its height lies below them: 5 entries with 2
      // parameters give 3.
      c.height = static_cast<uint32_t>(stack_.size()) - params;
      ctrl_.push_back(std::move(c));
      return {};
    }
    case IOp::else_: return translate_else();
    case IOp::end: return translate_end();
    case IOp::br: {
      materialize_all();
      emit_branch(ins.index, false, 0, cost);
      ctrl_.back().dead = true;
      return {};
    }
    case IOp::br_if: {
      const uint32_t cond = pop();
      // A comparison feeding the branch may only be fused while its result is still in place.
      if (!(last_result_pc_ != kNoFuel && last_result_slot_ == cond))
        materialize_all();
      else {
        bool all_natural = true;
        for (size_t i = std::min(unplaced_from_, stack_.size()); i < stack_.size(); ++i)
          all_natural = all_natural && stack_[i] == natural(i);
        if (!all_natural) materialize_all();
      }
      emit_branch(ins.index, true, cond, cost);
      // The path that does not branch starts a new run, so code behind the branch is not charged
      // when the branch is taken.
      end_run();
      return {};
    }
    case IOp::br_table: {
      const uint32_t index = pop();
      materialize_all();
      const uint32_t count = static_cast<uint32_t>(ins.labels.size());
      // The labels of one br_table take the same number of values, so the default label's count
      // stands for them all.
      const uint32_t n = ctrl_[ctrl_.size() - 1 - ins.index].label_arity();
      // One word for the count, the index slot and the first value's slot, then a word per label
      // with the default last. Two labels give four operand words, with the targets at pc + 2 to
      // pc + 4. The target words differ in offset and destination slot.
      const uint32_t pc = emit_op(IOp::br_table, 1 + count + 1, cost, true);
      code_[pc + 1].w.lo = count;
      code_[pc + 1].s.c = static_cast<uint16_t>(index);
      code_[pc + 1].s.d = static_cast<uint16_t>(natural(stack_.size() - n));
      for (uint32_t i = 0; i <= count; ++i) {
        const uint32_t depth = i < count ? ins.labels[i] : ins.index;
        const Ctrl& target = ctrl_[ctrl_.size() - 1 - depth];
        const uint32_t word = pc + 2 + i;
        code_[word].br.x = static_cast<uint16_t>(num_locals_ + target.height);
        code_[word].br.y = static_cast<uint16_t>(n);
        branch_to(depth, word, pc);
      }
      ctrl_.back().dead = true;
      return {};
    }
    case IOp::return_: {
      materialize_all();
      const uint32_t n = static_cast<uint32_t>(type_.results.size());
      emit_ret(natural(stack_.size() - n), n, cost);
      ctrl_.back().dead = true;
      return {};
    }
    case IOp::call:
    case IOp::call_indirect: {
      uint32_t element = 0;
      uint32_t type_index;
      const uint32_t imported = module_.imported_functions();
      if (op == IOp::call_indirect) {
        element = pop();
        type_index = ins.index;
      } else {
        // Imported functions come first in the index space but share the import list with other
        // kinds, so just the functions are counted. With imports func, memory, func, index 1 is
        // the third import.
        if (ins.index < imported) {
          uint32_t seen = 0;
          type_index = 0;
          for (const Import& im : module_.imports) {
            if (im.kind != ExternKind::Func) continue;
            if (seen++ == ins.index) {
              type_index = im.func_type;
              break;
            }
          }
        } else {
          type_index = module_.functions[ins.index - imported].type_index;
        }
      }
      const FuncType& ft = module_.types[type_index];
      // The arguments must lie in consecutive slots from `base`, which the callee takes over as
      // its first slots without copying them.
      materialize_all();
      const uint32_t base = natural(stack_.size() - ft.params.size());
      // The element index may sit just above the arguments, inside the callee's future frame;
      // the interpreter reads it before the frame is set up.
      for (size_t i = 0; i < ft.params.size(); ++i) pop();
      uint32_t pc;
      const uint64_t callee_slots =
          op == IOp::call && ins.index >= imported
              ? accounted_slots(module_, module_.functions[ins.index - imported])
              : 0;
      if (op == IOp::call && ins.index >= imported && direct_call_fits(callee_slots)) {
        // The callee's record is set when the whole module is translated; until then the word
        // holds its defined-function index.
        const Function& callee = module_.functions[ins.index - imported];
        pc = emit_op(IOp::call_direct, 3, cost, true);
        // w.lo covers the low half of the word and s.c and s.d the high half, so the three values
        // do not disturb each other.
        code_[pc + 1].w.lo = static_cast<uint32_t>(frame_bytes_of(callee_slots));
        code_[pc + 1].s.c = static_cast<uint16_t>(base);
        code_[pc + 1].s.d = static_cast<uint16_t>(callee.locals.size());
        code_[pc + 2].u64 = ins.index - imported;
        code_[pc + 3].s.c = static_cast<uint16_t>(ft.params.size());
        // finish starts from this word: it swaps the index for the callee's record and may fill in
        // the first run's cost in the word after it.
        direct_calls_.push_back(pc + 2);
      } else if (op == IOp::call) {
        // Imports, and callees whose frame does not pass direct_call_fits, keep the module-wide
        // function index here.
        pc = emit_op(IOp::call, 1, cost, true);
        code_[pc + 1].w.lo = ins.index;
        code_[pc + 1].s.c = static_cast<uint16_t>(base);
      } else {
        pc = emit_op(IOp::call_indirect, 2, cost, true);
        code_[pc + 1].w.lo = type_index;
        code_[pc + 1].s.c = static_cast<uint16_t>(base);
        code_[pc + 1].s.d = static_cast<uint16_t>(element);
        code_[pc + 2].w.lo = ins.second_index;
      }
      push_naturals(static_cast<uint32_t>(ft.results.size()));
      // Make sure the callee's arguments fit the frame's own slot range too.
      max_slot_ = std::max<uint32_t>(max_slot_, base + static_cast<uint32_t>(ft.params.size()));
      end_run();
      return {};
    }
    // Taken off without pop(), so a constant or local that was pushed and then dropped costs no
    // instruction.
    case IOp::drop: stack_.pop_back(); return {};
    case IOp::select:
    case IOp::select_t: emit_simple(IOp::select, cost, false, 3, true); return {};
    // Emits nothing: the entry stands for the local until the local is set, at which point
    // materialize_local saves the old value.
    case IOp::local_get: {
      add_cost(cost);
      push_local(ins.index);
      last_result_pc_ = kNoFuel;
      return {};
    }
    case IOp::local_set: {
      // Compiled code often starts by zeroing its locals, which every call has just done.
      if (ins.index < num_locals_ && still_zero_[ins.index] && open_loops_ == 0 &&
          stack_.back() == kConstant && constants_[stack_.size() - 1] == 0) {
        stack_.pop_back();
        add_cost(cost);
        last_result_pc_ = kNoFuel;
        return {};
      }
      const uint32_t v = pop();
      set_local(ins.index, v);
      return {};
    }
    case IOp::local_tee: {
      const uint32_t v = pop();
      set_local(ins.index, v);
      // The entry stands for the local and not for the popped slot, because set_local may have
      // redirected the producer, in which case that slot was never written.
      push_local(ins.index);
      return {};
    }
    case IOp::global_get: emit_simple(op, cost, false, 0, true, ins.index); return {};
    case IOp::global_set: emit_simple(op, cost, true, 1, false, ins.index); return {};
    case IOp::table_get: emit_simple(op, cost, true, 1, true, ins.index); return {};
    case IOp::table_set: emit_simple(op, cost, true, 2, false, ins.index); return {};
    case IOp::memory_size: emit_simple(op, cost, false, 0, true); return {};
    case IOp::memory_grow: emit_simple(op, cost, true, 1, true); return {};
    case IOp::i32_const:
    case IOp::i64_const:
    case IOp::f32_const:
    case IOp::f64_const:
    case IOp::ref_null: {
      uint64_t bits = ins.bits;
      // 32-bit constants keep their low half alone, so the upper bits of the slot are zero
      // whatever the reader left there.
      if (op == IOp::i32_const || op == IOp::f32_const) bits = static_cast<uint32_t>(bits);
      if (op == IOp::ref_null) bits = 0;
      push_constant(bits, cost);
      return {};
    }
    case IOp::ref_is_null: emit_simple(op, cost, false, 1, true); return {};
    case IOp::ref_func: emit_simple(op, cost, false, 0, true, ins.index); return {};
    case IOp::memory_fill:
    case IOp::memory_copy: emit_simple(op, cost, true, 3, false); return {};
    case IOp::memory_init:
    case IOp::table_fill: {
      // The three operand slots use up the room an immediate would take in the first word, so the
      // index gets an extra word.
      const uint32_t pc = emit_simple(op, cost, true, 3, false, std::nullopt, 1);
      code_[pc + 2].w.lo = ins.index;
      return {};
    }
    case IOp::table_copy:
    case IOp::table_init: {
      // table.copy: destination then source table; table.init: table then segment.
      const uint32_t pc = emit_simple(op, cost, true, 3, false, std::nullopt, 1);
      code_[pc + 2].w.lo = op == IOp::table_copy ? ins.index : ins.second_index;
      code_[pc + 2].w.hi = op == IOp::table_copy ? ins.second_index : ins.index;
      return {};
    }
    case IOp::table_grow: {
      const uint32_t pc = emit_simple(op, cost, true, 2, true, std::nullopt, 1);
      code_[pc + 2].w.lo = ins.index;
      return {};
    }
    case IOp::table_size: emit_simple(op, cost, false, 0, true, ins.index); return {};
    case IOp::data_drop:
    case IOp::elem_drop: emit_simple(op, cost, true, 0, false, ins.index); return {};
    default: break;
  }
  return fail("translator: unsupported instruction");
}

Result<CompiledFunction> FunctionTranslator::run() {
  CompiledFunction out;
  out.type_index = function_.type_index;
  out.num_params = static_cast<uint32_t>(type_.params.size());
  out.num_locals = out.num_params + static_cast<uint32_t>(function_.locals.size());
  out.num_results = static_cast<uint32_t>(type_.results.size());
  num_locals_ = out.num_locals;
  // Callers compute the same figure with the same function, so what a direct call charges agrees
  // with this frame.
  const uint64_t accounted = accounted_slots(module_, function_);
  out.frame_bytes = frame_bytes_of(accounted);

  // A frame this large can never be entered within the stack budget; every call traps before
  // the body would run, so the body is not translated.
  if (out.frame_bytes > kMaxStackBytes || accounted >= 0xFFFF) {
    // The handler is set here because this early return skips the pass at the end that does it for
    // the other instructions.
    emit(IOp::stack_exhausted, 0);
    code_[0].handler = interpreter_handlers()[static_cast<size_t>(IOp::stack_exhausted)];
    out.num_slots = static_cast<uint32_t>(std::min<uint64_t>(accounted, UINT32_MAX));
    return out;
  }

  // The outermost label: a branch to it carries the function's results, and the loop below ends
  // when its `end` pops it.
  Ctrl fn;
  fn.kind = CtrlKind::Function;
  fn.results = out.num_results;
  ctrl_.push_back(fn);
  max_slot_ = num_locals_;
  still_zero_.assign(num_locals_, 0);
  if (latest_local_entry_.size() < num_locals_) latest_local_entry_.resize(num_locals_, kNoEntry);
  // Declared locals start out as zero, parameters hold whatever the caller passed.
  std::fill(still_zero_.begin() + out.num_params, still_zero_.end(), uint8_t{1});

  BinaryReader reader(function_.body);
  Instruction ins;
  while (!ctrl_.empty()) {
    if (auto r = read_instruction(reader, ins); !r) return std::unexpected(r.error());
    if (ctrl_.back().dead) {
      // Unreachable code: only its structure matters.
      const bool opens = ins.is(Op::block) || ins.is(Op::loop) || ins.is(Op::if_);
      if (opens) {
        ++skip_depth_;
        continue;
      }
      if (skip_depth_ > 0) {
        if (ins.is(Op::end)) --skip_depth_;
        continue;
      }
      if (!ins.is(Op::end) && !ins.is(Op::else_)) continue;
    }
    if (auto r = translate(ins); !r)
      return r.error().message.empty() ? fail("translation failed") : std::unexpected(r.error());
  }
  // Slot numbers are stored in 16 bits, and the narrowing casts above would wrap silently. This
  // check rejects such a function before its code is used.
  if (max_slot_ >= 0xFFFF) return fail("function frame too large");

  // A plain branch to a return is that return.
  for (uint32_t pc : op_pcs_) {
    // Both forms are two words long, so the return can be copied over the branch without moving
    // anything.
    if (code_[pc].u64 != static_cast<uint64_t>(IOp::br)) continue;
    const uint32_t target = static_cast<uint32_t>(static_cast<int32_t>(pc) + code_[pc + 1].br.rel);
    if (code_[target].u64 != static_cast<uint64_t>(IOp::ret) &&
        code_[target].u64 != static_cast<uint64_t>(IOp::ret_one))
      continue;
    code_[pc] = code_[target];
    code_[pc + 1] = code_[target + 1];
  }

  // A copy, constant or counter step that falls into the next run's `fuel` charges that run as it
  // goes on.
  for (uint32_t pc : op_pcs_) {
    const IOp op = static_cast<IOp>(code_[pc].u64);
    // Finds the following instruction: constant and i32_add_imm take three words, the two copies
    // take two. For other instructions the sum may hit an operand word, which does no harm as none
    // of them is rewritten below. The fuel instruction itself stays, because branches can still
    // land on it.
    const uint32_t next = pc + (op == IOp::constant || op == IOp::i32_add_imm ? 3 : 2);
    if (next >= code_.size() || code_[next].u64 != static_cast<uint64_t>(IOp::fuel)) continue;
    if (op == IOp::copy)
      code_[pc].u64 = static_cast<uint64_t>(IOp::copy_enter);
    else if (op == IOp::copy2)
      code_[pc].u64 = static_cast<uint64_t>(IOp::copy2_enter);
    else if (op == IOp::constant)
      code_[pc].u64 = static_cast<uint64_t>(IOp::constant_enter);
    else if (op == IOp::i32_add_imm)
      code_[pc].u64 = static_cast<uint64_t>(IOp::i32_add_imm_enter);
  }

  form_side_stepped_scans(code_, op_pcs_);

  // A counter step right before a plain branch takes that branch itself.
  for (uint32_t pc : op_pcs_) {
    const IOp op = static_cast<IOp>(code_[pc].u64);
    if (op != IOp::i32_add_imm && op != IOp::i64_add_imm) continue;
    // The step takes three words, so the branch sits at pc + 3. It stays there to supply the
    // offset to the combined form, and for jumps that aim at it directly. This pass comes after
    // the one that turns branches into returns, so a step before a return is left alone.
    if (pc + 3 >= code_.size() || code_[pc + 3].u64 != static_cast<uint64_t>(IOp::br)) continue;
    code_[pc].u64 =
        static_cast<uint64_t>(op == IOp::i32_add_imm ? IOp::i32_add_imm_br : IOp::i64_add_imm_br);
  }

  // A back edge to a run that opens with a compare-and-branch, as a loop tested at its head has,
  // goes on in that branch itself. The `br` after a step takes the same form, for a jump to it.
  for (uint32_t pc : op_pcs_) {
    const IOp op = static_cast<IOp>(code_[pc].u64);
    if (op != IOp::br && op != IOp::i32_add_imm_br && op != IOp::i64_add_imm_br) continue;
    // After a step the offset belongs to the `br` three words on, and the target has to be
    // computed from there. This pass needs the step forms made by the one before.
    const uint32_t br_pc = op == IOp::br ? pc : pc + 3;
    const int64_t target = int64_t{br_pc} + code_[br_pc + 1].br.rel;
    // The target must open with fuel, whose two words put the run's first real instruction at
    // target + 2. The bound covers that word as well.
    if (target < 0 || static_cast<uint64_t>(target) + 2 >= code_.size() ||
        code_[target].u64 != static_cast<uint64_t>(IOp::fuel))
      continue;
    if (auto form = head_tested_back_edge(op, static_cast<IOp>(code_[target + 2].u64)))
      code_[pc].u64 = static_cast<uint64_t>(*form);
  }

  // Resolve handler numbers to addresses.
  const void* const* handlers = interpreter_handlers();
  // From here on the words hold addresses, so a pass that compares them with IOp numbers has to
  // come before this line.
  for (uint32_t pc : op_pcs_) code_[pc].handler = handlers[code_[pc].u64];

  // Takes the larger of the slots the translation used and the slots the frame is charged for.
  out.num_slots = std::max<uint32_t>(max_slot_, static_cast<uint32_t>(accounted));
  return out;
}

// Held across calls so that the vectors keep their capacity from one function to the next.
struct ModuleTranslator::Scratch {
  FunctionTranslator::Buffers buffers;
};

ModuleTranslator::ModuleTranslator() : scratch_(std::make_unique<Scratch>()) {}
// Defaulted here, where Scratch is a complete type, as the unique_ptr has to delete it.
ModuleTranslator::~ModuleTranslator() = default;

// Functions must be translated in index order from 0 on, once each: finish finds a callee by its
// defined-function index in out.functions, and extents_ is matched by position as well. On an
// error nothing has been appended to `out`.
Result<void> ModuleTranslator::translate(const Module& module, uint32_t index,
                                         CompiledModule& out) {
  const Function& f = module.functions[index];
  FunctionTranslator::Buffers& buffers = scratch_->buffers;
  FunctionTranslator t(module, f, module.types[f.type_index], buffers);
  auto function = t.run();
  if (!function) return std::unexpected(function.error());
  // Turns positions within this function into positions within the module's code, so it has to
  // come before the insertion below changes that size.
  for (uint32_t word : buffers.direct_calls) direct_calls_.push_back(out.code_words.size() + word);
  extents_.push_back(
      Extent{out.code_words.size(), buffers.code.size(), out.op_meta.size(), buffers.meta.size()});
  out.code_words.insert(out.code_words.end(), buffers.code.begin(), buffers.code.end());
  out.op_meta.insert(out.op_meta.end(), buffers.meta.begin(), buffers.meta.end());
  out.functions.push_back(*function);
  return {};
}

// Call it once, after the last translate. The spans and pointers set here refer to the vectors'
// storage, so a later append could leave them dangling. A second call would read an already stored
// pointer as a function index.
void ModuleTranslator::finish(CompiledModule& out) const {
  for (size_t i = 0; i < out.functions.size(); ++i) {
    const Extent& e = extents_[i];
    out.functions[i].code =
        std::span<const Word>(out.code_words).subspan(e.code_offset, e.code_size);
    out.functions[i].meta =
        std::span<const OpMeta>(out.op_meta).subspan(e.meta_offset, e.meta_size);
  }
  // The records and the code stay where they are from here on, so calls can point at them.
  const void* const fuel = interpreter_handlers()[static_cast<size_t>(IOp::fuel)];
  for (size_t word : direct_calls_) {
    // Reads the index that the same word held so far, then replaces it with the address of the
    // record.
    const CompiledFunction& callee = out.functions[out.code_words[word].u64];
    out.code_words[word].ptr = &callee;
    // The callee's first run is paid at the call when its cost is affordable.
    Word& entry = out.code_words[word + 1];
    // Needs the code spans set by the loop above. When the callee opens with fuel, its cost moves
    // into the call and s.d = 2 starts execution behind those two words. They remain in place for
    // a loop that branches back to them. A cost beyond 32 bits does not fit w.lo and stays with
    // the callee.
    if (callee.code[0].handler == fuel && callee.code[1].u64 <= UINT32_MAX) {
      entry.w.lo = static_cast<uint32_t>(callee.code[1].u64);
      entry.s.d = 2;
    }
  }
}

}  // namespace orvane::wasm
