// RotatingLogWriter: the log file rotated by size. Each write goes to the active file and to
// standard output; the write that takes the file to its limit is followed by a rotation
// (<file>.<max_index> deleted, each <file>.<n> moved to <file>.<n+1>, <file> moved to <file>.1,
// a new <file> opened), or, with no archives kept, by truncating the file in place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "core/base/thread_annotations.h"

namespace orvane::node {

// <path>.<n>, n in decimal.
std::string rotated_log_path(const std::string& active_path, std::uint64_t n);

class RotatingLogWriter {
 public:
  // Opens `path` for appending (`truncate` false) or truncated (true), creating it; returns the
  // descriptor or the error. Tests replace it to see how the writer handles a failed reopen.
  using OpenFile =
      std::function<std::expected<int, std::error_code>(const std::string& path, bool truncate)>;

  // Opens `path` for appending, creating it; the existing length counts towards the limit.
  // max_index = keep - 1, and 0 for a keep of 0 or 1.
  [[nodiscard]] static std::expected<std::unique_ptr<RotatingLogWriter>, std::error_code> open(
      std::string path, std::uint64_t max_size, std::uint32_t keep, bool mirror_to_stdout,
      OpenFile open_file = {});

  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // The whole of `bytes` into the active file, then to standard output, then the rotation when
  // due. Returns the byte count, or the error of the file write (then nothing is mirrored or
  // counted). A rotation whose new file cannot be opened does not fail the write: the writer
  // goes on writing into the file it holds, warns once on standard error, and tries to open the
  // new file again once another `max_size` bytes have been written, without shifting the
  // archives again, so the file it holds is never deleted under it.
  [[nodiscard]] std::expected<std::size_t, std::error_code> write(std::span<const char> bytes);
  // Flushes standard output; the file has no buffer of its own.
  void flush();

  std::uint64_t current_size() const;
  bool reopen_pending() const;

 private:
  RotatingLogWriter(std::string path, int fd, std::uint64_t size, std::uint64_t max_size,
                    std::uint32_t max_index, bool mirror, OpenFile open_file);
  void rotate() REQUIRES(lock_);
  void shift_archives() REQUIRES(lock_);
  void try_reopen() REQUIRES(lock_);

  mutable core::Mutex lock_;
  std::string active_path_ GUARDED_BY(lock_);
  int active_fd_ GUARDED_BY(lock_);
  std::uint64_t current_size_ GUARDED_BY(lock_);
  std::uint64_t max_size_;
  std::uint32_t max_index_;
  bool mirror_to_stdout_;
  OpenFile open_file_;
  bool reopen_pending_ GUARDED_BY(lock_) = false;
  bool warned_ = false;
};

}  // namespace orvane::node
