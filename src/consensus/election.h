// The pure pieces of leader election that producer and verifiers must compute identically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "consensus/records.h"
#include "core/base/bytes.h"
#include "core/crypto/hash.h"

namespace orvane::consensus {

// Heights per epoch of the election rules (not read from the configuration).
inline constexpr std::uint64_t kEpochLength = 12;
// Committees keep at most this many candidates.
inline constexpr std::size_t kMaxCommittee = 100;
// How far past its slot start a fallback block may be stamped.
inline constexpr std::uint64_t kFallbackWindowSeconds = 60;

// sha256("orvane-poz-epoch-vrf" || u64le(height / 12)): the VRF input of the height's epoch.
core::Hash epoch_vrf_input(std::uint64_t height);

// sha256("orvane-random-committee" || epoch_vrf_input(height) || u64le(height)).
core::Hash committee_seed(std::uint64_t height);

// The first 16 bytes of sha256(seed || address text), little-endian, times weight + 1;
// 2^128 - 1 when the product overflows.
core::u128 committee_score(const core::Hash& seed, const Participant& candidate);

// The index of the stake-weighted primary of a non-empty committee, or nothing when the
// weights sum to 0.
std::optional<std::size_t> primary_pick(std::span<const Participant> committee,
                                        const core::Hash& seed);

// The fallback offset of the member at `index`: 0 for the primary, then 1, 2, ... in committee
// order, wrapping around.
std::size_t fallback_offset(std::size_t members, std::size_t primary, std::size_t index);

// 3 x max(1, factor) seconds, or nothing when that does not fit in 64 bits.
std::optional<std::uint64_t> fallback_slot_seconds(std::uint64_t factor);

// Whether a block stamped `timestamp` after a tip stamped `last` falls in the slot of fallback
// offset `offset`: elapsed = timestamp - last (0 when not later) within [need, need + 60] for
// need = offset x slot. Both header timestamps, so the producer deciding to step in and every
// verifier judging its block reach the same verdict.
struct FallbackTiming {
  std::uint64_t elapsed = 0;
  std::uint64_t need = 0;  // 2^64 - 1 when offset x slot overflows
  bool holds = false;
};
FallbackTiming fallback_timing(std::size_t offset, std::uint64_t slot_factor, std::uint64_t last,
                               std::uint64_t timestamp);

}  // namespace orvane::consensus
