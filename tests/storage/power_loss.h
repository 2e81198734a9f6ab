// What a power loss leaves of a store: a file system that remembers how much of every file it
// wrote was on stable storage at the file's last sync, and the copy of a store cut back to that.
// A killed process loses nothing the kernel already holds; a power loss loses whatever was not
// synced, so this is the harder case for anything that writes without a sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

namespace orvane::storage::testing {

class PowerLossFileSystem : public rocksdb::FileSystemWrapper {
 public:
  explicit PowerLossFileSystem(
      const std::shared_ptr<rocksdb::FileSystem>& target = rocksdb::FileSystem::Default())
      : rocksdb::FileSystemWrapper(target) {}

  static const char* kClassName() { return "PowerLossFileSystem"; }
  const char* Name() const override { return kClassName(); }

  // Of every file written through this file system and still there, by file name: the bytes
  // its last sync made durable.
  std::map<std::string, std::uint64_t> synced_lengths() const {
    std::lock_guard guard(lock_);
    std::map<std::string, std::uint64_t> lengths;
    for (const auto& [path, file] : files_) lengths.emplace(file_name(path), file.synced);
    return lengths;
  }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewWritableFile(name, options, result, dbg);
    if (status.ok()) {
      {
        std::lock_guard guard(lock_);
        files_[name] = Lengths{};
      }
      *result = std::make_unique<WritableFile>(std::move(*result), *this, name);
    }
    return status;
  }

  // A file opened again to be synced (as a new store's files are, once it is whole) is durable up
  // to what was written to it before.
  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* result,
                                       rocksdb::IODebugContext* dbg) override {
    auto status = target()->ReopenWritableFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<WritableFile>(std::move(*result), *this, name);
    return status;
  }

  rocksdb::IOStatus RenameFile(const std::string& from, const std::string& to,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override {
    auto status = target()->RenameFile(from, to, options, dbg);
    if (status.ok()) {
      std::lock_guard guard(lock_);
      if (auto it = files_.find(from); it != files_.end()) {
        files_[to] = it->second;
        files_.erase(from);
      }
      // A directory renamed takes its files along.
      const std::string from_dir = from + "/";
      for (auto it = files_.lower_bound(from_dir);
           it != files_.end() && it->first.starts_with(from_dir);) {
        files_[to + "/" + it->first.substr(from_dir.size())] = it->second;
        it = files_.erase(it);
      }
    }
    return status;
  }

  rocksdb::IOStatus DeleteFile(const std::string& name, const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override {
    auto status = target()->DeleteFile(name, options, dbg);
    if (status.ok()) {
      std::lock_guard guard(lock_);
      files_.erase(name);
    }
    return status;
  }

 private:
  struct Lengths {
    std::uint64_t appended = 0;
    std::uint64_t synced = 0;
  };

  static std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }

  void appended(const std::string& name, std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    files_[name].appended += bytes;
  }
  void synced(const std::string& name) {
    std::lock_guard guard(lock_);
    Lengths& file = files_[name];
    file.synced = file.appended;
  }

  class WritableFile : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    WritableFile(std::unique_ptr<rocksdb::FSWritableFile> target, PowerLossFileSystem& fs,
                 std::string name)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(target)), fs_(fs), name_(std::move(name)) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
      auto status = FSWritableFileOwnerWrapper::Append(data, options, dbg);
      if (status.ok()) fs_.appended(name_, data.size());
      return status;
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& options,
                             const rocksdb::DataVerificationInfo& info,
                             rocksdb::IODebugContext* dbg) override {
      auto status = FSWritableFileOwnerWrapper::Append(data, options, info, dbg);
      if (status.ok()) fs_.appended(name_, data.size());
      return status;
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
      auto status = FSWritableFileOwnerWrapper::Sync(options, dbg);
      if (status.ok()) fs_.synced(name_);
      return status;
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                            rocksdb::IODebugContext* dbg) override {
      auto status = FSWritableFileOwnerWrapper::Fsync(options, dbg);
      if (status.ok()) fs_.synced(name_);
      return status;
    }

   private:
    PowerLossFileSystem& fs_;
    std::string name_;
  };

  mutable std::mutex lock_;
  std::map<std::string, Lengths> files_;
};

// An environment over a PowerLossFileSystem, for open_storage_in_env.
struct PowerLossEnv {
  std::shared_ptr<PowerLossFileSystem> fs = std::make_shared<PowerLossFileSystem>();
  std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
};

// Copies the store directory `from` to `to` as a power loss would leave it at the moment `fs`
// gave `durable` (its synced_lengths, taken then or now: the files only grow): each file `fs`
// wrote is cut to its durable length plus at most `tail` of the bytes written after it, as if the
// kernel had flushed that much on its own; a file `fs` began after that moment keeps at most
// `tail` bytes. Files `fs` did not write are copied whole.
inline void copy_power_loss_image(const PowerLossFileSystem& fs,
                                  const std::map<std::string, std::uint64_t>& durable,
                                  const std::filesystem::path& from,
                                  const std::filesystem::path& to, std::uint64_t tail = 0) {
  const std::map<std::string, std::uint64_t> written = fs.synced_lengths();
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::filesystem::path target = to / name;
    std::filesystem::copy_file(entry.path(), target,
                               std::filesystem::copy_options::overwrite_existing);
    if (!written.contains(name)) continue;
    const auto it = durable.find(name);
    const std::uint64_t base = it == durable.end() ? 0 : it->second;
    const std::uint64_t size = std::filesystem::file_size(target);
    if (base < size && size - base > tail) std::filesystem::resize_file(target, base + tail);
  }
}

}  // namespace orvane::storage::testing
