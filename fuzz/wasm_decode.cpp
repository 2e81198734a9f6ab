// Decodes and validates arbitrary bytes as a module. Neither step may crash, hang or allocate
// without bound, whatever the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wasm/decoder.h"
#include "wasm/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto module = orvane::wasm::decode_module(std::span<const uint8_t>(data, size));
  if (module) (void)orvane::wasm::validate_module(*module);
  return 0;
}
