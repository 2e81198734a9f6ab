#pragma once
// The translation of one function body into internal code (code.h): the walk over its
// instructions that keeps the operand stack in slots and charges fuel per straight-line run
// (translator.cpp), and the fusions that rewrite the instructions just emitted into fewer ones
// (translator_fusions.cpp). ModuleTranslator (translator.h) is its only user.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "wasm/detail/code.h"
#include "wasm/detail/instruction_reader.h"
#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm {

class FunctionTranslator {
 public:
  static constexpr uint32_t kNoFuel = UINT32_MAX;
  static constexpr uint32_t kConstant =
      UINT32_MAX;  // operand-stack entry of a constant not yet in a slot

  struct BranchPatch {
    uint32_t word;   // the word holding br.rel
    uint32_t op_pc;  // the instruction the offset is relative to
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

  static constexpr uint32_t kNoEntry = UINT32_MAX;
  struct LocalEntry {
    uint32_t position;
    uint32_t next;  // the local's previous entry, or kNoEntry
  };

  // The buffers one function's translation works in, emptied for each function and kept with
  // their capacity for the next.
  struct Buffers {
    std::vector<Word> code;
    std::vector<uint32_t> op_pcs;
    std::vector<OpMeta> meta;
    std::vector<uint32_t> stack;
    std::vector<Ctrl> ctrl;
    std::vector<uint64_t> constants;
    std::vector<uint32_t> direct_calls;  // the CompiledFunction word of each call_direct
    // The positions at which entries standing for each local were pushed (some since popped or
    // placed): a list per local, newest first, linked through `local_entries` from
    // `latest_local_entry` (kNoEntry: none). Only the locals in `listed_locals` have a list, so
    // a function pays for the locals it reads, not for those it declares.
    std::vector<uint32_t> latest_local_entry;
    std::vector<LocalEntry> local_entries;
    std::vector<uint32_t> listed_locals;
    std::vector<uint32_t> positions;  // scratch of materialize_local

    void clear() {
      for (uint32_t local : listed_locals) latest_local_entry[local] = kNoEntry;
      listed_locals.clear();
      local_entries.clear();
      direct_calls.clear();
      code.clear();
      op_pcs.clear();
      meta.clear();
      stack.clear();
      ctrl.clear();
      constants.clear();
    }
  };

