#pragma once
// The WebAssembly text format: one module, with or without its `(module ...)` wrapper, parsed
// and encoded in the binary format. Only the language the engine runs is accepted; text that
// uses a switched-off proposal is refused with a message that names it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "wasm/error.h"

namespace orvane::wasm {

Result<std::vector<uint8_t>> wat_to_binary(std::string_view text);

}  // namespace orvane::wasm
