// Amounts shown as floating-point coins in log lines and views (never in a rule).
#pragma once

#include "core/records/amount.h"

namespace orvane::governance::detail {

inline double as_coins(core::u128 amount) {
  return static_cast<double>(amount) / static_cast<double>(core::kBaseUnitsPerCoin);
}

}  // namespace orvane::governance::detail
