#include "wasm/detail/translator.h"

#include <algorithm>
#include <optional>
#include <string>

#include "wasm/binary_reader.h"
#include "wasm/engine.h"
#include "wasm/detail/chain_forms.h"
#include "wasm/detail/effect_fusions.h"
#include "wasm/detail/instruction_forms.h"
#include "wasm/detail/instruction_reader.h"

namespace orvane::wasm {
namespace {

constexpr uint32_t kNoFuel = UINT32_MAX;

constexpr uint32_t kConstant = UINT32_MAX;  // operand-stack entry of a constant not yet in a slot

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
  return accounted < 0xFFFF && frame_bytes_of(accounted) <= kMaxStackBytes;
}

struct BranchPatch {
  uint32_t word;    // the word holding br.rel
  uint32_t op_pc;   // the instruction the offset is relative to
};

enum class CtrlKind : uint8_t { Function, Block, Loop, If };

struct Ctrl {
  CtrlKind kind = CtrlKind::Block;
  uint32_t height = 0;  // operand height below the block's parameters
  uint32_t params = 0;
  uint32_t results = 0;
  uint32_t loop_pc = 0;
  bool has_if_patch = false;
  BranchPatch if_patch{};
  bool dead = false;  // the rest of the block is unreachable
  std::vector<BranchPatch> patches;
  uint32_t label_arity() const { return kind == CtrlKind::Loop ? params : results; }
};

// The buffers one function's translation works in, emptied for each function and kept with
// their capacity for the next.
struct TranslatorBuffers {
  std::vector<Word> code;
  std::vector<uint32_t> op_pcs;
  std::vector<OpMeta> meta;
  std::vector<uint32_t> stack;
  std::vector<Ctrl> ctrl;
  std::vector<uint64_t> constants;
  std::vector<uint32_t> direct_calls;  // the CompiledFunction word of each call_direct

  void clear() {
    direct_calls.clear();
    code.clear();
    op_pcs.clear();
    meta.clear();
    stack.clear();
    ctrl.clear();
    constants.clear();
  }
};

class Translator {
 public:
  Translator(const Module& module, const Function& function, const FuncType& type,
             TranslatorBuffers& buffers)
      : module_(module), function_(function), type_(type), code_(buffers.code),
        op_pcs_(buffers.op_pcs), meta_(buffers.meta), stack_(buffers.stack),
        ctrl_(buffers.ctrl), constants_(buffers.constants), direct_calls_(buffers.direct_calls) {
    buffers.clear();
  }

  Result<CompiledFunction> run();

 private:
  // ---- emission and fuel runs ----
  uint32_t emit(IOp op, uint32_t words) {
    const uint32_t pc = static_cast<uint32_t>(code_.size());
    Word w{};
    w.u64 = static_cast<uint64_t>(op);
    code_.push_back(w);
    for (uint32_t i = 0; i < words; ++i) code_.push_back(Word{});
    op_pcs_.push_back(pc);
    return pc;
  }

  void add_cost(uint32_t cost) {
    if (cost == 0) return;
    if (fuel_pc_ == kNoFuel) {
      fuel_pc_ = emit(IOp::fuel, 1);
      run_cost_ = 0;
    }
    run_cost_ += cost;
    pending_ += cost;
  }

  // Emits an instruction standing for the pending cost plus its own WebAssembly instruction.
  uint32_t emit_op(IOp op, uint32_t words, uint32_t own_cost, bool effect) {
    add_cost(own_cost);
    const uint32_t pc = emit(op, words);
    OpMeta m;
    m.pc = pc;
    m.fuel_pc = fuel_pc_;
    m.cost_before = run_cost_ - pending_;
    m.cost = pending_;
    m.has_effect = effect;
    m.words = 1 + words;
    m.cost_through_effect = effect ? pending_ : 0;
    meta_.push_back(m);
    pending_ = 0;
    last_result_pc_ = kNoFuel;
    return pc;
  }

  // Marks the instruction just emitted as writing its single result to s.a / si.a = `slot`, so a
  // following local.set can redirect it.
  void note_result(uint32_t pc, uint32_t slot) {
    last_result_pc_ = pc;
    last_result_slot_ = slot;
    last_result_words_ = static_cast<uint32_t>(code_.size()) - pc;
  }

  void end_run() {
    if (fuel_pc_ != kNoFuel) code_[fuel_pc_ + 1].u64 = run_cost_;
    fuel_pc_ = kNoFuel;
    run_cost_ = 0;
    pending_ = 0;
    last_result_pc_ = kNoFuel;
  }

