#include "vm/detail/guest_memory.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/try.h"
#include "core/codec/codec.h"

namespace orvane::vm {

namespace {

// The guest's bytes at [ptr, ptr + len), with the faults of read_guest_blob.
std::expected<core::ByteSpan, SandboxError> guest_bytes(const wasm::MemoryInstance& memory,
                                                        std::int32_t ptr, std::int32_t len,
                                                        std::uint64_t max) {
  if (ptr < 0 || len < 0) return std::unexpected(SandboxError::fault("negative pointer or length"));
  const auto length = static_cast<std::uint64_t>(len);
  if (length > max)
    return std::unexpected(
        SandboxError::fault(fmt::format("blob too large: {} > {}", length, max)));
  if (static_cast<std::uint64_t>(ptr) + length > memory.bytes.size())
    return std::unexpected(SandboxError::fault("memory read out of bounds"));
  return core::ByteSpan(memory.bytes.data() + ptr, static_cast<std::size_t>(length));
}

// Checking an address is two rounds of sha256, about as much work as the rest of a nested call,
// and contracts name the same few addresses again and again. Whether 42 bytes make a valid
// address depends on those bytes alone, so each thread remembers the last few it found valid.
class ValidAddresses {
 public:
  bool contains(core::ByteSpan bytes) const {
    for (std::size_t i = 0; i < count_; ++i)
      if (std::equal(bytes.begin(), bytes.end(), seen_[i].begin())) return true;
    return false;
  }
  void add(const core::Address& address) {
    seen_[next_] = address.bytes;
    next_ = (next_ + 1) % kKept;
    count_ = std::max(count_, next_ == 0 ? kKept : next_);
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::array<std::array<std::uint8_t, core::Address::kSize>, kKept> seen_{};
  std::size_t count_ = 0;  // entries of seen_ that hold an address
  std::size_t next_ = 0;   // the entry the next address replaces
};

}  // namespace

std::expected<core::Bytes, SandboxError> read_guest_blob(const wasm::MemoryInstance& memory,
                                                         std::int32_t ptr, std::int32_t len,
                                                         std::uint64_t max) {
  ORVANE_TRY_ASSIGN(bytes, guest_bytes(memory, ptr, len, max));
  return core::Bytes(bytes.begin(), bytes.end());
}

std::expected<std::int32_t, SandboxError> write_guest_blob(wasm::MemoryInstance& memory,
                                                           std::int32_t ptr, core::ByteSpan bytes) {
  if (ptr < 0) return std::unexpected(SandboxError::fault("negative pointer"));
  if (!memory.write(static_cast<std::uint64_t>(ptr), bytes))
    return std::unexpected(SandboxError::fault("memory write out of bounds"));
  return static_cast<std::int32_t>(bytes.size());
}

std::expected<core::Address, SandboxError> read_guest_address(const wasm::MemoryInstance& memory,
                                                              std::int32_t ptr) {
  ORVANE_TRY_ASSIGN(raw, guest_bytes(memory, ptr, static_cast<std::int32_t>(core::Address::kSize),
                                     core::Address::kSize));
  thread_local ValidAddresses valid;
  if (valid.contains(raw)) {
    core::Address known;
    std::copy(raw.begin(), raw.end(), known.bytes.begin());
    return known;
  }
  auto address = core::Address::from_slice(raw);
  if (!address)
    return std::unexpected(SandboxError::fault("bad address: " + address.error().to_string()));
  valid.add(*address);
  return *address;
}

std::expected<core::Amount, SandboxError> read_guest_amount(const wasm::MemoryInstance& memory,
                                                            std::int32_t ptr) {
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
