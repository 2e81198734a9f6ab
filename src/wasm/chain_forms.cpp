#include "wasm/detail/chain_forms.h"

#include <string_view>

#include "wasm/detail/instruction_forms.h"

namespace orvane::wasm {

namespace {

// The first of the last two instructions when both are pure three-word instructions of the open
// run, the second right after the first and ending the code: an operation by a constant and the
// one by a constant it feeds. Null otherwise.
OpMeta* constant_pair(const std::vector<Word>& code, std::vector<OpMeta>& meta) {
  if (meta.size() < 2) return nullptr;
  const OpMeta& second = meta.back();
  OpMeta& first = meta[meta.size() - 2];
  if (second.words != 3 || second.pc + second.words != code.size() || second.has_effect)
    return nullptr;
  if (first.fuel_pc != second.fuel_pc || first.has_effect || first.words != 3 ||
      first.pc + first.words != second.pc)
    return nullptr;
  return &first;
}

// Replaces that pair by one instruction `op` reading `operands`, its next word the two constants.
// Both are pure, so the costs add up.
void merge_constant_pair(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                         std::vector<OpMeta>& meta, IOp op, Word operands, uint64_t k1,
                         uint64_t k2) {
  OpMeta& first = meta[meta.size() - 2];
  first.cost += meta.back().cost;
  meta.pop_back();
  op_pcs.pop_back();
  code.resize(first.pc + 3);
  code[first.pc].u64 = static_cast<uint64_t>(op);
  code[first.pc + 1] = operands;
  code[first.pc + 2] = Word{};
  code[first.pc + 2].w.lo = static_cast<uint32_t>(k1);
  code[first.pc + 2].w.hi = static_cast<uint32_t>(k2);
}

}  // namespace

std::optional<IOp> paired_fold(IOp fold, IOp first) {
#define ORVANE_X(o, f, s) \
  if (fold == IOp::o##_##s##_imm && first == IOp::f##_imm) return IOp::o##_##f##_##s##_imm;
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

bool paired_fold_is_wide(IOp op) {
#define ORVANE_X(o, f, s) \
  if (op == IOp::o##_##f##_##s##_imm) return std::string_view(#o).starts_with("i64");
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_X)
#undef ORVANE_X
  return false;
}

bool commutes(IOp op) {
  switch (op) {
    case IOp::i32_add:
    case IOp::i32_mul:
    case IOp::i32_and:
    case IOp::i32_or:
    case IOp::i32_xor:
    case IOp::i64_add:
    case IOp::i64_mul:
    case IOp::i64_and:
    case IOp::i64_or:
    case IOp::i64_xor: return true;
    default: return false;
  }
}

std::optional<IOp> chain_fold(IOp outer, IOp inner, uint32_t inner_words) {
  if (inner_words == 2) {
#define ORVANE_X(o, i) \
  if (outer == IOp::o && inner == IOp::i) return IOp::o##_##i;
    ORVANE_WASM_NESTED_BINARY(ORVANE_X)
#undef ORVANE_X
    return std::nullopt;
  }
  if (inner_words != 3) return std::nullopt;
#define ORVANE_X(o, i) \
  if (outer == IOp::o && inner == IOp::i##_imm) return IOp::o##_##i##_imm;
  ORVANE_WASM_SCALED_ADDS(ORVANE_X)
#undef ORVANE_X
  return operand_fold(outer, inner);
}

bool pair_with_first_operand(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                             std::vector<OpMeta>& meta, uint32_t temporary) {
  const OpMeta* pair = constant_pair(code, meta);
  if (!pair) return false;
  const OpMeta& first = *pair;
  const OpMeta& fold = meta.back();
  const auto paired =
      paired_fold(static_cast<IOp>(code[fold.pc].u64), static_cast<IOp>(code[first.pc].u64));
  if (!paired) return false;
  const Word inner = code[first.pc + 1];
  const Word outer = code[fold.pc + 1];
  // The second operation read its operand after the first wrote the temporary; the pair reads
  // it before, which only differs when it is the temporary itself.
  if (inner.s.a != temporary || outer.s.b != temporary || outer.s.c == temporary) return false;
  const uint64_t k1 = code[first.pc + 2].u64;
  const uint64_t k2 = code[fold.pc + 2].u64;
  const bool wide = paired_fold_is_wide(*paired);
  if (!fits_in_32(k1, wide) || !fits_in_32(k2, wide)) return false;
  Word operands{};
  operands.s.a = outer.s.a;
  operands.s.b = inner.s.b;
  operands.s.c = outer.s.c;
  merge_constant_pair(code, op_pcs, meta, *paired, operands, k1, k2);
  return true;
}

bool extend_paired_run(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                       std::vector<OpMeta>& meta, uint32_t locals) {
  if (meta.size() < 2) return false;
  const OpMeta step = meta.back();
  OpMeta& run = meta[meta.size() - 2];
  if (step.words != 3 || step.pc + step.words != code.size() || step.has_effect) return false;
  if (run.fuel_pc != step.fuel_pc || run.has_effect || run.pc + run.words != step.pc) return false;
  const IOp op = static_cast<IOp>(code[step.pc].u64);
  const IOp before = static_cast<IOp>(code[run.pc].u64);
  std::optional<IOp> run_op;
#define ORVANE_X(o, f, s) \
  if (op == IOp::o##_##f##_##s##_imm) run_op = IOp::o##_##f##_##s##_imm_run;
  ORVANE_WASM_PAIRED_FOLDS(ORVANE_X)
#undef ORVANE_X
  if (!run_op || (before != op && before != *run_op)) return false;
  const Word last = code[run.pc + 1];
  const Word last_constants = code[run.pc + 2];
  const Word added = code[step.pc + 1];
  const Word added_constants = code[step.pc + 2];
  // A step that writes a local stays last: copies of that local's value may later be put right
  // before the instruction that ends with it, which must then come after the write.
  if (added.s.b != last.s.a || last.s.a < locals) return false;
  const uint32_t steps = before == op ? 1 : last.s.d;
  if (steps + 1 > UINT16_MAX) return false;
  code.resize(step.pc);
  Word moved = last;
  moved.s.d = 0;
  code.push_back(moved);
  code.push_back(last_constants);
  code[run.pc].u64 = static_cast<uint64_t>(*run_op);
  code[run.pc + 1] = added;
  code[run.pc + 1].s.d = static_cast<uint16_t>(steps + 1);
  code[run.pc + 2] = added_constants;
  run.cost += step.cost;
  run.words = 1 + 2 * (steps + 1);
  meta.pop_back();
  op_pcs.pop_back();
  return true;
}

bool chain_constant_steps(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                          std::vector<OpMeta>& meta, uint32_t locals) {
  const OpMeta* pair = constant_pair(code, meta);
  if (!pair) return false;
  const OpMeta& first = *pair;
  const OpMeta& second = meta.back();
  const IOp first_op = static_cast<IOp>(code[first.pc].u64);
  const IOp second_op = static_cast<IOp>(code[second.pc].u64);
  std::optional<IOp> chained;
#define ORVANE_X(f, s) \
  if (first_op == IOp::f##_imm && second_op == IOp::s##_imm) chained = IOp::f##_imm_##s##_imm;
  ORVANE_WASM_CONSTANT_CHAINS(ORVANE_X)
#undef ORVANE_X
  if (!chained) return false;
  const Word inner = code[first.pc + 1];
  const Word outer = code[second.pc + 1];
  // Only a temporary between the two may go unwritten: a local keeps its value for later reads.
  if (inner.s.a < locals || outer.s.b != inner.s.a) return false;
  const uint64_t k1 = code[first.pc + 2].u64;
  const uint64_t k2 = code[second.pc + 2].u64;
  Word operands{};
  operands.s.a = outer.s.a;
  operands.s.b = inner.s.b;
  merge_constant_pair(code, op_pcs, meta, *chained, operands, k1, k2);
  return true;
}

}  // namespace orvane::wasm
