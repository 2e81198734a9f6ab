// Settlement of proposals whose voting window has ended, and the JSON form of a vote tally.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "governance/governance_ledger.h"

namespace orvane::governance {

// A proposal passes only with at least this many base units of votes (3 coins) ...
inline constexpr core::u128 kSettlementMinimumVotes = core::u128{3} * 1'000'000'000'000'000'000ULL;
// ... and, from this height on, a turnout of at least 5 % of the circulating supply.
inline constexpr std::uint64_t kQuorumFromHeight = 210'000;
inline constexpr core::u128 kQuorumPercent = 5;

// Settles every Open proposal whose window ended before `height`: Passed when yes beats no with
// at least 3 coins of votes in all (and, from height 210,000, the quorum of
// `circulating_supply`), Rejected otherwise. Returns the ids settled, in ledger order.
std::vector<core::Hash> finalize_proposals(GovernanceLedger& ledger, std::uint64_t height,
                                           core::u128 circulating_supply);
// The same, reading the supply only when a quorum is to be weighed, and then once: the supply
// walks every unspent output, and most blocks settle nothing.
std::vector<core::Hash> finalize_proposals(GovernanceLedger& ledger, std::uint64_t height,
                                           const std::function<core::u128()>& circulating_supply);

// {"raw": decimal digits of the amount, "orvane": the amount in coins as a number}.
nlohmann::json format_amount_coins(core::u128 amount);

}  // namespace orvane::governance
