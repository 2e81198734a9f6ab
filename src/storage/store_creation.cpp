/*
 * Creates a new store so that its path never shows a half-built one. RocksDB first builds and
 * closes the store in a hidden sibling directory, through a file system wrapper that drops syncs.
 * The files are then synced through the real file system, the directory is renamed onto the
 * target, and the parent directory is synced. That order matters: the rename makes the store
 * visible, so its contents must be durable before it. A failure before or at the rename removes
 * the sibling directory and returns one storage error naming the step.
 */
#include "storage/detail/store_creation.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/file_system.h>

namespace orvane::storage::detail {

namespace {

namespace fs = std::filesystem;
using core::CoreError;

// Syncs nothing: the files of a store being built where nothing reads it yet are synced once,
// all together, when it is whole. Creating a store otherwise syncs its catalogue and its options
// file once per column family, and its directory after each.
class UnsyncedFileSystem : public rocksdb::FileSystemWrapper {
 public:
  explicit UnsyncedFileSystem(const std::shared_ptr<rocksdb::FileSystem>& target)
      : rocksdb::FileSystemWrapper(target) {}

  static const char* kClassName() { return "UnsyncedFileSystem"; }
  const char* Name() const override { return kClassName(); }

  // The new file is wrapped only when the open succeeded, since only then does result own a file
  // to pass on. The same holds for the two methods below.
  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewWritableFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<File>(std::move(*result));
    return status;
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* result,
                                       rocksdb::IODebugContext* dbg) override {
    auto status = target()->ReopenWritableFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<File>(std::move(*result));
    return status;
  }
  rocksdb::IOStatus NewDirectory(const std::string& name, const rocksdb::IOOptions& options,
                                 std::unique_ptr<rocksdb::FSDirectory>* result,
                                 rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewDirectory(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<Directory>(std::move(*result));
    return status;
  }

 private:
  // Owns the real file and overrides only the three sync calls; appends, flushes and closes still
  // reach it, so the data is written but not forced to disk.
  class File : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    using rocksdb::FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;
    rocksdb::IOStatus Sync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
      // A default IOStatus is OK, so RocksDB carries on as though the sync had been done.
      return {};
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
      return {};
    }
    rocksdb::IOStatus RangeSync(std::uint64_t, std::uint64_t, const rocksdb::IOOptions&,
                                rocksdb::IODebugContext*) override {
      return {};
    }
  };
  // Directories are synced through either of two calls, so both are overridden.
  class Directory : public rocksdb::FSDirectoryWrapper {
   public:
    explicit Directory(std::unique_ptr<rocksdb::FSDirectory> target)
        : rocksdb::FSDirectoryWrapper(std::move(target)) {}
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
      return {};
    }
    rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions&, rocksdb::IODebugContext*,
                                          const rocksdb::DirFsyncOptions&) override {
      return {};
    }
  };
};

core::Result<void> creation_failure(std::string_view what, const std::string& detail) {
  return core::fail(
      CoreError::storage_error(fmt::format("Failed to create database: {}: {}", what, detail)));
}

// Builds the database in `dir` with nothing synced, and closes it.
core::Result<void> build_unsynced(const std::string& dir, rocksdb::DBOptions db_options,
                                  const rocksdb::ColumnFamilyOptions& family_options,
                                  const std::vector<std::string>& trees,
                                  const std::shared_ptr<rocksdb::FileSystem>& base) {
  // The options are a by-value copy, so pointing them at this temporary environment leaves the
  // caller's options alone. The environment is a local that outlives the database, which is
  // deleted before the function returns.
  auto unsynced = std::make_shared<UnsyncedFileSystem>(base);
  const std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(unsynced);
  db_options.env = env.get();
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(trees.size());
  // The list has to include RocksDB's own default family, because DB::Open refuses descriptors
  // that leave it out.
  for (const std::string& tree : trees) descriptors.emplace_back(tree, family_options);
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  rocksdb::Status status = rocksdb::DB::Open(db_options, dir, descriptors, &handles, &db);
  if (!status.ok()) return creation_failure("open", status.ToString());
  // Family handles have to be released before the database they belong to is closed.
  for (rocksdb::ColumnFamilyHandle* handle : handles) db->DestroyColumnFamilyHandle(handle);
  // Close is called by hand because the destructor has no way to report a failure. The object is
  // deleted whatever the status, and the status is looked at only afterwards.
  status = db->Close();
  delete db;
  if (!status.ok()) return creation_failure("close", status.ToString());
  return {};
}

