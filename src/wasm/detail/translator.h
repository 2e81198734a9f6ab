#pragma once
// Turns one validated function body into the interpreter's internal code (code.h).

#include <cstdint>

#include "wasm/detail/code.h"
#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm {

// `index` counts defined functions only. The module must have passed validation.
Result<CompiledFunction> translate_function(const Module& module, uint32_t index);

}  // namespace orvane::wasm