  FunctionTranslator(const Module& module, const Function& function, const FuncType& type,
                     Buffers& buffers)
      : module_(module),
        function_(function),
        type_(type),
        code_(buffers.code),
        op_pcs_(buffers.op_pcs),
        meta_(buffers.meta),
        stack_(buffers.stack),
        ctrl_(buffers.ctrl),
        constants_(buffers.constants),
        direct_calls_(buffers.direct_calls),
        latest_local_entry_(buffers.latest_local_entry),
        local_entries_(buffers.local_entries),
        listed_locals_(buffers.listed_locals),
        positions_(buffers.positions) {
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

  // Charges `cost` and whatever is pending to the instruction `m` stands for, which takes one
  // more WebAssembly instruction in.
  void charge_to(OpMeta& m, uint32_t cost) {
    add_cost(cost);
    m.cost += pending_;
    pending_ = 0;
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

  void end_run();

  // The instruction emitted last when it belongs to the open run and nothing has been emitted
  // after it: the only instruction a fusion may take in. Null otherwise.
  const OpMeta* open_run_tail() const {
    if (fuel_pc_ == kNoFuel || meta_.empty()) return nullptr;
    const OpMeta& m = meta_.back();
    return m.fuel_pc == fuel_pc_ && m.pc + m.words == code_.size() ? &m : nullptr;
  }
  OpMeta* open_run_tail() { return const_cast<OpMeta*>(std::as_const(*this).open_run_tail()); }

  // ---- operand stack ----
  uint32_t natural(size_t position) const { return num_locals_ + static_cast<uint32_t>(position); }
  uint32_t push() {
    const uint32_t slot = natural(stack_.size());
    stack_.push_back(slot);
    max_slot_ = std::max(max_slot_, slot + 1);
    return slot;
  }
  // Pushes `n` values in their natural slots.
  void push_naturals(uint32_t n) {
    if (n == 0) return;
    const size_t base = stack_.size();
    stack_.resize(base + n);
    for (size_t i = base; i < stack_.size(); ++i) stack_[i] = natural(i);
    max_slot_ = std::max(max_slot_, natural(stack_.size()));
    if (unplaced_from_ >= base) unplaced_from_ = stack_.size();
  }
  // Pushes an entry that stands for `local` until it is copied to its natural slot.
  void push_local(uint32_t local) {
    note_unplaced(stack_.size());
    uint32_t& latest = latest_local_entry_[local];
    if (latest == kNoEntry) listed_locals_.push_back(local);
    local_entries_.push_back(LocalEntry{static_cast<uint32_t>(stack_.size()), latest});
    latest = static_cast<uint32_t>(local_entries_.size() - 1);
    stack_.push_back(local);
    max_slot_ = std::max(max_slot_, natural(stack_.size()));
  }
  void note_unplaced(size_t position) { unplaced_from_ = std::min(unplaced_from_, position); }
  bool stands_for_local(uint32_t local) const;
  // Pops an operand, first putting a pending constant into its slot.
  uint32_t pop() {
    if (stack_.back() == kConstant) materialize(stack_.size() - 1);
    const uint32_t slot = stack_.back();
    stack_.pop_back();
    return slot;
  }
  void push_constant(uint64_t bits, uint32_t cost);
  void materialize(size_t i);
  void materialize_all();
  void materialize_local(uint32_t local);

  // ---- locals ----
  void set_local(uint32_t local, uint32_t value_slot);
  void emit_copy(uint32_t dst, uint32_t src, uint32_t own_cost);

  // ---- control ----
  void block_arity(const BlockType& bt, uint32_t& params, uint32_t& results) const;
  void patch(const BranchPatch& p, uint32_t target);
  void branch_to(uint32_t depth, uint32_t word, uint32_t op_pc);
  void emit_branch(uint32_t depth, bool conditional, uint32_t cond_slot, uint32_t own_cost);
  void emit_ret(uint32_t src, uint32_t n, uint32_t cost);

  uint32_t emit_simple(IOp op, uint32_t cost, bool effect, uint32_t operands, bool result,
                       std::optional<uint32_t> imm = std::nullopt, uint32_t extra = 0);

  Result<void> translate(const Instruction& ins);
  Result<void> translate_end();
  Result<void> translate_else();

  // ---- fusions of the instructions just emitted (translator_fusions.cpp) ----
  uint32_t fuse_compare_branch(uint32_t cond_slot, bool branch_if);
  uint32_t fuse_step_into_branch(uint32_t branch_pc);
  uint32_t fuse_access_into_branch(uint32_t branch_pc);
  uint32_t count_into_branch(uint32_t branch_pc);
  uint32_t accumulate_into_branch(uint32_t branch_pc);
  uint32_t side_steps_into_branch(uint32_t branch_pc);
  uint32_t fuse_step_into_nonzero_branch(uint32_t cond_slot, uint32_t own_cost);
  bool run_tail_is_contiguous(size_t n) const;
  template <size_t N>
  uint32_t merge_run_tail(size_t n, const std::array<Word, N>& words);
  bool widen_boolean_in_place(uint32_t cost);
  bool store_result(IOp op, uint32_t cost, uint32_t offset);
  bool update_in_place(IOp op, uint32_t cost, uint32_t offset);
  bool fold_operand(IOp op, uint32_t cost);
  bool fold_loaded_operand(IOp op, uint32_t cost);
  bool fold_tested_load(IOp op, uint32_t cost);
  bool fold_chain(IOp op, uint32_t cost);
  uint32_t address_add(size_t position) const;
  uint32_t address_add_to_local(size_t position) const;
  void absorb_into_last(IOp op, uint32_t words, uint32_t own_cost);
  bool fuse_load(IOp op, uint32_t cost, uint32_t offset);
  bool fuse_store(IOp op, uint32_t cost, uint32_t offset);
  void hoist_local_copies(uint32_t local);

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
  // Every operand-stack entry below this position is in its natural slot: only constants and
  // locals are pushed elsewhere, and they lower it. Keeps the work of placing the stack before a
  // branch, block or call to the entries pushed since it was last placed.
  size_t unplaced_from_ = 0;
  // Where entries standing for each local were pushed (Buffers): what a write to the local
  // looks at instead of the whole stack.
  std::vector<uint32_t>& latest_local_entry_;
  std::vector<LocalEntry>& local_entries_;
  std::vector<uint32_t>& listed_locals_;
  std::vector<uint32_t>& positions_;
  uint32_t skip_depth_ = 0;  // nesting inside unreachable code being skipped
};

}  // namespace orvane::wasm
