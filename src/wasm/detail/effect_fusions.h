#pragma once
// The translator's fusions of a memory access with the branch right after it: which forms they
// take and how their operands are laid out (code.h: ORVANE_WASM_LOADED_BRANCHES).

#include <array>
#include <optional>
#include <span>

#include "wasm/detail/code.h"

namespace orvane::wasm {

// The instruction a load (plain, `_add_imm` or `_add_imm_set`) and the fused compare-and-branch
// right after it become, when the compare's first operand is the loaded value: its words, the
// first holding the IOp. `load` and `branch` are the two instructions with their operand words,
// the first word of each holding its IOp; the branch offset is left for the caller to patch.
std::optional<std::array<Word, 5>> loaded_branch(std::span<const Word> load,
                                                 std::span<const Word> branch);

// The instruction a plain load, the `i32_add_imm` stepping its address, a `copy` of the step
// (or nothing: `copy` empty) and the fused compare-and-branch testing the loaded value first
// become, laid out as `loaded_branch` does.
std::optional<std::array<Word, 6>> stepped_loaded_branch(std::span<const Word> load,
                                                         std::span<const Word> step,
                                                         std::span<const Word> copy,
                                                         std::span<const Word> branch);

// Puts the `i32_add_imm` right before a fused load-and-branch `fused` (its words) into its
// counter word, when it is one of those; false when not.
bool count_into_loaded_branch(std::span<Word> fused, std::span<const Word> add);

// The instruction a store of a constant (`<store>_add_imm_const`) and the stepped i32
// compare-and-branch right after it become, laid out as code.h tells (ORVANE_WASM_STORED_STEPS).
std::optional<std::array<Word, 6>> stored_step_branch(std::span<const Word> store,
                                                      std::span<const Word> branch);

// The instruction a binary operation becomes when its second operand is the `i32.eqz` just
// emitted of the value the load (plain or `_add_imm`) right before it put in a temporary.
std::optional<IOp> tested_loaded_operand(IOp outer, IOp load);

}  // namespace orvane::wasm
