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

#include <unistd.h>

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
// and every file read while fail_reads is set.
class FailingFileSystem : public rocksdb::FileSystemWrapper {
 public:
  explicit FailingFileSystem(std::shared_ptr<rocksdb::FileSystem> target)
      : rocksdb::FileSystemWrapper(std::move(target)) {}

  static const char* kClassName() { return "FailingFileSystem"; }
  const char* Name() const override { return kClassName(); }

  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};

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

  class WritableFile : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    WritableFile(std::unique_ptr<rocksdb::FSWritableFile> target, FailingFileSystem& fs)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(target)), fs_(fs) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_writes) return injected();
      return FSWritableFileOwnerWrapper::Append(data, options, dbg);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             const rocksdb::DataVerificationInfo& info,
                             rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_writes) return injected();
      return FSWritableFileOwnerWrapper::Append(data, options, info, dbg);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& options, rocksdb::IODebugContext* dbg) override {
      if (fs_.fail_writes) return injected();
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
