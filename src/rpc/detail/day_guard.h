// The once-a-day guards of the app-miner methods: a map from a wallet or device key to the day
// it last submitted. A submission claims its key for its day; should the node then fail to queue
// the transaction, the claim is given back, so a refusal the client sees never uses up its day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rpc/rpc_state.h"

namespace orvane::rpc::detail {

using DayMap = TextMap<std::uint64_t>;

struct DayClaim {
  std::string key;
  std::uint64_t day = 0;
  std::optional<std::uint64_t> previous;  // the entry the claim replaced
};

// The claim of `key` for `day`, or none when the key already holds that day. Called under the
// map's lock: the test and the update are one step.
inline std::optional<DayClaim> claim_day(DayMap& days, std::string key, std::uint64_t day) {
  const auto found = days.find(key);
  if (found != days.end() && found->second == day) return std::nullopt;
  DayClaim claim{std::move(key), day, std::nullopt};
  if (found != days.end())
    claim.previous = std::exchange(found->second, day);
  else
    days.emplace(claim.key, day);
  return claim;
}

// Undoes a claim whose entry still holds its day (no other submission could have replaced it
// with the same day, so the entry is still this claim's).
inline void release_day(const Shared<DayMap>& days, const DayClaim& claim) {
  days->write([&](DayMap& map) {
    const auto found = map.find(claim.key);
    if (found == map.end() || found->second != claim.day) return;
    if (claim.previous)
      found->second = *claim.previous;
    else
      map.erase(found);
  });
}

}  // namespace orvane::rpc::detail
