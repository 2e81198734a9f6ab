// Byte strings and fixed-width integers shared by every record of the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::core {

using u128 = unsigned __int128;

// An owned byte string (record encodings, signatures, payload data).
using Bytes = std::vector<std::uint8_t>;
// A borrowed view of bytes; decoders read from one of these.
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace orvane::core
