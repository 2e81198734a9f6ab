// The built-in addresses the per-transaction rules compare against, each built once: building
// one costs more than the rule that uses it.
#pragma once

#include "core/records/address.h"

namespace orvane::storage::detail {

inline const core::Address& treasury() {
  static const core::Address address = core::treasury_address();
  return address;
}
inline const core::Address& dividend_vault() {
  static const core::Address address = core::dividend_vault_address();
  return address;
}
inline const core::Address& team() {
  static const core::Address address = core::team_address();  // parsed from its text
  return address;
}
inline const core::Address& gas_burn() {
  static const core::Address address = core::gas_burn_address();
  return address;
}

}  // namespace orvane::storage::detail
