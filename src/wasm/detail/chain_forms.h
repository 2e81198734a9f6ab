#pragma once
// Fusions that take a value straight from the operation computing it into the one using it, so
// a dependency chain through that value does not wait on a slot in between (code.h,
// ORVANE_WASM_PAIRED_FOLDS, ORVANE_WASM_NESTED_BINARY, ORVANE_WASM_SCALED_ADDS and
// ORVANE_WASM_CONSTANT_CHAINS).

#include <cstdint>
#include <optional>
#include <vector>

#include "wasm/detail/code.h"

namespace orvane::wasm {

// The instruction an operand fold (`<outer>_<second>_imm`) becomes when its first operand is the
// result of the `_imm` operation `first` right before it, if there is one.
std::optional<IOp> paired_fold(IOp fold, IOp first);

// Whether the paired fold `op` is an i64 operation, whose constants must survive 32 bits.
bool paired_fold_is_wide(IOp op);

// Operations whose operands can be swapped without changing any result.
bool commutes(IOp op);

// The instruction a binary operation `outer` becomes when one of its operands is the result of
// the pure instruction `inner` of `inner_words` words right before it, taken as the second
// operand (a nested operation or an operation by a constant, ORVANE_WASM_NESTED_BINARY,
// ORVANE_WASM_SCALED_ADDS, ORVANE_WASM_OPERAND_FOLDS), if there is one.
std::optional<IOp> chain_fold(IOp outer, IOp inner, uint32_t inner_words);

// When the last instruction of `code` is an operand fold whose first operand is `temporary`, a
// slot dead once the fold read it, and the instruction before it, in the same run, is the pure
// `_imm` operation that wrote it: turns the two into their paired fold, the costs added up (both
// are pure, so any stop point of the pair is one of the whole). Returns whether it did.
bool pair_with_first_operand(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                             std::vector<OpMeta>& meta, uint32_t temporary);

// When the last instruction of `code` is a paired fold whose first operand is the result of the
// paired fold (or run of them) of the same kind right before it, in the same run, and that
// result is a temporary (not one of the `locals`): makes the new one the last step of the run.
// Both are pure, so the costs add up. Returns whether it did.
bool extend_paired_run(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                       std::vector<OpMeta>& meta, uint32_t locals);

// When the last instruction of `code` is an i32 operation by a constant whose operand is a
// temporary (not one of the `locals`) that the operation by a constant right before it, in the
// same run, wrote: turns the two into their constant chain (ORVANE_WASM_CONSTANT_CHAINS), the
// costs added up (both are pure). The translator applies it once the result went into a local,
// where no access or branch fusion would have taken the last operation in. Returns whether it did.
bool chain_constant_steps(std::vector<Word>& code, std::vector<uint32_t>& op_pcs,
                          std::vector<OpMeta>& meta, uint32_t locals);

}  // namespace orvane::wasm
