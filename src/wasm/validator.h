#pragma once
// The validator: type-checks a decoded module (index spaces, limits, constant expressions,
// segments, exports, start function and every function body) and records, per function, the
// highest operand-stack depth its body can reach.

#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm {

// Memories are counted in 64 KiB pages; 65,536 of them cover the 32-bit address space.
inline constexpr uint32_t kMaxMemoryPages = 65'536;

// A deterministic limit on the operand-stack depth of one function body, in values. A frame that
// deep could never be entered under the engine's 512 KiB stack at 8 bytes per slot, and the bound
// keeps the validator's memory proportional to it rather than to body size times type arity.
inline constexpr uint32_t kMaxOperandStackHeight = 65'536;

// Checks `module` and fills Function::max_stack_height of each defined function.
Result<void> validate_module(Module& module);

}  // namespace orvane::wasm
