// Repeated log lines of one kind, bounded: in each interval the first few of a kind are written,
// the rest only counted, and the count is written in one line when the kind is next logged after
// the interval (or when flushed). A peer that sends the same refused thing thousands of times a
// second costs a few lines a minute, and the operator still learns how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::network {

inline constexpr std::uint32_t kLoggedLinesPerInterval = 5;
inline constexpr std::chrono::seconds kLogLimitInterval{60};
// Kinds are the code's own names; past this many, new kinds share the limit of one.
inline constexpr std::size_t kMaxLimitedLogKinds = 256;

class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogLimiter(
      Clock clock = [] { return std::chrono::steady_clock::now(); },
      std::uint32_t per_interval = kLoggedLinesPerInterval,
      std::chrono::steady_clock::duration interval = kLogLimitInterval);

  struct Verdict {
    bool write = false;            // write this line
    std::uint64_t suppressed = 0;  // lines of the kind held back in the interval that ended
  };
  // Called for each line of `kind`; a non-zero `suppressed` is to be written first as a summary.
  Verdict admit(std::string_view kind);

  // The kinds whose interval has ended with lines held back, and their counts, reset.
  std::vector<std::pair<std::string, std::uint64_t>> flush();

  // Forgets every kind, as if no line had been logged (each test of the process starts afresh).
  void clear();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t written = 0;
    std::uint64_t suppressed = 0;
  };

  Clock clock_;
  const std::uint32_t per_interval_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

// The limiter of the lines that peers can make the node repeat, shared by the whole process.
LogLimiter& shared_log_limiter();

// The summary line of a kind: "(… N similar lines suppressed)".
std::string suppressed_summary(std::string_view kind, std::uint64_t count);

}  // namespace orvane::network
