/*
 * Turns what a peer did wrong into points, and points into a timed ban. The caller cuts a
 * connection key down to its source address, adds the offence's points to that source and, when
 * add returns true, enters the source in the ban table with an end time. Each method of the ban
 * table takes its mutex; the score table has none, so it must stay with one thread.
 */
#include "network/misbehaviour.h"

#include <algorithm>

namespace orvane::network {

std::uint32_t misbehaviour_points(Misbehaviour what) {
  switch (what) {
    case Misbehaviour::RefusedBlock: return 50;
    case Misbehaviour::InvalidTransaction: return 10;
  }
  return 0;
}

std::string_view misbehaviour_text(Misbehaviour what) {
  switch (what) {
    case Misbehaviour::RefusedBlock: return "refused block";
    case Misbehaviour::InvalidTransaction: return "invalid transaction";
  }
  return "misbehaviour";
}

std::string source_of_peer(std::string_view peer) {
  if (peer.starts_with('[')) {
    const std::size_t close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
  }
  const std::size_t colon = peer.rfind(':');
  // More than one colon without brackets is a bare IPv6 address: "::1" comes back whole, while
  // "host:5000" is cut to "host".
  if (colon == std::string_view::npos || peer.find(':') != colon) return std::string(peer);
  return std::string(peer.substr(0, colon));
}

void SourceBans::ban(const std::string& source, Time until) {
  std::lock_guard lock(mutex_);
  // Renewing a ban needs no room, so a source already listed evicts nobody.
  if (!until_.contains(source) && until_.size() >= kMaxBannedSources) {
    // The ban that ends first makes room.
    until_.erase(std::min_element(until_.begin(), until_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }));
  }
  Time& entry = until_[source];
  // A later end already stored is kept. An entry past its end stays until it is evicted, and
  // banned ignores it.
  entry = std::max(entry, until);
}

bool SourceBans::banned(const std::string& source, Time now) const {
  std::lock_guard lock(mutex_);
  const auto found = until_.find(source);
  return found != until_.end() && now < found->second;
}

std::size_t SourceBans::size() const {
  std::lock_guard lock(mutex_);
  return until_.size();
}

bool MisbehaviourScores::add(const std::string& source, std::uint32_t points) {
  auto found = points_.find(source);
  if (found == points_.end()) {
    // A full table forgets the source that misbehaved least.
    if (points_.size() >= kMaxScoredSources) {
      points_.erase(
          std::min_element(points_.begin(), points_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    found = points_.emplace(source, 0).first;
  }
  // Summed in 64 bits so that large points cannot wrap, then capped: 95 + 10 is stored as 100.
  found->second =
      std::min<std::uint64_t>(std::uint64_t{found->second} + points, kMisbehaviourBanScore);
  if (found->second < kMisbehaviourBanScore) return false;
  points_.erase(found);
  return true;
}

std::uint32_t MisbehaviourScores::score(const std::string& source) const {
  const auto found = points_.find(source);
  return found == points_.end() ? 0 : found->second;
}

}  // namespace orvane::network
