// Shared pieces of the storage tests: a temporary data directory, a file system that fails on
// demand, and small byte helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include "core/base/bytes.h"
#include "fixtures/bytes.h"
#include "storage/storage.h"

namespace orvane::storage::testing {

// Reads whole 8-byte acknowledgements from a killed writer's pipe until end of input; the number
// of the last one, if any.
inline std::optional<std::uint64_t> drain_acks(int fd) {
  std::optional<std::uint64_t> last;
  std::uint64_t n = 0;
  std::size_t have = 0;
  auto* buffer = reinterpret_cast<char*>(&n);
  for (;;) {
    ssize_t got = ::read(fd, buffer + have, sizeof n - have);
    if (got <= 0) return last;
    have += static_cast<std::size_t>(got);
    if (have == sizeof n) {
      last = n;
      have = 0;
    }
  }
}

// What a writer process that was killed had acknowledged.
struct KilledWriter {
  std::uint64_t first_ack = 0;
  std::uint64_t last_ack = 0;
};

// Starts the writer at `path` with `args`, waits for its first acknowledgement (so it is in its
// loop), lets it run for `delay`, kills it with SIGKILL and reads what else it acknowledged. A
// writer that stops before its first acknowledgement or ends by itself is a failure, told as
// text.
inline std::expected<KilledWriter, std::string> run_and_kill(const char* path,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::microseconds delay) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected("pipe failed");
  std::vector<char*> argv{const_cast<char*>(path)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execv(path, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  KilledWriter seen;
  const bool started = ::read(pipe_fds[0], &seen.first_ack, sizeof seen.first_ack) ==
                       static_cast<ssize_t>(sizeof seen.first_ack);
  if (started) std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  seen.last_ack = drain_acks(pipe_fds[0]).value_or(seen.first_ack);
  ::close(pipe_fds[0]);
  if (!started) return std::unexpected("the writer stopped before its first acknowledgement");
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return std::unexpected("the writer ended by itself, status " + std::to_string(status));
  }
  return seen;
}

using fixtures::text_bytes;

// A fresh directory under the system temp dir, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-store-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string db_path() const { return (path_ / "db").string(); }
  StorageConfig config() const { return StorageConfig{db_path(), 8}; }

 private:
  std::filesystem::path path_;
};

inline Storage open_or_die(const StorageConfig& config) {
  auto storage = open_storage(config);
  if (!storage) throw std::runtime_error(storage.error().to_string());
  return std::move(*storage);
}

// Fails every file write (including the write-ahead log and syncs) while fail_writes is set,
// and every file read while fail_reads is set. With no_space the writes fail as on a full disk.
class FailingFileSystem : public rocksdb::FileSystemWrapper {
 public:
  explicit FailingFileSystem(const std::shared_ptr<rocksdb::FileSystem>& target)
      : rocksdb::FileSystemWrapper(target) {}

  static const char* kClassName() { return "FailingFileSystem"; }
  const char* Name() const override { return kClassName(); }

  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> no_space{false};

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewWritableFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<WritableFile>(std::move(*result), *this);
    return status;
  }

  rocksdb::IOStatus NewRandomAccessFile(const std::string& name,
                                        const rocksdb::FileOptions& options,
                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* result,
                                        rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewRandomAccessFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<RandomAccessFile>(std::move(*result), *this);
    return status;
  }

 private:
  static rocksdb::IOStatus injected() { return rocksdb::IOStatus::IOError("injected fault"); }
  rocksdb::IOStatus write_fault() const {
    return no_space ? rocksdb::IOStatus::NoSpace("injected full disk") : injected();
  }

  class WritableFile : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    WritableFile(std::unique_ptr<rocksdb::FSWritableFile> target, FailingFileSystem& fs)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(target)), fs_(fs) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_writes) return fs_.write_fault();
      return FSWritableFileOwnerWrapper::Append(data, options, dbg);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             const rocksdb::DataVerificationInfo& info,
                             rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_writes) return fs_.write_fault();
      return FSWritableFileOwnerWrapper::Append(data, options, info, dbg);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_writes) return fs_.write_fault();
      return FSWritableFileOwnerWrapper::Sync(options, dbg);
    }

   private:
    FailingFileSystem& fs_;
  };

  class RandomAccessFile : public rocksdb::FSRandomAccessFileOwnerWrapper {
   public:
    RandomAccessFile(std::unique_ptr<rocksdb::FSRandomAccessFile> target, FailingFileSystem& fs)
        : rocksdb::FSRandomAccessFileOwnerWrapper(std::move(target)), fs_(fs) {}
    rocksdb::IOStatus Read(std::uint64_t offset, std::size_t n, const rocksdb::IOOptions& options,
                           rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext* dbg) const override {
      if (fs_.fail_reads) return injected();
      return FSRandomAccessFileOwnerWrapper::Read(offset, n, options, result, scratch, dbg);
    }
    rocksdb::IOStatus MultiRead(rocksdb::FSReadRequest* requests, std::size_t count,
                                const rocksdb::IOOptions& options,
                                rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_reads) return injected();
      return FSRandomAccessFileOwnerWrapper::MultiRead(requests, count, options, dbg);
    }

   private:
    FailingFileSystem& fs_;
  };
};

// An environment over a FailingFileSystem, for open_storage_in_env.
struct FaultyEnv {
  std::shared_ptr<FailingFileSystem> fs =
      std::make_shared<FailingFileSystem>(rocksdb::FileSystem::Default());
  std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
};

}  // namespace orvane::storage::testing
