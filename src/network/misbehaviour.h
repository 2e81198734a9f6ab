// What a peer's misbehaviour costs it. Each source address (whatever port it connects from)
// gathers points for blocks and transactions that fail their checks; past the threshold its
// connections are closed and it is refused for the ban period, so a stranger who keeps sending
// what the node must check and throw away pays with its place instead of our time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::network {

enum class Misbehaviour : std::uint8_t {
  // A block that fails the checks it must pass on its own (basic validity, size, leadership
  // proof, header signature): a producer runs the same checks before it sends a block.
  RefusedBlock,
  InvalidTransaction,  // a transaction that does not decode
};

// Points at which a source is cut and banned.
inline constexpr std::uint32_t kMisbehaviourBanScore = 100;
// How long a banned source is refused.
inline constexpr std::chrono::seconds kMisbehaviourBanPeriod = std::chrono::hours(1);
// Sources scored or banned at once; beyond, the oldest entries make room.
inline constexpr std::size_t kMaxScoredSources = 4096;
inline constexpr std::size_t kMaxBannedSources = 4096;

// A block refused on its own is never an honest mistake and costs the checker a signature check,
// so two of them cut; a transaction that does not decode may have been relayed in good faith, so
// it takes ten.
std::uint32_t misbehaviour_points(Misbehaviour what);
std::string_view misbehaviour_text(Misbehaviour what);

// The address part of a connection key: "1.2.3.4" of "1.2.3.4:5000", "::1" of "[::1]:5000"
// (the form the accept loop sees); a key without a port is its own address.
std::string source_of_peer(std::string_view peer);

// The banned sources and until when. Written by the main loop, read by the accept loop.
class SourceBans {
 public:
  using Time = std::chrono::steady_clock::time_point;

  void ban(const std::string& source, Time until);
  bool banned(const std::string& source, Time now) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Time> until_;
};

// The points of each source. Main loop only.
class MisbehaviourScores {
 public:
  // Adds the points; true when the source reached the ban score (its points are then cleared).
  bool add(const std::string& source, std::uint32_t points);
  std::uint32_t score(const std::string& source) const;

 private:
  std::map<std::string, std::uint32_t> points_;
};

}  // namespace orvane::network
