#pragma once
// Loading and compiling the module files that a converted conformance script names. Shared by
// the runner and by the execution commands.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm::conformance {

// The bytes of a file, or an error naming it.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// The binary form of a text-format (.wat) module file.
Result<std::vector<uint8_t>> text_to_binary(const std::filesystem::path& path);

// Compiles a module file: decodes and validates a .wasm file, or parses a .wat file first.
Result<Module> compile_module_file(const std::filesystem::path& path);

}  // namespace orvane::wasm::conformance
