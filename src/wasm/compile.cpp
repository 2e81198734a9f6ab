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

// Borrowed from `compiled`, so the reference is good only while the handle that owns the module is
// kept.
const Module& module_of(const CompiledModule& compiled) { return compiled.module; }

// Sums capacities rather than sizes, because reserved but unused slots take memory too. Functions
// have no term for their bodies: compile() empties that list before it stores the module.
size_t compiled_size(const CompiledModule& compiled) {
  const Module& m = compiled.module;
  size_t bytes = sizeof(CompiledModule) + compiled.functions.capacity() * sizeof(CompiledFunction) +
                 compiled.code_words.capacity() * sizeof(Word) +
                 compiled.op_meta.capacity() * sizeof(OpMeta);
  for (const FuncType& t : m.types) bytes += sizeof t + t.params.capacity() + t.results.capacity();
  for (const Import& i : m.imports) bytes += sizeof i + i.module.capacity() + i.name.capacity();
  for (const Export& e : m.exports) bytes += sizeof e + e.name.capacity();
  for (const ElementSegment& e : m.elements)
    bytes += sizeof e + e.items.capacity() * sizeof(ConstExpr);
  for (const DataSegment& d : m.data) bytes += sizeof d + d.bytes.capacity();
  for (const CustomSection& c : m.custom_sections)
    bytes += sizeof c + c.name.capacity() + c.bytes.capacity();
  bytes += m.tables.capacity() * sizeof(TableType) + m.memories.capacity() * sizeof(MemoryType) +
           m.globals.capacity() * sizeof(Global);
  return bytes;
}

uint64_t instantiation_fuel(const CompiledModule& compiled) { return compiled.instantiation_fuel; }

namespace {

// Every count below is bounded by the module's size or by a 32-bit minimum, so the sum cannot
// wrap.
uint64_t price_instantiation(const Module& m, size_t functions) {
  uint64_t fuel = (functions + m.globals.size()) * kInstantiateItemFuel;
  // Widened before multiplying, so the product is computed in 64 bits whatever the type of the
  // price.
  for (const MemoryType& mt : m.memories) fuel += uint64_t{mt.limits.min} * kMemoryGrowPageFuel;
  for (const TableType& t : m.tables) fuel += uint64_t{t.limits.min} * kTableGrowElementFuel;
  uint64_t data_bytes = 0;
  // Only active segments are copied into memory at instantiation; passive ones add nothing here.
  // Element items below count in every mode.
  for (const DataSegment& d : m.data)
    if (d.mode == DataSegment::Mode::Active) data_bytes += d.bytes.size();
  uint64_t element_items = 0;
  for (const ElementSegment& e : m.elements) element_items += e.items.size();
  fuel += bulk_bytes_fuel(data_bytes) + bulk_elements_fuel(element_items);
  // Fuel up to the free allowance costs nothing. Comparing first keeps the unsigned subtraction
  // from wrapping.
  return fuel > kFreeInstantiationFuel ? fuel - kFreeInstantiationFuel : 0;
}

}  // namespace

Result<ModuleHandle> compile(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
  // The length test must come first, since memcmp reads four bytes. Input shorter than that, or
  // with another start, is taken as text.
  const bool binary = bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0;
  // Declared outside the branch because `bytes` may point into it until decoding is done.
  std::vector<uint8_t> converted;
  if (!binary) {
    auto b =
        wat_to_binary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!b) return std::unexpected(b.error());
    converted = std::move(*b);
    bytes = converted;
  }
  auto module = decode_module(bytes);
  if (!module) return std::unexpected(module.error());
  // Translation starts only once the whole module has passed validation.
  if (auto v = validate_module(*module); !v) return std::unexpected(v.error());
  auto compiled = std::make_shared<CompiledModule>();
  compiled->functions.reserve(module->functions.size());
  ModuleTranslator translator;
  for (uint32_t i = 0; i < module->functions.size(); ++i) {
    if (auto r = translator.translate(*module, i, *compiled); !r) return std::unexpected(r.error());
  }
  compiled->code_words.shrink_to_fit();
  compiled->op_meta.shrink_to_fit();
  translator.finish(*compiled);
  compiled->instantiation_fuel = price_instantiation(*module, module->functions.size());
  // Swapping with an empty vector releases the storage, which clear() would keep. It has to follow
  // the translation loop, which reads these functions, and the pricing, which takes their number.
  std::vector<Function>().swap(module->functions);
  compiled->module = std::move(*module);
  return ModuleHandle(std::move(compiled));
}

}  // namespace orvane::wasm
