// The counted loops' exit tests as the loop models of the fused-loop tests write and evaluate
// them: the WebAssembly compare a loop branches back on, and what it gives for a counter and bound.
#pragma once

#include <cstdint>

namespace orvane::wasm::testing {

enum class Compare { ne, lt_u, lt_s };

inline const char* compare_text(Compare c) {
  switch (c) {
    case Compare::ne: return "i32.ne";
    case Compare::lt_u: return "i32.lt_u";
    case Compare::lt_s: return "i32.lt_s";
  }
  return "";
}

inline bool holds(Compare c, std::uint32_t counter, std::uint32_t bound) {
  switch (c) {
    case Compare::ne: return counter != bound;
    case Compare::lt_u: return counter < bound;
    case Compare::lt_s:
      return static_cast<std::int32_t>(counter) < static_cast<std::int32_t>(bound);
  }
  return false;
}

}  // namespace orvane::wasm::testing
