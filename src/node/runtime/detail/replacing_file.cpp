#include "node/runtime/detail/replacing_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane::node::detail {

core::CoreError os_error(int error) {
  return core::CoreError::storage_error(std::system_category().message(error));
}

core::Result<ReplacingFile> ReplacingFile::create(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".partial";
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::fail(os_error(errno));
  return ReplacingFile(path, std::move(temporary), fd);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      appended_(other.appended_),
      written_out_(other.written_out_),
      error_(other.error_),
      syncing_(std::move(other.syncing_)),
      sync_error_(other.sync_error_) {
  other.fd_ = -1;
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (syncing_.joinable()) syncing_.join();
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

bool ReplacingFile::append(core::ByteSpan bytes) {
  if (error_ != 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    appended_ += static_cast<std::uint64_t>(n);
  }
  if (appended_ - written_out_ >= kWriteOutBytes) write_out();
  return true;
}

void ReplacingFile::write_out() {
#if defined(__linux__)
  // Only started, not waited for; a failure of the writes shows in the syncs that follow.
  ::sync_file_range(fd_, static_cast<off_t>(written_out_),
                    static_cast<off_t>(appended_ - written_out_), SYNC_FILE_RANGE_WRITE);
#endif
  written_out_ = appended_;
}

bool ReplacingFile::write_at(std::uint64_t offset, core::ByteSpan bytes) {
  if (error_ != 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool ReplacingFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (error_ != 0) return false;
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

void ReplacingFile::sync_beside() {
  if (error_ != 0 || syncing_.joinable()) return;
  try {
    syncing_ = std::thread([this] {
      if (::fdatasync(fd_) != 0) sync_error_ = errno;
    });
  } catch (const std::system_error&) {}
}

core::Result<std::uint64_t> ReplacingFile::commit() {
  if (syncing_.joinable()) syncing_.join();
  // An error the sync beside saw may not be reported again to a later sync of the same file.
  if (error_ == 0) error_ = sync_error_;
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
  const int closed = ::close(fd_);
  if (error_ == 0 && closed != 0) error_ = errno;
  fd_ = -1;
  std::error_code ignored;
  if (error_ != 0) {
    std::filesystem::remove(temporary_, ignored);
    return core::fail(os_error(error_));
  }
  // The file the rename replaces is freed once its last name and descriptor are gone, which can
  // take a file system some milliseconds for a large one: held open across the rename, it is let
  // go on a thread of its own, and the caller does not wait for its blocks to be given back.
  const int replaced = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int rename_error = errno;
    if (replaced >= 0) ::close(replaced);
    std::filesystem::remove(temporary_, ignored);
    return core::fail(os_error(rename_error));
  }
  if (replaced >= 0) {
    try {
      std::thread([replaced] { ::close(replaced); }).detach();
    } catch (const std::system_error&) {
      ::close(replaced);
    }
  }
  // The rename itself survives a crash only once the directory is synced.
  const std::filesystem::path directory =
      path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return appended_;
}

}  // namespace orvane::node::detail
