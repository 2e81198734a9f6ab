// The activity points that one report of an app miner is worth.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/records/transaction_payloads.h"

namespace orvane::core {

// Points for one report of `count` actions of `kind`: a fixed amount for check-ins, daily tasks
// and votes, otherwise a rate per action up to the kind's cap. A product too large for 64 bits
// gives the cap, never a wrapped value.
u128 activity_points(ActivityKind kind, std::uint64_t count);

}  // namespace orvane::core
