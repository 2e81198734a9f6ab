/*
 * Configures spdlog for the whole process and turns each record into one line of text. run_main
 * calls log_level_refusal first, because init_logging hands the level text to spdlog without
 * checking it. init_logging then chooses one sink, gives it the line formatter, points the loggers
 * at it and applies the levels last. A record that passes its logger's level is formatted under
 * the sink's lock and goes to standard error or to the rotating writer. The loggers and levels
 * live in spdlog's global registry, and sink lists are replaced without a lock, so this set-up
 * must finish before other threads log.
 */
#include "node/daemon/logging.h"

#include <ctime>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/base/log.h"
#include "node/daemon/rotating_log_writer.h"

namespace orvane::node {

namespace {

// Critical has no word of its own: it falls to the default and is shown as ERROR.
std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// The output of every logger once --log-file is open. Lines are formatted under the sink's own
// lock and reach the writer as one whole-buffer write, so a line is never split between files.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingLogSink(std::unique_ptr<RotatingLogWriter> writer)
      : writer_(std::move(writer)) {}

 protected:
  // base_sink calls this, and flush_ too, with its mutex held, so the writer needs no lock against
  // other logging threads. Logging to this same sink from in here would deadlock, as the mutex is
  // not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line the file refused is dropped without a message, as the logger drops records.
    (void)writer_->write(std::span<const char>(line.data(), line.size()));
  }
  void flush_() override { writer_->flush(); }

 private:
  std::unique_ptr<RotatingLogWriter> writer_;
};

// Loggers that exist before the filter is applied get its per-target levels too.
constexpr std::string_view kKnownTargets[] = {
    "rezevav",
    "rezevav::runtime",
    "rezevav::rpc",
    "orvane_network::p2p",
    "orvane_network::sync",
    "orvane_storage::state",
    "orvane_storage::legacy",
    "orvane_consensus::engine",
};

}  // namespace

std::shared_ptr<spdlog::logger> daemon_log() { return core::target_log(kDaemonLogTarget); }

std::string format_log_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  // duration_cast truncates toward zero, which before 1970 rounds up. For a moment 1.5 s before
  // the epoch it gives -1; the step down makes it -2, and the milliseconds become 500 instead of
  // -500.
  if (seconds > since_epoch) seconds -= std::chrono::seconds(1);  // floor before 1970
  const auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The offset in force at that moment, daylight saving included. The sign is split off first so
  // that hours and minutes divide cleanly: -12600 seconds becomes magnitude 12600, then 3 hours
  // and 30 minutes, printed as "-03:30".
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}.{:03}{}{:02}:{:02}", date, millis, offset < 0 ? '-' : '+',
                     magnitude / 3600, (magnitude % 3600) / 60);
}

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  fmt::format_to(std::back_inserter(dest), "[{} {} {}] {}\n", format_log_timestamp(msg.time),
                 level_word(msg.level),
                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 std::string_view(msg.payload.data(), msg.payload.size()));
}

// The formatter holds no state, so a new one is as good as a copy.
std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
  return std::make_unique<LogLineFormatter>();
}

// Checks each comma-separated piece and stops at the first bad one. In "info,,rezevav::rpc= Debug"
// the empty piece is skipped and " Debug" is trimmed and folded to "debug", so the value is
// accepted.
std::optional<std::string> log_level_refusal(std::string_view level_spec) {
  static constexpr std::string_view kWords[] = {"trace", "debug", "info",     "warn", "warning",
                                                "error", "err",   "critical", "off"};
  // The filter folds case and trims spaces around each piece, and skips empty pieces.
  auto is_word = [](std::string_view word) {
    while (!word.empty() && std::strchr(" \t\r\n", word.front()) != nullptr) word.remove_prefix(1);
    while (!word.empty() && std::strchr(" \t\r\n", word.back()) != nullptr) word.remove_suffix(1);
    std::string folded(word);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string_view known : kWords) {
      if (folded == known) return true;
    }
    return false;
  };
  std::string_view rest = level_spec;
  // Set once a non-empty piece has been seen, so that "" and "," are refused although no piece in
  // them is wrong.
  bool any = false;
  bool valid = level_spec.size() <= 512;
  while (valid) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      // Only the part after the first '=' is checked. The target name is not, so a misspelt target
      // passes.
      if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
        piece.remove_prefix(equals + 1);
      }
      valid = is_word(piece);
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (valid && any) return std::nullopt;
  return fmt::format(
      "Invalid --log-level '{}': expected error, warn, info, debug or trace, or "
      "target=level pieces separated by commas",
      level_spec);
}

std::expected<void, std::string> init_logging(const std::string& level_spec,
                                              const std::optional<std::string>& log_file,
                                              std::uint64_t max_size, std::uint32_t keep) {
  spdlog::sink_ptr sink;
  // An open failure is held back until the end, so that logging to standard error is fully set up
  // before the error is returned.
  std::optional<std::string> failure;
  if (log_file) {
    auto writer = RotatingLogWriter::open(*log_file, max_size, keep, true);
    if (writer) {
      sink = std::make_shared<RotatingLogSink>(std::move(*writer));
    } else {
      failure = fmt::format("failed to open log file {} ({})", *log_file, writer.error().message());
    }
  }
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<LogLineFormatter>());

  auto root = std::make_shared<spdlog::logger>("", sink);
  spdlog::set_default_logger(root);
  // Loggers registered before this point write to the new output as well.
  spdlog::apply_all(
      [&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().assign({sink}); });
  for (const std::string_view target : kKnownTargets) core::target_log(target);

  // The base level for loggers that the filter does not name. With only "rezevav::rpc=debug"
  // given, the other loggers stay at info.
  spdlog::set_level(spdlog::level::info);
  const char* env = std::getenv("SPDLOG_LEVEL");
  // The variable replaces `level_spec` entirely rather than adding to it; an empty value counts as
  // unset.
  if (env != nullptr && *env != '\0') {
    spdlog::cfg::load_env_levels();
  } else {
    spdlog::cfg::helpers::load_levels(level_spec);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace orvane::node
