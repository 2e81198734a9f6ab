// The process-wide logging set-up: the line format "[{time} {LEVEL} {target}] {message}", the
// filter, and the output (standard error, or the rotating log file mirrored to standard output).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace orvane::node {

// The target of the process entry, the start paths and the informational subcommands.
inline constexpr std::string_view kDaemonLogTarget = "rezevav";
std::shared_ptr<spdlog::logger> daemon_log();

inline constexpr std::uint64_t kDefaultLogRotateSize = 10'485'760;
inline constexpr std::uint32_t kDefaultLogRotateKeep = 3;

// The line of one record: local time "%Y-%m-%dT%H:%M:%S%.3f%:z" (milliseconds cut, not
// rounded), the upper-case level word ("ERROR", "WARN", "INFO", "DEBUG", "TRACE"), the logger's
// name as the target, the message, and a line feed.
class LogLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// The timestamp field for a moment, in the process's local time zone.
std::string format_log_timestamp(std::chrono::system_clock::time_point when);

// The reason a --log-level value cannot be acted on, or none: every piece of it must be a level
// word (trace, debug, info, warn, error, critical, off) or "target=word". The filter would
// otherwise read an unknown word as "off" and the node would run without a line.
std::optional<std::string> log_level_refusal(std::string_view level_spec);

// Called once, right after the command line is parsed. The filter is the value of SPDLOG_LEVEL
// when that is set, else `level_spec` (a level word, or spdlog's "target=level,..." list).
// Without `log_file` lines go to standard error; with it, to the rotating file and standard
// output. A log file that cannot be opened leaves the lines on standard error and is the
// failure returned ("failed to open log file {path} ({reason})"): an operator who named a file
// would otherwise find no log where he looks.
[[nodiscard]] std::expected<void, std::string> init_logging(
    const std::string& level_spec, const std::optional<std::string>& log_file,
    std::uint64_t max_size, std::uint32_t keep);

}  // namespace orvane::node
