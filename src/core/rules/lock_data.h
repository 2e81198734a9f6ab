// Lock-data markers: the byte patterns in an output's lock_data that give it a special status.
// An output is recognised only by the exact length and bytes of its lock_data; a longer or shorter
// byte string that begins with a marker is no marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/bytes.h"

namespace orvane::core {

// Whole-value markers: the lock_data is exactly these bytes.
// A locked share of a block reward, released only by a reward unlock.
inline constexpr std::string_view ORVANE_LOCKED_REWARD = "ORVANE_LOCKED_REWARD";
// An output of the governance treasury.
inline constexpr std::string_view ORVANE_GOVERNANCE = "ORVANE_GOVERNANCE";

// Height-lock tags: the tag, then the unlock height as a u64, least significant byte first.
// Staked coins, locked while the chain height is below the unlock height.
inline constexpr std::string_view ORVANE_STAKE_LOCK = "ORVANE_STAKE_LOCK";
// Governance vote weight, locked while the chain height is below the unlock height.
inline constexpr std::string_view ORVANE_GOV_LOCK = "ORVANE_GOV_LOCK";

inline constexpr std::size_t kStakeLockSize = ORVANE_STAKE_LOCK.size() + 8;  // 25
inline constexpr std::size_t kGovLockSize = ORVANE_GOV_LOCK.size() + 8;      // 23

// True when `lock_data` is exactly `marker`, length and bytes (case-sensitive).
bool lock_data_is(ByteSpan lock_data, std::string_view marker);

Bytes make_stake_lock(std::uint64_t unlock_height);
bool is_stake_lock(ByteSpan lock_data);
std::optional<std::uint64_t> parse_stake_lock(ByteSpan lock_data);

Bytes make_gov_lock(std::uint64_t unlock_height);
bool is_gov_lock(ByteSpan lock_data);
std::optional<std::uint64_t> parse_gov_lock(ByteSpan lock_data);

}  // namespace orvane::core
