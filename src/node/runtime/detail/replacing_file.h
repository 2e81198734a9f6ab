// A file written beside its path and put in its place only once whole and on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <thread>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace orvane::node::detail {

// The operating system's text for an error number, as file-system failures are reported.
core::CoreError os_error(int error);

// The bytes go to `<path>.partial`; commit() syncs them, renames the file over the path and
// syncs the directory, so a kill at any instant leaves at the path either what it held before
// or the whole new file. Dropped without a commit, the partial file is removed. The writes may
// come from another thread than the one that opened the file, one thread at a time; the file is
// not to be moved once sync_beside() has been called.
class ReplacingFile {
 public:
  [[nodiscard]] static core::Result<ReplacingFile> create(const std::filesystem::path& path);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  // Appends; false on failure, the error kept for commit() to report. After a failure nothing
  // more is written.
  bool append(core::ByteSpan bytes);
  // Writes over bytes already appended.
  bool write_at(std::uint64_t offset, core::ByteSpan bytes);
  // Reads back bytes already written, all of them or false: a failure is kept as append()'s
  // are, a file that ends before them (cut short by another hand) is not.
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Puts what is appended so far on disk on a thread of its own while the writer goes on, so that
  // the sync at the commit has little left to wait for; its failure is commit()'s failure. Where
  // no thread is to be had, the commit's sync does it all.
  void sync_beside();
  bool failed() const { return error_ != 0; }
  std::uint64_t appended() const { return appended_; }
  // Gives the bytes appended, or the first failure's text; the file is then in place.
  [[nodiscard]] core::Result<std::uint64_t> commit();

 private:
  ReplacingFile(std::filesystem::path path, std::filesystem::path temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
  void discard();
  void write_out();

  // Appended bytes are handed to the disk in runs of this many as they come, rather than all at
  // the sync, so that the sync finds little left to write.
  static constexpr std::uint64_t kWriteOutBytes = std::uint64_t{2} << 20;

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t appended_ = 0;
  std::uint64_t written_out_ = 0;  // appended bytes whose write to disk has been started
  int error_ = 0;
  std::thread syncing_;
  int sync_error_ = 0;  // the sync beside's, read once it is joined
};

}  // namespace orvane::node::detail
