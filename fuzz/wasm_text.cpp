// Parses arbitrary bytes as a module in the text format and, when that succeeds, decodes and
// validates the binary it produced. None of it may crash, hang or exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wasm/decoder.h"
#include "wasm/text/wat.h"
#include "wasm/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto binary =
      orvane::wasm::wat_to_binary(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!binary) return 0;
  auto module = orvane::wasm::decode_module(*binary);
  if (module) (void)orvane::wasm::validate_module(*module);
  return 0;
}
