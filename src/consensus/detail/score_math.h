// The numeric conventions of the scores: integers enter as doubles, products come back as u64 by
// truncation with saturation, counters wrap. Every node must get the same bits, so nothing here
// may be contracted into fused operations (the tree builds with -ffp-contract=off).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane::consensus::detail {

inline double to_f64(std::uint64_t value) { return static_cast<double>(value); }

// Truncates toward zero; NaN and negative values give 0, values from 2^64 up give the maximum.
inline std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// min(good / proofs, 1), or 1.0 when there are no proofs.
inline double quality_ratio_of(std::uint64_t good_proofs, std::uint64_t proofs) {
  if (proofs == 0) return 1.0;
  return std::fmin(to_f64(good_proofs) / to_f64(proofs), 1.0);
}

// ((max(quality, 0) x points) x max(streak, 1)) x max(history, 1), multiplied in that order and
// truncated with saturation. fmax lets a NaN operand give way to the bound.
inline std::uint64_t weighted_score(double quality_ratio, std::uint64_t points,
                                    double streak_multiplier, double history_multiplier) {
  const double a = std::fmax(quality_ratio, 0.0) * to_f64(points);
  const double b = a * std::fmax(streak_multiplier, 1.0);
  const double c = b * std::fmax(history_multiplier, 1.0);
  return saturating_u64(c);
}

}  // namespace orvane::consensus::detail
