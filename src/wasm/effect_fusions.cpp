/*
 * Joins a short run of interpreter instructions into one by picking a fused opcode and repacking
 * the operand words into a fixed layout. Each builder first looks the opcode pair up in tables
 * generated by macros, then checks where needed that the operand slots connect, and returns
 * nullopt when the pair cannot be joined; the input words are only read. Loaded branches end in a
 * counter word that first adds zero to the loaded slot, and a later i32_add_imm can be folded into
 * it in place. For tested operands only the opcode is chosen here.
 */
#include "wasm/detail/effect_fusions.h"

#include "wasm/detail/instruction_forms.h"

namespace orvane::wasm {
namespace {

// The plain, `_add_imm` and `_add_imm_set` loads all map to the same fused opcode, so
// loaded_branch has to express the three in one operand layout.
std::optional<IOp> loaded_branch_op(IOp load, IOp branch) {
#define ORVANE_X(l, T, R, cmp)                                                      \
  if (load == IOp::l || load == IOp::l##_add_imm || load == IOp::l##_add_imm_set) { \
    if (branch == IOp::br_if_##cmp) return IOp::l##_br_if_##cmp;                    \
    if (branch == IOp::br_if_##cmp##_imm) return IOp::l##_br_if_##cmp##_imm;        \
  }
  ORVANE_WASM_LOADED_BRANCHES(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Only the plain load matches: the add forms have no stepped variant.
std::optional<IOp> stepped_loaded_branch_op(IOp load, IOp branch) {
#define ORVANE_X(l, T, R, cmp)                                                        \
  if (load == IOp::l && branch == IOp::br_if_##cmp) return IOp::l##_step_br_if_##cmp; \
  if (load == IOp::l && branch == IOp::br_if_##cmp##_imm) return IOp::l##_step_br_if_##cmp##_imm;
  ORVANE_WASM_LOADED_BRANCHES(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Four branch shapes match, since both the step and the compare may take a slot or a constant. The
// store must be the form with a constant value and an added address constant.
std::optional<IOp> stored_step_op(IOp store, IOp branch) {
#define ORVANE_X(st, T, cmp)                                                                    \
  if (store == IOp::st##_add_imm_const) {                                                       \
    if (branch == IOp::i32_add_br_if_##cmp) return IOp::st##_const_i32_add_br_if_##cmp;         \
    if (branch == IOp::i32_add_br_if_##cmp##_imm)                                               \
      return IOp::st##_const_i32_add_br_if_##cmp##_imm;                                         \
    if (branch == IOp::i32_add_imm_br_if_##cmp) return IOp::st##_const_i32_add_imm_br_if_##cmp; \
    if (branch == IOp::i32_add_imm_br_if_##cmp##_imm)                                           \
      return IOp::st##_const_i32_add_imm_br_if_##cmp##_imm;                                     \
  }
  ORVANE_WASM_STORED_STEPS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

}  // namespace

// For example, a plain load of slot 5 from the address in slot 2 at offset 8, then a branch
// comparing slot 5 with 10, gives word 2 = (2, 5, 8), word 3 = (0, 10) and word 4 = (5, 5): the
// zero addend makes the plain load a case of the add form.
std::optional<std::array<Word, 5>> loaded_branch(std::span<const Word> load,
                                                 std::span<const Word> branch) {
  const IOp load_op = static_cast<IOp>(load[0].u64);
  auto fused = loaded_branch_op(load_op, static_cast<IOp>(branch[0].u64));
  if (!fused) return std::nullopt;
  // Plain loads name their operands as si.a = dst, si.b = address with the offset in si.imm;
  // the add forms as s.a = dst, s.b = addend slot, s.c = the local kept (`_set`), then
  // w.lo = offset and w.hi = the constant addend.
  const bool plain = load.size() == 2;
  const uint16_t dst = plain ? load[1].si.a : load[1].s.a;
  // The loaded value must be the compare's first operand; a load that feeds only `y` is refused.
  if (branch[1].br.x != dst) return std::nullopt;
  std::array<Word, 5> out{};
  out[0].u64 = static_cast<uint64_t>(*fused);
  // A counter that does nothing yet: dst = dst + 0, until count_into_loaded_branch replaces it.
  out[4].s.a = dst;
  out[4].s.b = dst;
  out[1].br.x = dst;
  out[1].br.y = branch[1].br.y;
  if (plain) {
    out[2].si.a = load[1].si.b;
    out[2].si.b = dst;
    out[2].si.imm = load[1].si.imm;
  } else {
    out[2].si.a = load[1].s.b;
    // When no local keeps the address sum, the field names dst, the load's own result slot, so no
    // unrelated slot is named.
    out[2].si.b = writes_a_local_too(load_op) ? load[1].s.c : dst;
    out[2].si.imm = load[2].w.lo;
    out[3].w.lo = load[2].w.hi;
  }
  // A branch of three words carries a constant, whose low 32 bits share this word with the addend.
  // The two-word form compares slots and leaves this half zero.
  if (branch.size() == 3) out[3].w.hi = static_cast<uint32_t>(branch[2].u64);
  return out;
}

// `copy` may be empty. A load of slot 5 from slot 2, followed by slot 2 = slot 2 + 4, gives
// address = stepped = copied = 2 and a step of 4.
std::optional<std::array<Word, 6>> stepped_loaded_branch(std::span<const Word> load,
                                                         std::span<const Word> step,
                                                         std::span<const Word> copy,
                                                         std::span<const Word> branch) {
  auto fused =
      stepped_loaded_branch_op(static_cast<IOp>(load[0].u64), static_cast<IOp>(branch[0].u64));
  if (!fused || load.size() != 2 || static_cast<IOp>(step[0].u64) != IOp::i32_add_imm)
    return std::nullopt;
  if (!copy.empty() && static_cast<IOp>(copy[0].u64) != IOp::copy) return std::nullopt;
  const uint16_t dst = load[1].si.a;
  const uint16_t address = load[1].si.b;
  const uint16_t stepped = step[1].s.a;
  // Without a copy the copy's target is the stepped slot itself, so one layout serves both cases.
  const uint16_t copied = copy.empty() ? stepped : copy[1].s.a;
  if (step[1].s.b != address || (!copy.empty() && copy[1].s.b != stepped)) return std::nullopt;
  // The step and the compare must see the value the load wrote as the separate instructions do:
  // the step reads the address the load read, and nothing after the load overwrites its value.
  if (branch[1].br.x != dst || dst == address || dst == stepped || dst == copied)
    return std::nullopt;
  std::array<Word, 6> out{};
  out[0].u64 = static_cast<uint64_t>(*fused);
  out[5].s.a = dst;
  out[5].s.b = dst;
  out[1].br.x = dst;
  out[1].br.y = branch[1].br.y;
  out[2].si.a = address;
  out[2].si.b = stepped;
  out[2].si.imm = load[1].si.imm;
  out[3].w.lo = static_cast<uint32_t>(step[2].u64);
  if (branch.size() == 3) out[3].w.hi = static_cast<uint32_t>(branch[2].u64);
  out[4].s.a = copied;
  return out;
}

// The branch must have at least three words, as word 2 is copied whatever its form; its operands
// keep their places, so they need no decoding here.
std::optional<std::array<Word, 6>> stored_step_branch(std::span<const Word> store,
                                                      std::span<const Word> branch) {
  const IOp store_op = static_cast<IOp>(store[0].u64);
  auto fused = stored_step_op(store_op, static_cast<IOp>(branch[0].u64));
  if (!fused) return std::nullopt;
  // `<store>_add_imm_const`: si.a = addend slot, si.imm = offset; w.lo = addend; the value's bits.
  std::array<Word, 6> out{};
  out[0].u64 = static_cast<uint64_t>(*fused);
  out[1] = branch[1];
  out[2] = branch[2];
  out[3].si.a = store[1].si.a;
  out[3].si.imm = store[1].si.imm;
  out[4].w.lo = store[2].w.lo;
  out[5].u64 = store[3].u64;
  return out;
}

// The `_add_imm_set` load is not matched, so a load that also keeps its address in a local stays
// separate.
std::optional<IOp> tested_loaded_operand(IOp outer, IOp load) {
#define ORVANE_X(o, l, T, R)                                        \
  if (outer == IOp::o && load == IOp::l) return IOp::o##_##l##_eqz; \
  if (outer == IOp::o && load == IOp::l##_add_imm) return IOp::o##_##l##_eqz_add_imm;
  ORVANE_WASM_TESTED_LOADED_OPERANDS(ORVANE_X)
#undef ORVANE_X
  return std::nullopt;
}

// Returns false with `fused` untouched if the add or the opcode does not fit. A second successful
// call would replace the first count, not add to it.
bool count_into_loaded_branch(std::span<Word> fused, std::span<const Word> add) {
  if (static_cast<IOp>(add[0].u64) != IOp::i32_add_imm) return false;
  const IOp op = static_cast<IOp>(fused[0].u64);
  bool counts = false;
#define ORVANE_X(l, T, R, cmp)                                                         \
  counts = counts || op == IOp::l##_br_if_##cmp || op == IOp::l##_br_if_##cmp##_imm || \
           op == IOp::l##_step_br_if_##cmp || op == IOp::l##_step_br_if_##cmp##_imm;
  ORVANE_WASM_LOADED_BRANCHES(ORVANE_X)
#undef ORVANE_X
  if (!counts) return false;
  // The counter is the last word in both the five-word and the six-word layout. It is cleared
  // first so that nothing of the placeholder remains.
  Word& counter = fused.back();
  counter = Word{};
  counter.s.a = add[1].s.a;
  counter.s.b = add[1].s.b;
  counter.w.hi = static_cast<uint32_t>(add[2].u64);
  return true;
}

}  // namespace orvane::wasm
