/*
 * Truncates the system clock to whole Unix seconds; a negative count becomes 0, since an unsigned
 * cast would make it huge.
 */
#include "core/base/clock.h"

#include <chrono>

namespace orvane::core {

std::uint64_t system_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace orvane::core
