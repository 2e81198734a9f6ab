// The built-in addresses the per-transaction rules compare against, each built once: building
// one costs more than the rule that uses it.
#pragma once

#include "core/records/address.h"

namespace orvane::storage::detail {

inline const core::Address& treasury() {
  static const core::Address address = core::treasury_address();
  return address;
}

}  // namespace orvane::storage::detail
