// The one time source of the chain rules: whole Unix seconds, injectable so tests can fix it.
#pragma once

#include <cstdint>
#include <functional>

namespace orvane::core {

// Whole seconds since 1970 from the system clock; 0 when the clock reads before 1970.
std::uint64_t system_unix_seconds();

// A source of the current time in whole Unix seconds. Rules that read the time take one of these;
// production passes system_clock(), tests pass a lambda returning a fixed value.
using Clock = std::function<std::uint64_t()>;

inline Clock system_clock() { return &system_unix_seconds; }

}  // namespace orvane::core
