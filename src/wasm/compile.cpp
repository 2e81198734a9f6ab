// Compilation: bytes to an immutable, shareable CompiledModule.

#include <algorithm>
#include <cstring>

#include "wasm/detail/code.h"
#include "wasm/decoder.h"
#include "wasm/engine.h"
#include "wasm/detail/translator.h"
#include "wasm/text/wat.h"
#include "wasm/validator.h"

namespace orvane::wasm {

const Module& module_of(const CompiledModule& compiled) { return compiled.module; }

Result<ModuleHandle> compile(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
  const bool binary = bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0;
  std::vector<uint8_t> converted;
  if (!binary) {
    auto b = wat_to_binary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!b) return std::unexpected(b.error());
    converted = std::move(*b);
    bytes = converted;
  }
  auto module = decode_module(bytes);
  if (!module) return std::unexpected(module.error());
  if (auto v = validate_module(*module); !v) return std::unexpected(v.error());
  auto compiled = std::make_shared<CompiledModule>();
  compiled->functions.reserve(module->functions.size());
  for (uint32_t i = 0; i < module->functions.size(); ++i) {
    auto f = translate_function(*module, i);
    if (!f) return std::unexpected(f.error());
    compiled->functions.push_back(std::move(*f));
  }
  compiled->module = std::move(*module);
  return ModuleHandle(std::move(compiled));
}

}  // namespace orvane::wasm
