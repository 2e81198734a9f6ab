// The log line layout and the rotating log file: the rotation rule for every keep count, a
// huge keep count, and a new file that cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "daemon_test_support.h"
#include "node/daemon/logging.h"
#include "node/daemon/rotating_log_writer.h"

namespace orvane::node {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Sets TZ for the test and puts the old value back.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returns
  // may not survive a change to the environment. tzset then makes the C library take up the new
  // zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again rather than set to an empty string, since the C library
  // treats those two differently. The closing tzset is needed for the restored zone to take
  // effect.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means that TZ was not set at all when the object was built.
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point at_millis(std::int64_t millis_since_epoch,
                                                std::int64_t extra_micros = 0) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis_since_epoch) +
                                               std::chrono::microseconds(extra_micros));
}

TEST(DaemonLog, TimestampIsLocalWithCutMillisecondsAndOffset) {
  // 2023-11-14T22:13:20.999 UTC, plus 999 microseconds that must be cut, not rounded.
  const auto when = at_millis(1'700'000'000'999, 999);
  {
    const ScopedTimeZone zone("UTC0");
    EXPECT_EQ(format_log_timestamp(when), "2023-11-14T22:13:20.999+00:00");
  }
  {
    // POSIX zone strings count the offset westwards, so the minus sign means east of UTC: 22:13:20
    // plus 5:30 is 03:43:20 on the next day, printed as +05:30.
    const ScopedTimeZone zone("IST-5:30");
    EXPECT_EQ(format_log_timestamp(when), "2023-11-15T03:43:20.999+05:30");
  }
  {
    // Plus means west here, so the local time is 22:13:20 less three hours. The 5 ms remainder
    // also shows that milliseconds are padded to three digits.
    const ScopedTimeZone zone("EST+3");
    EXPECT_EQ(format_log_timestamp(at_millis(1'700'000'000'005)), "2023-11-14T19:13:20.005-03:00");
  }
}

TEST(DaemonLog, LineCarriesLevelWordTargetAndMessage) {
  const ScopedTimeZone zone("UTC0");
  struct Case {
    spdlog::level::level_enum level;
    std::string_view word;
  };
  // Critical has no word of its own and shares ERROR with err.
  const std::vector<Case> cases{
      {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"},
      {spdlog::level::info, "INFO"},   {spdlog::level::warn, "WARN"},
      {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"}};
  LogLineFormatter formatter;
  for (const Case& c : cases) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, "orvane_network::p2p", c.level, "peer gone");
    // The message is stamped with the current time when it is built, so a fixed time replaces that
    // to keep the expected text constant.
    msg.time = at_millis(1'700'000'000'000);
    spdlog::memory_buf_t line;
    formatter.format(msg, line);
    EXPECT_EQ(
        std::string(line.data(), line.size()),
        fmt::format("[2023-11-14T22:13:20.000+00:00 {} orvane_network::p2p] peer gone\n", c.word));
  }
}

class RotatingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_directory("log");
    path_ = (dir_ / "L").string();
  }

  // EXPECT is used because ASSERT can't return from a function with a result. A failed open is
  // therefore recorded as a test failure and the caller gets null.
  std::unique_ptr<RotatingLogWriter> open(std::uint64_t max_size, std::uint32_t keep,
                                          RotatingLogWriter::OpenFile opener = {}) {
    auto writer = RotatingLogWriter::open(path_, max_size, keep, false, std::move(opener));
    EXPECT_TRUE(writer.has_value());
    return writer ? std::move(*writer) : nullptr;
  }

  // A failed ASSERT leaves this helper, not the test that called it. The reported count must cover
  // the whole line, newline included.
  static void write(RotatingLogWriter& writer, const std::string& line) {
    const auto written = writer.write(std::span<const char>(line.data(), line.size()));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, line.size());
  }

  // Comparing whole sets makes the directory order irrelevant and exposes both missing and
  // unexpected files.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  // An empty suffix reads the live log; ".1" reads the newest archive.
  std::string file(const std::string& suffix) const { return read_file(path_ + suffix); }

  fs::path dir_;
  std::string path_;
};

