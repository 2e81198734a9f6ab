/*
 * Keeps one sample per proposer, its header time less the local arrival time, and takes the middle
 * one as the local clock's error. note() stores what would_note() admits; offset() skips stale
 * samples without erasing them, and warning() turns its result into a rate-limited line. The
 * caller passes in the local time.
 */
#include "node/runtime/clock_watch.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace orvane::node {

namespace {

// a - b as a signed count of seconds, saturating: header times come from peers.
std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
  // Capping both branches at the int64 maximum keeps the negation from overflowing; 100 against
  // 107 gives -7.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b) return static_cast<std::int64_t>(std::min(a - b, kMax));
  return -static_cast<std::int64_t>(std::min(b - a, kMax));
}

bool is_recent(std::uint64_t received_at, std::uint64_t now) {
  // A sample stamped after `now`, as when the local clock was set back, counts as recent, and the
  // subtraction cannot wrap.
  return received_at >= now || now - received_at <= kClockSampleLifetimeSeconds;
}

}  // namespace

void ClockWatch::note(const core::Address& proposer, std::uint64_t height,
                      std::uint64_t header_timestamp, std::uint64_t received_at) {
  const Sample sample{height, signed_difference(header_timestamp, received_at), received_at};
  if (!would_note(proposer, height, received_at)) return;
  if (auto found = samples_.find(proposer); found != samples_.end()) {
    found->second = sample;
    return;
  }
  // Only a new proposer gets here, so replacing a sample evicts nobody.
  if (samples_.size() >= kClockSampleProposers) {
    samples_.erase(std::min_element(
        samples_.begin(), samples_.end(),
        [](const auto& a, const auto& b) { return a.second.received_at < b.second.received_at; }));
  }
  samples_.emplace(proposer, sample);
}

bool ClockWatch::would_note(const core::Address& proposer, std::uint64_t height,
                            std::uint64_t now) const {
  const auto found = samples_.find(proposer);
  // A stale sample gives way to any height, even a lower one.
  return found == samples_.end() || height > found->second.height ||
         !is_recent(found->second.received_at, now);
}

std::int64_t ClockWatch::offset(std::uint64_t now) const {
  std::vector<std::int64_t> offsets;
  offsets.reserve(samples_.size());
  for (const auto& [proposer, sample] : samples_) {
    if (is_recent(sample.received_at, now)) offsets.push_back(sample.offset);
  }
  if (offsets.size() < kClockOffsetMinProposers) return 0;
  std::sort(offsets.begin(), offsets.end());
  // An odd count makes both the same element. Sorted offsets 4, 12, 15, 20 give lower 12 and upper
  // 15; 12 exceeds 10, so three of four agree and 12 is returned.
  const std::int64_t lower = offsets[(offsets.size() - 1) / 2];
  const std::int64_t upper = offsets[offsets.size() / 2];
  constexpr auto kLimit = static_cast<std::int64_t>(kClockOffsetWarnSeconds);
  if (lower > kLimit) return lower;
  if (upper < -kLimit) return upper;
  return 0;
}

std::size_t ClockWatch::recent(std::uint64_t now) const {
  return static_cast<std::size_t>(
      std::count_if(samples_.begin(), samples_.end(),
                    [&](const auto& entry) { return is_recent(entry.second.received_at, now); }));
}

std::optional<std::string> ClockWatch::warning(std::uint64_t now) {
  const std::int64_t off = offset(now);
  if (off == 0) return std::nullopt;
  if (warned_at_ && now >= *warned_at_ && now - *warned_at_ < kClockWarnIntervalSeconds) {
    return std::nullopt;
  }
  // Set only when a line is returned, so suppressed calls do not prolong the silence.
  warned_at_ = now;
  const std::uint64_t seconds =
      off > 0 ? static_cast<std::uint64_t>(off) : 0 - static_cast<std::uint64_t>(off);
  return fmt::format(
      "Local clock is about {} s {} the clocks of {} recent block proposer(s): blocks may be "
      "refused for their time; check this machine's clock",
      seconds, off > 0 ? "behind" : "ahead of", recent(now));
}

}  // namespace orvane::node
