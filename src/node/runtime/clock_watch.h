// What the blocks of other proposers say of the local clock. A block is stamped by its proposer's
// clock and gossiped at once, so its header time less the local time it arrived is how far that
// proposer's clock runs from ours (plus the gossip delay). When most recent proposers agree the
// local clock is off, the operator is warned, and a clock that runs ahead stops stamping blocks
// ahead of the time their verifiers keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/records/address.h"

namespace orvane::node {

// Past this many seconds between the local clock and the proposers', the clock counts as off.
inline constexpr std::uint64_t kClockOffsetWarnSeconds = 10;
// The fewest proposers (other than the node itself) whose recent blocks must agree. One is
// enough: in a small committee the one other member heard from may be all the node has, and
// what an offset does is bounded (a warning, and production stamping earlier, never later).
inline constexpr std::size_t kClockOffsetMinProposers = 1;
// A proposer's sample older than this, on the local clock, no longer counts.
inline constexpr std::uint64_t kClockSampleLifetimeSeconds = 600;
// Proposers remembered at once; past this many the oldest sample makes room.
inline constexpr std::size_t kClockSampleProposers = 64;
// The clock warning is repeated at most this often while the clock stays off.
inline constexpr std::uint64_t kClockWarnIntervalSeconds = 300;

class ClockWatch {
 public:
  // A block of `proposer` at `height` stamped `header_timestamp`, received at local `received_at`.
  // Each proposer counts with its highest recent block: a block at or below it changes nothing,
  // so a late relay of an old block does not pass for a slow clock.
  void note(const core::Address& proposer, std::uint64_t height, std::uint64_t header_timestamp,
            std::uint64_t received_at);
  // Whether a block of `proposer` at `height` would change its sample: asked before the
  // block's header is checked, so relayed copies cost nothing.
  bool would_note(const core::Address& proposer, std::uint64_t height, std::uint64_t now) const;

  // How many seconds the proposers' clocks run ahead of the local one (negative: behind), when
  // at least kClockOffsetMinProposers proposers have a recent sample and more than half of them
  // are off by more than kClockOffsetWarnSeconds on the same side: the middle offset, the one
  // nearer zero when there are two. 0 otherwise.
  std::int64_t offset(std::uint64_t now) const;

  // The warning line due at `now`: when the clock is off and no warning was given within
  // kClockWarnIntervalSeconds.
  std::optional<std::string> warning(std::uint64_t now);

 private:
  struct Sample {
    std::uint64_t height = 0;
    std::int64_t offset = 0;
    std::uint64_t received_at = 0;
  };
  std::size_t recent(std::uint64_t now) const;

  std::map<core::Address, Sample> samples_;
  std::optional<std::uint64_t> warned_at_;
};

}  // namespace orvane::node
