/*
 * Decides whether a refusal gets a log line: repeats are dropped first, then the minute's limit
 * applies, and what it holds back is reported with the next line admitted.
 */
#include "node/runtime/refusal_log.h"

namespace orvane::node {

std::optional<std::uint64_t> RefusalLog::admit(const core::Hash& hash, std::uint64_t now) {
  // Remembered before the limit is checked, so a held-back hash is not counted again on repeats.
  if (!told_.insert(hash).second) return std::nullopt;
  told_order_.push_back(hash);
  if (told_order_.size() > kRefusedBlocksRemembered) {
    told_.erase(told_order_.front());
    told_order_.pop_front();
  }
  const std::uint64_t minute = now / 60;
  if (minute != minute_) {
    minute_ = minute;
    lines_this_minute_ = 0;
  }
  if (lines_this_minute_ >= kRefusalLinesPerMinute) {
    ++held_back_;
    return std::nullopt;
  }
  ++lines_this_minute_;
  const std::uint64_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

}  // namespace orvane::node