// Syncing a directory makes its entries durable: the names of new files in it, or a rename into
// it. It needs the real file system, since the wrapper's directory sync does nothing.
core::Result<void> sync_directory(rocksdb::FileSystem& base, const std::string& dir) {
  std::unique_ptr<rocksdb::FSDirectory> handle;
  rocksdb::IOStatus status = base.NewDirectory(dir, rocksdb::IOOptions(), &handle, nullptr);
  if (status.ok()) status = handle->Fsync(rocksdb::IOOptions(), nullptr);
  if (!status.ok()) return creation_failure("sync " + dir, status.ToString());
  return {};
}

// Every file the build left, then the directory that lists them.
core::Result<void> sync_all(rocksdb::FileSystem& base, const std::string& dir) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    std::unique_ptr<rocksdb::FSWritableFile> file;
    // Reopening keeps the contents, where NewWritableFile would start the file afresh. It goes
    // through the base file system so that this Sync takes effect.
    rocksdb::IOStatus status =
        base.ReopenWritableFile(entry.path().string(), rocksdb::FileOptions(), &file, nullptr);
    if (status.ok()) status = file->Sync(rocksdb::IOOptions(), nullptr);
    if (status.ok()) status = file->Close(rocksdb::IOOptions(), nullptr);
    if (!status.ok()) return creation_failure("sync " + entry.path().string(), status.ToString());
  }
  // If the directory cannot be opened, the iterator starts at its end and the loop body is
  // skipped, so the error has to be tested here.
  if (error) return creation_failure("list " + dir, error.message());
  return sync_directory(base, dir);
}

}  // namespace

// Expects a target that is absent or an empty directory. A null env means the default file system.
// The build directory shares the target's parent, so the rename normally stays within one file
// system, as an atomic rename must.
core::Result<void> create_store_beside(const std::string& path,
                                       const rocksdb::DBOptions& db_options,
                                       const rocksdb::ColumnFamilyOptions& family_options,
                                       const std::vector<std::string>& trees, rocksdb::Env* env) {
  fs::path target = fs::absolute(fs::path(path)).lexically_normal();
  // A trailing slash leaves no file name: "/srv/data/" becomes "/srv/data", whose build directory
  // is "/srv/.data.creating".
  if (!target.has_filename()) target = target.parent_path();
  const fs::path parent = target.parent_path();
  const std::string building = (parent / ("." + target.filename().native() + ".creating")).string();
  const std::shared_ptr<rocksdb::FileSystem> shared_base =
      env != nullptr ? env->GetFileSystem() : rocksdb::FileSystem::Default();
  rocksdb::FileSystem& base = *shared_base;

  std::error_code error;
  fs::create_directories(parent, error);
  // Clears what an interrupted earlier build left behind. A missing directory is not an error
  // here.
  fs::remove_all(building, error);
  if (error) return creation_failure("remove " + building, error.message());
  // Made here so that RocksDB does not report the missing directory as an error.
  fs::create_directory(building, error);
  if (error) return creation_failure("make " + building, error.message());
  // Its own errors are dropped so that the caller sees the failure that led to it.
  auto cleanup = [&building] {
    std::error_code ignored;
    fs::remove_all(building, ignored);
  };
  if (auto built = build_unsynced(building, db_options, family_options, trees, shared_base);
      !built) {
    cleanup();
    return built;
  }
  if (auto synced = sync_all(base, building); !synced) {
    cleanup();
    return synced;
  }
  // Onto nothing, or onto the empty directory the operator made: either way atomic.
  const rocksdb::IOStatus renamed =
      base.RenameFile(building, target.string(), rocksdb::IOOptions(), nullptr);
  // A target directory that holds files makes the rename fail on POSIX systems and stays as it
  // was; only the built copy is removed.
  if (!renamed.ok()) {
    cleanup();
    return creation_failure("rename into " + target.string(), renamed.ToString());
  }
  // Until the parent is synced, a power loss could take back the rename. There is nothing to clean
  // up by now, as the build directory has become the target.
  return sync_directory(base, parent.string());
}

}  // namespace orvane::storage::detail
