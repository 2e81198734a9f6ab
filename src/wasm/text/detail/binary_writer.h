#pragma once
// Encodes a parsed text module in the binary format, with the shortest LEB128 for every number.

#include <cstdint>
#include <vector>

#include "wasm/text/detail/text_module.h"

namespace orvane::wasm::text {

std::vector<uint8_t> write_binary(const TextModule& module);

void write_u32(std::vector<uint8_t>& out, uint32_t value);
void write_s32(std::vector<uint8_t>& out, int32_t value);
void write_s64(std::vector<uint8_t>& out, int64_t value);

}  // namespace orvane::wasm::text
