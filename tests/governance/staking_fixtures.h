// Small values shared by the staking tests.
#pragma once

#include <cstdint>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/crypto/hash.h"
#include "fixtures/values.h"

namespace orvane::governance::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

using fixtures::account;
using fixtures::filled_hash;

}  // namespace orvane::governance::testing
