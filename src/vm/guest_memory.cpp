#include "vm/detail/guest_memory.h"

#include <fmt/format.h>

#include "core/codec/codec.h"

namespace orvane::vm {

std::expected<core::Bytes, SandboxError> read_guest_blob(const wasm::MemoryInstance& memory, std::int32_t ptr,
                                                         std::int32_t len, std::uint64_t max) {
  if (ptr < 0 || len < 0) return std::unexpected(SandboxError::fault("negative pointer or length"));
  const auto length = static_cast<std::uint64_t>(len);
  if (length > max) return std::unexpected(SandboxError::fault(fmt::format("blob too large: {} > {}", length, max)));
  if (static_cast<std::uint64_t>(ptr) + length > memory.bytes.size())
    return std::unexpected(SandboxError::fault("memory read out of bounds"));
  const auto begin = memory.bytes.begin() + ptr;
  return core::Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

std::expected<std::int32_t, SandboxError> write_guest_blob(wasm::MemoryInstance& memory, std::int32_t ptr,
                                                           core::ByteSpan bytes) {
  if (ptr < 0) return std::unexpected(SandboxError::fault("negative pointer"));
  if (!memory.write(static_cast<std::uint64_t>(ptr), bytes))
    return std::unexpected(SandboxError::fault("memory write out of bounds"));
  return static_cast<std::int32_t>(bytes.size());
}

std::expected<core::Address, SandboxError> read_guest_address(const wasm::MemoryInstance& memory, std::int32_t ptr) {
  auto raw = read_guest_blob(memory, ptr, static_cast<std::int32_t>(core::Address::kSize), core::Address::kSize);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto address = core::Address::from_slice(*raw);
  if (!address) return std::unexpected(SandboxError::fault("bad address: " + address.error().to_string()));
  return *address;
}

std::expected<core::Amount, SandboxError> read_guest_amount(const wasm::MemoryInstance& memory, std::int32_t ptr) {
  auto raw = read_guest_blob(memory, ptr, 16, 16);
  if (!raw) return std::unexpected(std::move(raw.error()));
  core::Reader reader(*raw);
  return core::Amount{*reader.u128()};  // 16 bytes are there
}

core::Bytes amount_bytes(core::Amount amount) {
  core::Bytes out;
  core::Writer(out).u128(amount.value);
  return out;
}

}  // namespace orvane::vm
