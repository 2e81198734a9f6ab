// The bytes of an ASCII key of the store's trees.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"

namespace orvane::node::detail {

inline core::ByteSpan key_bytes(std::string_view key) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

}  // namespace orvane::node::detail