// Lines of 50 bytes: "line NN" padded.
std::string line_of(int n) {
  std::string line = fmt::format("line {:02}", n);
  // 49 characters plus the newline give 50 bytes, so limits of 100 and 200 are met exactly after
  // two and four lines.
  line.resize(49, '.');
  return line + "\n";
}

TEST_F(RotatingLogTest, KeepThreeShiftsTwoArchivesAsTheWorkedExample) {
  auto writer = open(200, 3);
  for (int n = 0; n < 4; ++n) write(*writer, line_of(n));  // the 4th reaches 200 exactly
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1"}));
  EXPECT_EQ(file(".1"), line_of(0) + line_of(1) + line_of(2) + line_of(3));
  EXPECT_EQ(file(""), "");
  EXPECT_EQ(writer->current_size(), 0u);

  for (int n = 4; n < 12; ++n) write(*writer, line_of(n));
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1", "L.2"}));
  EXPECT_EQ(file(".2"), line_of(4) + line_of(5) + line_of(6) + line_of(7));
  EXPECT_EQ(file(".1"), line_of(8) + line_of(9) + line_of(10) + line_of(11));

  write(*writer, line_of(12));
  for (int n = 13; n < 16; ++n) write(*writer, line_of(n));
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1", "L.2"}));
  EXPECT_EQ(file(".2"), line_of(8) + line_of(9) + line_of(10) + line_of(11));
  EXPECT_EQ(file(".1"), line_of(12) + line_of(13) + line_of(14) + line_of(15));
}

TEST_F(RotatingLogTest, KeepZeroOrOneTruncatesInPlace) {
  for (const std::uint32_t keep : {0u, 1u}) {
    // Without this, the 50 bytes left by the first round would count towards the limit, and the
    // second round would truncate after one line instead of two.
    fs::remove(path_);
    auto writer = open(100, keep);
    write(*writer, line_of(0));
    write(*writer, line_of(1));  // reaches 100: the file starts again, empty
    EXPECT_EQ(file(""), "");
    write(*writer, line_of(2));
    EXPECT_EQ(file(""), line_of(2));
    EXPECT_EQ(files(), std::set<std::string>{"L"}) << keep;
  }
}

TEST_F(RotatingLogTest, KeepTwoReplacesItsSingleArchive) {
  auto writer = open(100, 2);
  for (int n = 0; n < 6; ++n) write(*writer, line_of(n));
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1"}));
  EXPECT_EQ(file(".1"), line_of(4) + line_of(5));
}

TEST_F(RotatingLogTest, SizeZeroPutsEachLineInAnArchiveOfItsOwn) {
  auto writer = open(0, 4);
  for (int n = 0; n < 5; ++n) write(*writer, line_of(n));
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1", "L.2", "L.3"}));
  EXPECT_EQ(file(".1"), line_of(4));
  EXPECT_EQ(file(".2"), line_of(3));
  EXPECT_EQ(file(".3"), line_of(2));
  EXPECT_EQ(file(""), "");
}

TEST_F(RotatingLogTest, ExistingLogIsAppendedAndCountsTowardsTheLimit) {
  testing::write_file(path_, std::string(300, 'x') + "\n");
  auto writer = open(200, 3);
  // Opening a log that is already past the limit does not rotate it. The check comes after a
  // write, so the next line still joins the old content, 351 bytes in all.
  EXPECT_EQ(writer->current_size(), 301u);
  write(*writer, line_of(0));
  EXPECT_EQ(file(".1"), std::string(300, 'x') + "\n" + line_of(0));
  EXPECT_EQ(file(""), "");
}

