/*
 * Turns a module file into raw bytes or into a decoded and validated Module. compile_module_file
 * converts .wat text to binary first and reads other files as they are; both paths then go through
 * the decoder and the validator, and the first error ends the chain and is returned.
 */
#include "conformance_support.h"

#include <fstream>
#include <iterator>

#include "wasm/decoder.h"
#include "wasm/text/wat.h"
#include "wasm/validator.h"

namespace orvane::wasm::conformance {

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Result<std::vector<uint8_t>> text_to_binary(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The view borrows `bytes`, which stays alive until the conversion has returned.
  return wat_to_binary(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<Module> compile_module_file(const std::filesystem::path& path) {
  Result<std::vector<uint8_t>> bytes =
      path.extension() == ".wat" ? text_to_binary(path) : read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto module = decode_module(*bytes);
  if (!module) return module;
  if (auto valid = validate_module(*module); !valid) return std::unexpected(valid.error());
  return module;
}

}  // namespace orvane::wasm::conformance
