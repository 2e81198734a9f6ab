// How far a block's timestamp may run ahead of the clock of the node that checks it. Producers
// read it too: a block stamped past it is refused by every peer whose clock agrees with theirs.
#pragma once

#include <cstdint>

namespace orvane::core {

inline constexpr std::uint64_t kMaxFutureDriftSeconds = 30;
// A block is stamped at least one second and at most this many seconds after its parent; a
// producer holds its clock reading to that range.
inline constexpr std::uint64_t kMaxParentStepSeconds = 60;

// Whether a block stamped `timestamp` lies more than kMaxFutureDriftSeconds ahead of `now`.
// Written as a difference so a clock near the top of the range cannot wrap now + 30.
constexpr bool stamped_too_far_ahead(std::uint64_t timestamp, std::uint64_t now) {
  return timestamp > now && timestamp - now > kMaxFutureDriftSeconds;
}

}  // namespace orvane::core
