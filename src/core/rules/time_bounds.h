// How far a block's timestamp may run ahead of the clock of the node that checks it. Producers
// read it too: a block stamped past it is refused by every peer whose clock agrees with theirs.
#pragma once

#include <cstdint>

namespace orvane::core {

inline constexpr std::uint64_t kMaxFutureDriftSeconds = 30;

}  // namespace orvane::core
