// Small values shared by the staking tests.
#pragma once

#include <cstdint>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/crypto/hash.h"

namespace orvane::governance::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

inline core::Address account(std::uint8_t fill) {
  core::AddressPayload payload{};
  payload.fill(fill);
  return core::Address::account_from_payload(payload);
}

inline core::Hash filled_hash(std::uint8_t fill) {
  core::Hash h;
  h.bytes.fill(fill);
  return h;
}

}  // namespace orvane::governance::testing