TEST_F(RotatingLogTest, HugeKeepCountMovesOnlyTheArchivesThatExist) {
  // Gaps, names that only look like archives, and another log's archives stay as they are.
  testing::write_file(path_ + ".1", "one\n");
  // With no L.2 present, the gap travels along: L.1 becomes L.2 and L.3 becomes L.4, leaving L.3
  // vacant.
  testing::write_file(path_ + ".3", "three\n");
  testing::write_file(path_ + ".01", "not an archive\n");
  testing::write_file(path_ + ".x", "not an archive\n");
  testing::write_file((dir_ / "LL.1").string(), "another log\n");
  // This is the largest 32-bit count, so a rotation that tried each possible index would step
  // through over four billion names.
  auto writer = open(10, 4294967295u);
  write(*writer, "0123456789\n");
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1", "L.2", "L.4", "L.01", "L.x", "LL.1"}));
  EXPECT_EQ(file(".1"), "0123456789\n");
  EXPECT_EQ(file(".2"), "one\n");
  EXPECT_EQ(file(".4"), "three\n");
  EXPECT_EQ(read_file(dir_ / "LL.1"), "another log\n");
}

TEST_F(RotatingLogTest, OldestArchiveIsDeletedAtTheTopOfTheChain) {
  testing::write_file(path_ + ".2", "oldest\n");
  testing::write_file(path_ + ".5", "beyond the chain\n");
  // Keep 3 allows L.1 and L.2. The old L.2 goes, and as there was no L.1 to take its place, the
  // name stays vacant; L.5 lies outside the range and is left alone.
  auto writer = open(10, 3);
  write(*writer, "0123456789\n");
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1", "L.5"}));
}

// Runs `body` with standard error sent to a file; returns what it wrote there.
template <class Body>
std::string capture_stderr(const fs::path& into, Body body) {
  // Flushing before the switch sends earlier buffered output to the real standard error; the flush
  // after the body puts its output into the file before the descriptor is restored.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return read_file(into);
}

TEST_F(RotatingLogTest, FailedReopenKeepsWritingToTheOpenFileAndWarnsOnce) {
  // The first open (start-up) works; then reopening fails until `allow` is set.
  bool allow = true;
  int attempts = 0;
  RotatingLogWriter::OpenFile opener = [&](const std::string& path,
                                           bool truncate) -> std::expected<int, std::error_code> {
    // Counted before the refusal, so failed attempts are included in the total.
    ++attempts;
    if (!allow) return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), 0600);
    return fd;
  };
  // The writer gets a copy of the opener, but the lambda captures by reference, so later changes
  // to `allow` still reach it.
  auto writer = open(100, 2, opener);
  allow = false;
  std::string expected_held;
  // The capture file has a directory of its own so that it does not appear in files().
  const std::string warnings = capture_stderr(testing::fresh_directory("stderr") / "stderr", [&] {
    for (int n = 0; n < 10; ++n) {
      write(*writer, line_of(n));
      expected_held += line_of(n);
    }
  });
  // One rotation moved the file to L.1; the file still held there is never shifted again or
  // deleted, and every line is in it.
  EXPECT_TRUE(writer->reopen_pending());
  // The live name is absent because the refused opener created nothing.
  EXPECT_EQ(files(), std::set<std::string>{"L.1"});
  EXPECT_EQ(file(".1"), expected_held);
  EXPECT_EQ(
      warnings,
      "WARNING: failed to reopen log file " + path_ +
          " after rotation (Too many open files); logging goes on into the file already open\n");
  // Retried once per 100 bytes, not after every line.
  EXPECT_EQ(attempts, 1 + 5);

  allow = true;
  write(*writer, line_of(10));
  write(*writer, line_of(11));  // reaches the limit again: the new file opens
  EXPECT_FALSE(writer->reopen_pending());
  write(*writer, line_of(12));
  EXPECT_EQ(files(), (std::set<std::string>{"L", "L.1"}));
  EXPECT_EQ(file(".1"), expected_held + line_of(10) + line_of(11));
  EXPECT_EQ(file(""), line_of(12));
}

TEST_F(RotatingLogTest, OpenFailureIsReported) {
  // The parent directory was never created, so the system's own error must come back to the
  // caller. The fixture's helper is bypassed because it would count the failed open as a test
  // failure.
  const auto writer = RotatingLogWriter::open((dir_ / "missing" / "L").string(), 10, 3, false);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace orvane::node
