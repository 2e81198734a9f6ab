// Saturating height arithmetic of the main loop: heights come from peers, so every sum and
// difference of them stays inside u64.
#pragma once

#include <cstdint>
#include <limits>

namespace orvane::node::detail {

constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint32_t inc_sat(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

}  // namespace orvane::node::detail
