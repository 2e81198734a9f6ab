#pragma once
// The binary decoder: turns module bytes into a Module, checking everything the binary format
// requires (section layout, encodings, counts, names) and refusing switched-off proposals.
// Type checking is the validator's work (validator.h); a decoded module is not yet valid.

#include <cstdint>
#include <span>

#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm {

// A deterministic implementation limit: a function may declare at most this many locals
// (parameters not counted), so a few bytes of input cannot demand a huge frame.
inline constexpr uint32_t kMaxFunctionLocals = 50'000;
// Locals are kept expanded (one entry each), and a function may declare its 50,000 in six bytes;
// this bound on the sum over all functions keeps the memory a module can demand in proportion.
inline constexpr uint32_t kMaxModuleLocals = 1'000'000;

// Deterministic limits on the parameters and on the results of one function type. Each call or
// block may move that many operands, so without them a module of a few kilobytes could make the
// validator do quadratic work and memory.
inline constexpr uint32_t kMaxFunctionParams = 1'000;
inline constexpr uint32_t kMaxFunctionResults = 1'000;

Result<Module> decode_module(std::span<const uint8_t> bytes);

}  // namespace orvane::wasm
