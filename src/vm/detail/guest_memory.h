// Moving bytes across a contract's linear memory. Pointers and lengths come from the guest as
// signed 32-bit values and are checked before anything is copied or allocated.
#pragma once

#include <cstdint>
#include <expected>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "vm/sandbox_error.h"
#include "wasm/engine.h"

namespace orvane::vm {

// Largest reads the host functions accept.
inline constexpr std::uint64_t kMaxKeyBytes = 1'024;
inline constexpr std::uint64_t kMaxValueBytes = 32'768;
inline constexpr std::uint64_t kMaxTopicBytes = 32;
inline constexpr std::uint64_t kMaxLogDataBytes = 16'384;
inline constexpr std::uint64_t kMaxReturnBytes = 65'536;
inline constexpr std::uint64_t kMaxCallInputBytes = 65'536;
inline constexpr std::uint64_t kMaxRevertMessageBytes = 16'384;

// Faults: "negative pointer or length", "blob too large: {len} > {max}", "memory read out of bounds".
std::expected<core::Bytes, SandboxError> read_guest_blob(const wasm::MemoryInstance& memory,
                                                         std::int32_t ptr, std::int32_t len,
                                                         std::uint64_t max);

// The number of bytes written. Faults: "negative pointer", "memory write out of bounds".
std::expected<std::int32_t, SandboxError> write_guest_blob(wasm::MemoryInstance& memory,
                                                           std::int32_t ptr, core::ByteSpan bytes);

// 42 raw bytes parsed as an address; fault "bad address: {}" with the address error's text.
std::expected<core::Address, SandboxError> read_guest_address(const wasm::MemoryInstance& memory,
                                                              std::int32_t ptr);

// 16 bytes, least significant first.
std::expected<core::Amount, SandboxError> read_guest_amount(const wasm::MemoryInstance& memory,
                                                            std::int32_t ptr);
core::Bytes amount_bytes(core::Amount amount);

}  // namespace orvane::vm
