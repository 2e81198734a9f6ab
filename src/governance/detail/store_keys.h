// Store keys given as ASCII text, as the store takes them.
#pragma once

#include <string_view>

#include "core/base/bytes.h"

namespace orvane::governance::detail {

inline core::ByteSpan key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

}  // namespace orvane::governance::detail
