// Small values shared by the staking and governance tests, and a capture of the staking log.
#pragma once

#include <cstdint>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/crypto/hash.h"
#include "fixtures/log_capture.h"
#include "fixtures/values.h"
#include "governance/detail/log.h"

namespace orvane::governance::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

using fixtures::account;
using fixtures::filled_hash;

// Records what the staking logger writes while it lives, at every level.
class RuntimeLogCapture : public fixtures::LogCapture {
 public:
  RuntimeLogCapture() : fixtures::LogCapture({runtime_log()}) {}
};

}  // namespace orvane::governance::testing
