/*
 * Decides for each log line, by its kind, whether it is written or only counted. admit opens a
 * window at a kind's first line and, once the interval has passed, reports what was held back and
 * starts anew; flush does the same for kinds that have gone quiet. One mutex guards the windows.
 */
#include "network/log_limiter.h"

#include <utility>

#include <fmt/format.h>

namespace orvane::network {

namespace {
constexpr std::string_view kOverflowKind = "other";
}  // namespace

LogLimiter::LogLimiter(Clock clock, std::uint32_t per_interval,
                       std::chrono::steady_clock::duration interval)
    : clock_(std::move(clock)), per_interval_(per_interval), interval_(interval) {}

LogLimiter::Verdict LogLimiter::admit(std::string_view kind) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = windows_.find(kind);
  if (found == windows_.end()) {
    // With 256 kinds stored, a new one falls under "other", so the map never exceeds 257 entries.
    const std::string_view key = windows_.size() < kMaxLimitedLogKinds ? kind : kOverflowKind;
    found = windows_.find(key);
    if (found == windows_.end()) found = windows_.emplace(std::string(key), Window{now}).first;
  }
  Window& window = found->second;
  Verdict verdict;
  // By default, 8 lines within a minute give 5 written and 3 counted; the next line after it is
  // written and reports 3.
  if (now - window.start >= interval_) {
    verdict.suppressed = std::exchange(window.suppressed, 0);
    window.start = now;
    window.written = 0;
  }
  if (window.written < per_interval_) {
    ++window.written;
    verdict.write = true;
  } else {
    ++window.suppressed;
  }
  return verdict;
}

std::vector<std::pair<std::string, std::uint64_t>> LogLimiter::flush() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [kind, window] : windows_) {
    // Windows still running keep their count for later.
    if (now - window.start < interval_ || window.suppressed == 0) continue;
    out.emplace_back(kind, std::exchange(window.suppressed, 0));
    window.start = now;
    window.written = 0;
  }
  return out;
}

void LogLimiter::clear() {
  std::lock_guard lock(mutex_);
  windows_.clear();
}

LogLimiter& shared_log_limiter() {
  static LogLimiter limiter;
  return limiter;
}

std::string suppressed_summary(std::string_view kind, std::uint64_t count) {
  return fmt::format("({}: {} similar line(s) suppressed)", kind, count);
}

}  // namespace orvane::network
