/*
 * Appends log bytes to one file and keeps a bounded chain of numbered older files beside it. A
 * write holds the lock from the file output to the end of any rotation, so no other writer sees a
 * half-finished swap. rotate() shifts the archives upwards, renames the active file to number 1
 * and has try_reopen() open the active path anew. A failed open leaves the writer running on its
 * old descriptor.
 */
#include "node/daemon/rotating_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orvane::node {

namespace {

std::expected<int, std::error_code> open_log_file(const std::string& path, bool truncate) {
  // O_APPEND puts each write at the current end of the file, so existing content survives an open
  // without O_TRUNC; O_CLOEXEC keeps the descriptor out of programs the process executes.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fd;
}

std::error_code write_all(int fd, std::span<const char> bytes) {
  // One call may take only part of the span, so the loop goes on from the first unwritten byte. An
  // interrupted call (EINTR) is tried again; on another error, bytes already written stay in the
  // file.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// The archive number of `name` when it is `<prefix><n>` with n written as rotated_log_path
// writes it (decimal, no leading zero) and 1 <= n <= max_index.
std::optional<std::uint32_t> archive_number(std::string_view name, std::string_view prefix,
                                            std::uint32_t max_index) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // With the prefix "node.log.", "node.log.12" gives 12, while "node.log.1.gz" stops the parse
  // before the end and a number beyond 32 bits sets ec; the shift leaves both alone.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (n > max_index) return std::nullopt;
  return n;
}

}  // namespace

std::string rotated_log_path(const std::string& active_path, std::uint64_t n) {
  return fmt::format("{}.{}", active_path, n);
}

std::expected<std::unique_ptr<RotatingLogWriter>, std::error_code> RotatingLogWriter::open(
    std::string path, std::uint64_t max_size, std::uint32_t keep, bool mirror_to_stdout,
    OpenFile open_file) {
  if (!open_file) open_file = open_log_file;
  auto fd = open_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  // A failed fstat counts the file as empty rather than refusing to open it, so the first rotation
  // may come late.
  const std::uint64_t size =
      ::fstat(*fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  // keep counts the active file too: 5 gives archives 1 to 4. The test for 0 prevents keep - 1
  // from wrapping round.
  const std::uint32_t max_index = keep <= 1 ? 0 : keep - 1;
  return std::unique_ptr<RotatingLogWriter>(new RotatingLogWriter(
      std::move(path), *fd, size, max_size, max_index, mirror_to_stdout, std::move(open_file)));
}

RotatingLogWriter::RotatingLogWriter(std::string path, int fd, std::uint64_t size,
                                     std::uint64_t max_size, std::uint32_t max_index, bool mirror,
                                     OpenFile open_file)
    : active_path_(std::move(path)),
      active_fd_(fd),
      current_size_(size),
      max_size_(max_size),
      max_index_(max_index),
      mirror_to_stdout_(mirror),
      open_file_(std::move(open_file)) {}

RotatingLogWriter::~RotatingLogWriter() { ::close(active_fd_); }

std::expected<std::size_t, std::error_code> RotatingLogWriter::write(std::span<const char> bytes) {
  core::MutexLock guard(lock_);
  if (const std::error_code error = write_all(active_fd_, bytes)) return std::unexpected(error);
  if (mirror_to_stdout_) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
  const std::uint64_t added = bytes.size();
  // The sum stops at UINT64_MAX instead of wrapping to a small count that would put off the
  // rotation.
  current_size_ = current_size_ > UINT64_MAX - added ? UINT64_MAX : current_size_ + added;
  // The limit is checked after the write, so one call's bytes are not split over two files and a
  // file may end above the limit: with max_size 100, 20 bytes written at 90 give 110, then it
  // rotates.
  if (current_size_ >= max_size_) rotate();
  return bytes.size();
}

void RotatingLogWriter::flush() {
  core::MutexLock guard(lock_);
  if (mirror_to_stdout_) std::fflush(stdout);
}

std::uint64_t RotatingLogWriter::current_size() const {
  core::MutexLock guard(lock_);
  return current_size_;
}

bool RotatingLogWriter::reopen_pending() const {
  core::MutexLock guard(lock_);
  return reopen_pending_;
}

void RotatingLogWriter::rotate() {
  // The archives were shifted by the rotation whose reopen failed; shifting them again would
  // move the file still being written down the chain until it is deleted.
  if (!reopen_pending_ && max_index_ >= 1) {
    shift_archives();
    std::error_code ignored;
    std::filesystem::rename(active_path_, rotated_log_path(active_path_, 1), ignored);
  }
  try_reopen();
}

// Visits only the archives that exist, highest first: the same moves as walking every number
// from max_index down to 1, without walking billions of names for a huge keep count.
void RotatingLogWriter::shift_archives() {
  const std::filesystem::path active(active_path_);
  std::filesystem::path directory = active.parent_path();
  if (directory.empty()) directory = ".";
  const std::string prefix = active.filename().string() + ".";

  std::vector<std::uint32_t> existing;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (auto n = archive_number(it->path().filename().string(), prefix, max_index_)) {
      existing.push_back(*n);
    }
  }
  // Highest first frees each target name before it is needed: with max_index 3 and archives 1, 2
  // and 3, 3 is deleted, 2 becomes 3 and 1 becomes 2. In ascending order 1 would overwrite 2.
  std::sort(existing.begin(), existing.end(), std::greater<>());
  for (const std::uint32_t n : existing) {
    std::error_code ignored;
    if (n == max_index_) {
      std::filesystem::remove(rotated_log_path(active_path_, n), ignored);
    } else {
      std::filesystem::rename(rotated_log_path(active_path_, n),
                              rotated_log_path(active_path_, std::uint64_t{n} + 1), ignored);
    }
  }
}

void RotatingLogWriter::try_reopen() {
  // The new file is opened before the old one is closed, so a failure leaves active_fd_ usable.
  // Truncation is asked for only when no archives are kept, since the full file has then not been
  // moved away.
  auto fd = open_file_(active_path_, max_index_ == 0);
  if (fd) {
    ::close(active_fd_);
    active_fd_ = *fd;
    current_size_ = 0;
    reopen_pending_ = false;
    warned_ = false;
    return;
  }
  // Count afresh, so that the next try comes after another max_size bytes rather than after
  // every line.
  reopen_pending_ = true;
  current_size_ = 0;
  if (warned_) return;
  warned_ = true;
  const std::string warning = fmt::format(
      "WARNING: failed to reopen log file {} after rotation ({}); logging goes on into the file "
      "already open\n",
      active_path_, fd.error().message());
  std::fwrite(warning.data(), 1, warning.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane::node