  // ---- operand stack ----
  uint32_t natural(size_t position) const { return num_locals_ + static_cast<uint32_t>(position); }
  uint32_t push() {
    const uint32_t slot = natural(stack_.size());
    stack_.push_back(slot);
    max_slot_ = std::max(max_slot_, slot + 1);
    return slot;
  }
  // Pops an operand, first putting a pending constant into its slot.
  uint32_t pop() {
    if (stack_.back() == kConstant) materialize(stack_.size() - 1);
    const uint32_t slot = stack_.back();
    stack_.pop_back();
    return slot;
  }
  void push_constant(uint64_t bits, uint32_t cost) {
    add_cost(cost);
    stack_.push_back(kConstant);
    constants_.resize(stack_.size());
    constants_.back() = bits;
    max_slot_ = std::max(max_slot_, natural(stack_.size()));
    last_result_pc_ = kNoFuel;
  }
  void materialize(size_t i) {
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
  void materialize_all() {
    for (size_t i = 0; i < stack_.size(); ++i) materialize(i);
  }
  void materialize_local(uint32_t local) {
    for (size_t i = 0; i < stack_.size(); ++i)
      if (stack_[i] == local) materialize(i);
  }

  void block_arity(const BlockType& bt, uint32_t& params, uint32_t& results) const {
    switch (bt.kind) {
      case BlockType::Kind::Empty: params = 0; results = 0; return;
      case BlockType::Kind::Value: params = 0; results = 1; return;
      case BlockType::Kind::TypeIndex:
        params = static_cast<uint32_t>(module_.types[bt.type_index].params.size());
        results = static_cast<uint32_t>(module_.types[bt.type_index].results.size());
        return;
    }
  }

  void patch(const BranchPatch& p, uint32_t target) {
    code_[p.word].br.rel = static_cast<int32_t>(target) - static_cast<int32_t>(p.op_pc);
  }

  // Sets up a branch word for label `depth`: resolved now for loops, patched at `end` otherwise.
  void branch_to(uint32_t depth, uint32_t word, uint32_t op_pc) {
    Ctrl& target = ctrl_[ctrl_.size() - 1 - depth];
    BranchPatch p{word, op_pc};
    if (target.kind == CtrlKind::Loop) patch(p, target.loop_pc);
    else target.patches.push_back(p);
  }

  void emit_branch(uint32_t depth, bool conditional, uint32_t cond_slot, uint32_t own_cost) {
    Ctrl& target = ctrl_[ctrl_.size() - 1 - depth];
    const uint32_t n = target.label_arity();
    const uint32_t dst = num_locals_ + target.height;
    const uint32_t src = natural(stack_.size() - n);
    const bool copy = n != 0 && dst != src;
    uint32_t pc;
    if (conditional && !copy) {
      pc = fuse_compare_branch(cond_slot, true);
      if (pc != kNoFuel) pc = fuse_step_into_branch(pc);
      if (pc != kNoFuel) pc = fuse_access_into_branch(pc);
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

  // `cmp a b; br_if` (or `if`) becomes one instruction when the comparison was the last one
  // emitted and only feeds the branch. Returns the fused instruction's pc, or kNoFuel.
  uint32_t fuse_compare_branch(uint32_t cond_slot, bool branch_if) {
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
    add_cost(1);
    OpMeta& m = meta_.back();
    m.cost += pending_;
    pending_ = 0;
    m.has_effect = true;
    m.cost_through_effect = m.cost;
    last_result_pc_ = kNoFuel;
    return pc;
  }

  // The add emitted right before the fused compare-and-branch at `branch_pc`, in the same run,
  // when the compare tests the sum, as either operand: a loop counter stepped and tested. The two
  // become one instruction; the add is the pure prefix of the branch. Returns the pc of the
  // instruction that now branches.
  uint32_t fuse_step_into_branch(uint32_t branch_pc) {
    if (meta_.size() < 2) return branch_pc;
    const OpMeta& add = meta_[meta_.size() - 2];
    if (add.fuel_pc != fuel_pc_ || add.fuel_pc == kNoFuel || add.pc + add.words != branch_pc) return branch_pc;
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
    const uint64_t bound = compare_imm ? code_[branch_pc + 2].u64 : swapped ? branch.br.x : branch.br.y;
    if ((add_imm && !fits_in_32(addend, wide)) || (compare_imm && !fits_in_32(bound, wide))) return branch_pc;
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
  uint32_t fuse_access_into_branch(uint32_t branch_pc) {
    if (fuel_pc_ == kNoFuel || meta_.empty() || meta_.back().pc != branch_pc) return branch_pc;
    const std::span<const Word> code(code_);
    const auto words_of = [&](size_t back) {
      const OpMeta& m = meta_[meta_.size() - 1 - back];
      return code.subspan(m.pc, m.words);
    };
    if (run_tail_is_contiguous(2)) {
      if (auto fused = loaded_branch(words_of(1), words_of(0))) return count_into_branch(merge_run_tail(2, *fused));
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
  uint32_t count_into_branch(uint32_t branch_pc) {
    if (!run_tail_is_contiguous(2)) return branch_pc;
    const OpMeta add = meta_[meta_.size() - 2];
    const OpMeta fused = meta_.back();
    std::vector<Word> words(code_.begin() + fused.pc, code_.end());
    if (!count_into_loaded_branch(words, std::span<const Word>(code_).subspan(add.pc, add.words))) return branch_pc;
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

  // Whether the last `n` instructions follow each other in the open run, the last one ending
  // the code.
  bool run_tail_is_contiguous(size_t n) const {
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
  uint32_t merge_run_tail(size_t n, const std::array<Word, N>& words) {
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
  uint32_t fuse_step_into_nonzero_branch(uint32_t cond_slot, uint32_t own_cost) {
    if (fuel_pc_ == kNoFuel || meta_.empty()) return kNoFuel;
    const OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size()) return kNoFuel;
    const IOp op = static_cast<IOp>(code_[m.pc].u64);
    if (op != IOp::i32_add && op != IOp::i32_add_imm) return kNoFuel;
    const Word operands = code_[m.pc + 1];
    if (operands.s.a != cond_slot) return kNoFuel;
    const uint64_t addend = op == IOp::i32_add_imm ? code_[m.pc + 2].u64 : operands.s.c;
    const uint32_t pc = m.pc;
    absorb_into_last(op == IOp::i32_add_imm ? IOp::i32_add_imm_br_if_nz : IOp::i32_add_br_if_nz, 2, own_cost);
    code_[pc + 1] = Word{};
    code_[pc + 1].br.x = operands.s.a;
    code_[pc + 1].br.y = operands.s.b;
    code_[pc + 2] = Word{};
    code_[pc + 2].w.lo = static_cast<uint32_t>(addend);
    return pc;
  }

  // `i64.extend_i32_u` of a comparison just emitted in the open run into the operand-stack top
  // needs no instruction: the slot holds 0 or 1 either way. Its cost joins the comparison's.
  bool widen_boolean_in_place(uint32_t cost) {
    if (fuel_pc_ == kNoFuel || meta_.empty() || stack_.empty() || last_result_pc_ == kNoFuel) return false;
    const size_t top = stack_.size() - 1;
    OpMeta& m = meta_.back();
    if (stack_[top] != natural(top) || last_result_slot_ != natural(top) || m.pc != last_result_pc_) return false;
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size()) return false;
    if (!yields_boolean(static_cast<IOp>(code_[m.pc].u64))) return false;
    add_cost(cost);
    m.cost += pending_;
    pending_ = 0;
    return true;
  }

  // A store of the temporary that the binary operation just emitted in the open run wrote takes
  // the operation in, as its pure prefix; the temporary is dead once the store pops it.
  bool store_result(IOp op, uint32_t cost, uint32_t offset) {
    if (fuel_pc_ == kNoFuel || meta_.empty() || stack_.size() < 2) return false;
    const size_t top = stack_.size() - 1;
    const OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size() || m.has_effect || m.words != 2) return false;
    auto fused = stored_result(op, static_cast<IOp>(code_[m.pc].u64));
    if (!fused || stack_[top] != natural(top) || code_[m.pc + 1].s.a != natural(top)) return false;
    if (stack_[top - 1] == kConstant) return false;  // would be put in its slot after the operation
    const Word operands = code_[m.pc + 1];
    const uint32_t pc = m.pc;
    stack_.pop_back();
    const uint32_t address = pop();
    absorb_into_last(*fused, 2, cost);
    code_[pc + 1] = Word{};
    code_[pc + 1].s.a = static_cast<uint16_t>(address);
    code_[pc + 1].s.b = operands.s.b;
    code_[pc + 1].s.c = operands.s.c;
    code_[pc + 2] = Word{};
    code_[pc + 2].w.lo = offset;
    return true;
  }

  // A pure binary operation whose second operand is the temporary that the `_imm` operation
  // just emitted in the open run wrote takes that operation in: the temporary's slot is dead
  // once popped, so the fused instruction does not write it. Both are pure, so the costs add up.
  bool fold_operand(IOp op, uint32_t cost) {
    if (fuel_pc_ == kNoFuel || meta_.empty() || stack_.size() < 2) return false;
    const size_t top = stack_.size() - 1;
    OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size() || m.has_effect) return false;
    auto fused = operand_fold(op, static_cast<IOp>(code_[m.pc].u64));
    if (!fused || stack_[top] != natural(top) || code_[m.pc + 1].s.a != natural(top)) return false;
    if (stack_[top - 1] == kConstant) return false;  // would be put in its slot after the operation
    const uint16_t inner_operand = code_[m.pc + 1].s.b;
    stack_.pop_back();
    const uint32_t first = pop();
    const uint32_t dst = push();
    add_cost(cost);
    m.cost += pending_;
    pending_ = 0;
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
  bool fold_loaded_operand(IOp op, uint32_t cost) {
    if (fuel_pc_ == kNoFuel || meta_.empty() || stack_.size() < 2) return false;
    const size_t top = stack_.size() - 1;
    OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size()) return false;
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
    add_cost(cost);
    m.cost += pending_;
    pending_ = 0;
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
  bool fold_tested_load(IOp op, uint32_t cost) {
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
    if (stack_[top] != temp || tested.s.a != temp || tested.s.b != temp || load_dst != temp) return false;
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
  bool fold_chain(IOp op, uint32_t cost) {
    if (fuel_pc_ == kNoFuel || meta_.empty() || stack_.size() < 2) return false;
    const size_t top = stack_.size() - 1;
    OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size() || m.has_effect) return false;
    const Word inner = code_[m.pc + 1];
    const bool second = stack_[top] == natural(top) && inner.s.a == natural(top);
    const bool first = !second && commutes(op) && stack_[top - 1] == natural(top - 1) && inner.s.a == natural(top - 1);
    const uint32_t other = stack_[second ? top - 1 : top];
    if (!(first || second) || other == kConstant) return false;  // a constant would be put in its slot after
    auto fused = chain_fold(op, static_cast<IOp>(code_[m.pc].u64), m.words);
    if (!fused) return false;
    stack_.resize(top - 1);
    const uint32_t dst = push();
    add_cost(cost);
    m.cost += pending_;
    pending_ = 0;
    code_[m.pc].u64 = static_cast<uint64_t>(*fused);
    code_[m.pc + 1].s = {static_cast<uint16_t>(dst), static_cast<uint16_t>(other), inner.s.b,
                         m.words == 2 ? inner.s.c : uint16_t{0}};
    note_result(m.pc, dst);
    return true;
  }

  // The `i32.add` just emitted, when its result is the operand-stack entry `position` and it is
  // part of the open straight-line run (so no branch can land between it and what follows).
  // Its pc, or kNoFuel.
  uint32_t address_add(size_t position) const {
    if (fuel_pc_ == kNoFuel || meta_.empty() || stack_[position] != natural(position)) return kNoFuel;
    const OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size()) return kNoFuel;
    const IOp op = static_cast<IOp>(code_[m.pc].u64);
    if (op != IOp::i32_add && op != IOp::i32_add_imm) return kNoFuel;
    if (code_[m.pc + 1].s.a != natural(position)) return kNoFuel;
    return m.pc;
  }

  // Turns the instruction just emitted into `op`, `words` operand words long, standing for
  // itself, the pending cost and the access of cost `own_cost`, whose trap comes last.
  void absorb_into_last(IOp op, uint32_t words, uint32_t own_cost) {
    OpMeta& m = meta_.back();
    add_cost(own_cost);
    m.cost += pending_;
    pending_ = 0;
    m.has_effect = true;
    m.cost_through_effect = m.cost;
    m.words = 1 + words;
    code_.resize(m.pc + 1 + words);
    code_[m.pc].u64 = static_cast<uint64_t>(op);
    last_result_pc_ = kNoFuel;
  }

  // The `i32.add` of a constant just emitted with its result redirected into the local that
  // the operand-stack top stands for (`local.tee`), within the open run. Its pc, or kNoFuel.
  uint32_t address_add_to_local(size_t position) const {
    const uint32_t local = stack_[position];
    if (fuel_pc_ == kNoFuel || meta_.empty() || local >= num_locals_) return kNoFuel;
    const OpMeta& m = meta_.back();
    if (m.fuel_pc != fuel_pc_ || m.pc + m.words != code_.size()) return kNoFuel;
    if (static_cast<IOp>(code_[m.pc].u64) != IOp::i32_add_imm || code_[m.pc + 1].s.a != local) return kNoFuel;
    return m.pc;
  }

  bool fuse_load(IOp op, uint32_t cost, uint32_t offset) {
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

  bool fuse_store(IOp op, uint32_t cost, uint32_t offset) {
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
  void hoist_local_copies(uint32_t local) {
    if (pending_ != 0 || meta_.empty() || meta_.back().pc != last_result_pc_) return;
    if (writes_a_local_too(static_cast<IOp>(code_[last_result_pc_].u64))) return;
    if (last_result_pc_ + last_result_words_ != code_.size()) return;
    if (std::find(stack_.begin(), stack_.end(), local) == stack_.end()) return;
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

  void set_local(uint32_t local, uint32_t value_slot) {
    still_zero_[local] = 0;
    if (last_result_pc_ != kNoFuel && last_result_slot_ == value_slot && value_slot == natural(stack_.size()))
      hoist_local_copies(local);
    materialize_local(local);
    if (last_result_pc_ != kNoFuel && last_result_slot_ == value_slot && value_slot == natural(stack_.size())) {
      // Redirect the producing instruction; the local.set is a pure suffix of it.
      code_[last_result_pc_ + 1].s.a = static_cast<uint16_t>(local);
      add_cost(1);
      meta_.back().cost += pending_;
      pending_ = 0;
      last_result_pc_ = kNoFuel;
      if (fuel_pc_ != kNoFuel && meta_.back().fuel_pc == fuel_pc_) chain_constant_steps(code_, op_pcs_, meta_, num_locals_);
      return;
    }
    emit_copy(local, value_slot, 1);
  }

  // A copy right after another copy of the same straight-line run joins it: compiled loops
  // shuffle their carried locals with runs of copies. Both are pure, so the pair's cost simply
  // adds up in the first one's record.
  void emit_copy(uint32_t dst, uint32_t src, uint32_t own_cost) {
    if (fuel_pc_ != kNoFuel && !meta_.empty()) {
      OpMeta& m = meta_.back();
      if (m.fuel_pc == fuel_pc_ && m.pc + m.words == code_.size() &&
          static_cast<IOp>(code_[m.pc].u64) == IOp::copy) {
        add_cost(own_cost);
        m.cost += pending_;
        pending_ = 0;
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
  uint32_t emit_simple(IOp op, uint32_t cost, bool effect, uint32_t operands, bool result,
                       std::optional<uint32_t> imm = std::nullopt, uint32_t extra = 0) {
    uint32_t slots[4] = {};
    uint32_t n = 0;
    uint32_t popped[3] = {};
    for (uint32_t i = operands; i > 0; --i) popped[i - 1] = pop();
    const uint32_t dst = result ? push() : 0;
    if (result) slots[n++] = dst;
    for (uint32_t i = 0; i < operands; ++i) slots[n++] = popped[i];
    const uint32_t pc = emit_op(op, 1 + extra, cost, effect);
    code_[pc + 1].s = {static_cast<uint16_t>(slots[0]), static_cast<uint16_t>(slots[1]),
                       static_cast<uint16_t>(slots[2]), static_cast<uint16_t>(slots[3])};
    if (imm) code_[pc + 1].si.imm = *imm;
    if (result) note_result(pc, dst);
    return pc;
  }

  // Returns the `n` results that sit from slot `src` on.
  void emit_ret(uint32_t src, uint32_t n, uint32_t cost) {
    const uint32_t pc = emit_op(n == 1 ? IOp::ret_one : IOp::ret, 1, cost, true);
    code_[pc + 1].s.a = static_cast<uint16_t>(src);
    code_[pc + 1].s.b = static_cast<uint16_t>(n);
  }

  Result<void> translate(const Instruction& ins);
  Result<void> translate_end();
  Result<void> translate_else();

  const Module& module_;
  const Function& function_;
  const FuncType& type_;
  uint32_t num_locals_ = 0;
  std::vector<Word>& code_;
  std::vector<uint32_t>& op_pcs_;  // start of every instruction emitted
  std::vector<OpMeta>& meta_;
  std::vector<uint32_t>& stack_;
  std::vector<Ctrl>& ctrl_;
  uint32_t max_slot_ = 0;
  uint32_t fuel_pc_ = kNoFuel;
  uint32_t run_cost_ = 0;
  uint32_t pending_ = 0;
  uint32_t last_result_pc_ = kNoFuel;
  uint32_t last_result_slot_ = 0;
  uint32_t last_result_words_ = 0;
  std::vector<uint64_t>& constants_;  // bits of the kConstant entries of stack_, by position
  std::vector<uint32_t>& direct_calls_;
  // Locals beyond the parameters that still hold the zero every call starts them with on every
  // path to the instruction being translated: none of them was written yet. Cleared while a loop
  // is open, whose back edge may bring a later write round.
  std::vector<uint8_t> still_zero_;
  uint32_t open_loops_ = 0;
  uint32_t skip_depth_ = 0;  // nesting inside unreachable code being skipped
};

Result<void> Translator::translate_else() {
  Ctrl& c = ctrl_.back();
  if (!c.dead) {
    materialize_all();
    const uint32_t pc = emit_op(IOp::br, 1, 0, true);
    c.patches.push_back({pc + 1, pc});
  }
  end_run();
  if (c.has_if_patch) {
    patch(c.if_patch, static_cast<uint32_t>(code_.size()));
    c.has_if_patch = false;
  }
  c.dead = false;
  stack_.resize(c.height);
  for (uint32_t i = 0; i < c.params; ++i) push();
  return {};
}

Result<void> Translator::translate_end() {
  Ctrl& c = ctrl_.back();
  if (!c.dead) materialize_all();
  end_run();
  const uint32_t here = static_cast<uint32_t>(code_.size());
  for (const BranchPatch& p : c.patches) patch(p, here);
  if (c.has_if_patch) patch(c.if_patch, here);
  const uint32_t height = c.height;
  const uint32_t results = c.results;
  const bool is_function = c.kind == CtrlKind::Function;
  const CtrlKind kind = c.kind;
  ctrl_.pop_back();
  stack_.resize(height);
  for (uint32_t i = 0; i < results; ++i) push();
  if (is_function) emit_ret(natural(0), results, 0);
  if (kind == CtrlKind::Loop) --open_loops_;
  return {};
}

Result<void> Translator::translate(const Instruction& ins) {
  const IOp op = to_iop(ins);
  const uint32_t cost = instruction_fuel(ins.opcode == kPrefixFC ? 0xFC : ins.opcode);

  // Numeric instructions with a fixed signature.
  if (ins.signature != Signature::Special && ins.immediate == Immediate::None) {
    const int params = signature_params(ins.signature);
    if (params == 1) {
      if (op == IOp::i64_extend_i32_u && widen_boolean_in_place(cost)) return {};
      emit_simple(op, cost, can_trap_numeric(op), 1, true);
      return {};
    }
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
      if (pair_with_first_operand(code_, op_pcs_, meta_, natural(stack_.size() - 1))) {
        extend_paired_run(code_, op_pcs_, meta_, num_locals_);
        note_result(meta_.back().pc, natural(stack_.size() - 1));
      }
      return {};
    }
    if (fold_loaded_operand(op, cost) || fold_tested_load(op, cost) || fold_chain(op, cost)) return {};
    emit_simple(op, cost, can_trap_numeric(op), 2, true);
    return {};
  }
  if (ins.immediate == Immediate::MemArg) {
    // Loads: si.a = dst, si.b = address; stores: si.a = address, si.b = value.
    const bool load = signature_params(ins.signature) == 1;
    if (load ? fuse_load(op, cost, ins.offset) : fuse_store(op, cost, ins.offset) || store_result(op, cost, ins.offset))
      return {};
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
        materialize_all();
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
        materialize_all();
        if (op == IOp::loop) {
          end_run();
          c.kind = CtrlKind::Loop;
          c.loop_pc = static_cast<uint32_t>(code_.size());
          ++open_loops_;
        } else {
          c.kind = CtrlKind::Block;
        }
      }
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
      if (!(last_result_pc_ != kNoFuel && last_result_slot_ == cond)) materialize_all();
      else {
        bool all_natural = true;
        for (size_t i = 0; i < stack_.size(); ++i) all_natural = all_natural && stack_[i] == natural(i);
        if (!all_natural) materialize_all();
      }
      emit_branch(ins.index, true, cond, cost);
      end_run();
      return {};
    }
    case IOp::br_table: {
      const uint32_t index = pop();
      materialize_all();
      const uint32_t count = static_cast<uint32_t>(ins.labels.size());
      const uint32_t n = ctrl_[ctrl_.size() - 1 - ins.index].label_arity();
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
        if (ins.index < imported) {
          uint32_t seen = 0;
          type_index = 0;
          for (const Import& im : module_.imports) {
            if (im.kind != ExternKind::Func) continue;
            if (seen++ == ins.index) { type_index = im.func_type; break; }
          }
        } else {
          type_index = module_.functions[ins.index - imported].type_index;
        }
      }
      const FuncType& ft = module_.types[type_index];
      materialize_all();
      const uint32_t base = natural(stack_.size() - ft.params.size());
      // The element index may sit just above the arguments, inside the callee's future frame;
      // the interpreter reads it before the frame is set up.
      for (size_t i = 0; i < ft.params.size(); ++i) pop();
      uint32_t pc;
      const uint64_t callee_slots =
          op == IOp::call && ins.index >= imported ? accounted_slots(module_, module_.functions[ins.index - imported]) : 0;
      if (op == IOp::call && ins.index >= imported && direct_call_fits(callee_slots)) {
        // The callee's record is set when the whole module is translated; until then the word
        // holds its defined-function index.
        const Function& callee = module_.functions[ins.index - imported];
        pc = emit_op(IOp::call_direct, 3, cost, true);
        code_[pc + 1].w.lo = static_cast<uint32_t>(frame_bytes_of(callee_slots));
        code_[pc + 1].s.c = static_cast<uint16_t>(base);
        code_[pc + 1].s.d = static_cast<uint16_t>(callee.locals.size());
        code_[pc + 2].u64 = ins.index - imported;
        code_[pc + 3].s.c = static_cast<uint16_t>(ft.params.size());
        direct_calls_.push_back(pc + 2);
      } else if (op == IOp::call) {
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
      for (size_t i = 0; i < ft.results.size(); ++i) push();
      // Make sure the callee's arguments fit the frame's own slot range too.
      max_slot_ = std::max<uint32_t>(max_slot_, base + static_cast<uint32_t>(ft.params.size()));
      end_run();
      return {};
    }
    case IOp::drop: stack_.pop_back(); return {};
    case IOp::select:
    case IOp::select_t: emit_simple(IOp::select, cost, false, 3, true); return {};
    case IOp::local_get: {
      add_cost(cost);
      stack_.push_back(ins.index);
      max_slot_ = std::max(max_slot_, natural(stack_.size()));
      last_result_pc_ = kNoFuel;
      return {};
    }
    case IOp::local_set: {
      // Compiled code often starts by zeroing its locals, which every call has just done.
      if (ins.index < num_locals_ && still_zero_[ins.index] && open_loops_ == 0 && stack_.back() == kConstant &&
          constants_[stack_.size() - 1] == 0) {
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
      stack_.push_back(ins.index);
      max_slot_ = std::max(max_slot_, natural(stack_.size()));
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

Result<CompiledFunction> Translator::run() {
  CompiledFunction out;
  out.type_index = function_.type_index;
  out.num_params = static_cast<uint32_t>(type_.params.size());
  out.num_locals = out.num_params + static_cast<uint32_t>(function_.locals.size());
  out.num_results = static_cast<uint32_t>(type_.results.size());
  num_locals_ = out.num_locals;
  const uint64_t accounted = accounted_slots(module_, function_);
  out.frame_bytes = frame_bytes_of(accounted);

  // A frame this large can never be entered within the stack budget; every call traps before
  // the body would run, so the body is not translated.
  if (out.frame_bytes > kMaxStackBytes || accounted >= 0xFFFF) {
    emit(IOp::stack_exhausted, 0);
    code_[0].handler = interpreter_handlers()[static_cast<size_t>(IOp::stack_exhausted)];
    out.num_slots = static_cast<uint32_t>(std::min<uint64_t>(accounted, UINT32_MAX));
    return out;
  }

  Ctrl fn;
  fn.kind = CtrlKind::Function;
  fn.results = out.num_results;
  ctrl_.push_back(fn);
  max_slot_ = num_locals_;
  still_zero_.assign(num_locals_, 0);
  std::fill(still_zero_.begin() + out.num_params, still_zero_.end(), uint8_t{1});

  BinaryReader reader(function_.body);
  Instruction ins;
  while (!ctrl_.empty()) {
    if (auto r = read_instruction(reader, ins); !r) return std::unexpected(r.error());
    if (ctrl_.back().dead) {
      // Unreachable code: only its structure matters.
      const bool opens = ins.is(Op::block) || ins.is(Op::loop) || ins.is(Op::if_);
      if (opens) { ++skip_depth_; continue; }
      if (skip_depth_ > 0) {
        if (ins.is(Op::end)) --skip_depth_;
        continue;
      }
      if (!ins.is(Op::end) && !ins.is(Op::else_)) continue;
    }
    if (auto r = translate(ins); !r) return r.error().message.empty() ? fail("translation failed") : std::unexpected(r.error());
  }
  if (max_slot_ >= 0xFFFF) return fail("function frame too large");

  // A plain branch to a return is that return.
  for (uint32_t pc : op_pcs_) {
    if (code_[pc].u64 != static_cast<uint64_t>(IOp::br)) continue;
    const uint32_t target = static_cast<uint32_t>(static_cast<int32_t>(pc) + code_[pc + 1].br.rel);
    if (code_[target].u64 != static_cast<uint64_t>(IOp::ret) &&
        code_[target].u64 != static_cast<uint64_t>(IOp::ret_one))
      continue;
    code_[pc] = code_[target];
    code_[pc + 1] = code_[target + 1];
  }

  // A copy or constant that falls into the next run's `fuel` charges that run as it goes on.
  for (uint32_t pc : op_pcs_) {
    const IOp op = static_cast<IOp>(code_[pc].u64);
    const uint32_t next = pc + (op == IOp::constant ? 3 : 2);
    if (next >= code_.size() || code_[next].u64 != static_cast<uint64_t>(IOp::fuel)) continue;
    if (op == IOp::copy) code_[pc].u64 = static_cast<uint64_t>(IOp::copy_enter);
    else if (op == IOp::copy2) code_[pc].u64 = static_cast<uint64_t>(IOp::copy2_enter);
    else if (op == IOp::constant) code_[pc].u64 = static_cast<uint64_t>(IOp::constant_enter);
  }

  // Resolve handler numbers to addresses.
  const void* const* handlers = interpreter_handlers();
  for (uint32_t pc : op_pcs_) code_[pc].handler = handlers[code_[pc].u64];

  out.num_slots = std::max<uint32_t>(max_slot_, static_cast<uint32_t>(accounted));
  return out;
}

}  // namespace

struct ModuleTranslator::Scratch {
  TranslatorBuffers buffers;
};

ModuleTranslator::ModuleTranslator() : scratch_(std::make_unique<Scratch>()) {}
ModuleTranslator::~ModuleTranslator() = default;

Result<void> ModuleTranslator::translate(const Module& module, uint32_t index, CompiledModule& out) {
  const Function& f = module.functions[index];
  TranslatorBuffers& buffers = scratch_->buffers;
  Translator t(module, f, module.types[f.type_index], buffers);
  auto function = t.run();
  if (!function) return std::unexpected(function.error());
  for (uint32_t word : buffers.direct_calls) direct_calls_.push_back(out.code_words.size() + word);
  extents_.push_back(Extent{out.code_words.size(), buffers.code.size(), out.op_meta.size(),
                            buffers.meta.size()});
  out.code_words.insert(out.code_words.end(), buffers.code.begin(), buffers.code.end());
  out.op_meta.insert(out.op_meta.end(), buffers.meta.begin(), buffers.meta.end());
  out.functions.push_back(*function);
  return {};
}

void ModuleTranslator::finish(CompiledModule& out) const {
  for (size_t i = 0; i < out.functions.size(); ++i) {
    const Extent& e = extents_[i];
    out.functions[i].code = std::span<const Word>(out.code_words).subspan(e.code_offset, e.code_size);
    out.functions[i].meta = std::span<const OpMeta>(out.op_meta).subspan(e.meta_offset, e.meta_size);
  }
  // The records and the code stay where they are from here on, so calls can point at them.
  const void* const fuel = interpreter_handlers()[static_cast<size_t>(IOp::fuel)];
  for (size_t word : direct_calls_) {
    const CompiledFunction& callee = out.functions[out.code_words[word].u64];
    out.code_words[word].ptr = &callee;
    // The callee's first run is paid at the call when its cost is affordable.
    Word& entry = out.code_words[word + 1];
    if (callee.code[0].handler == fuel && callee.code[1].u64 <= UINT32_MAX) {
      entry.w.lo = static_cast<uint32_t>(callee.code[1].u64);
      entry.s.d = 2;
    }
  }
}

}  // namespace orvane::wasm
