// A fresh store is created with the synced writes its atomicity needs and no more: each file it
// leaves is synced once, with its directory and the one that takes it in, and a creation cut short
// leaves nothing that the next opening mistakes for a store.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include "storage/storage.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Counts every sync of a file or a directory that reaches the disk's file system.
class CountingFileSystem : public rocksdb::FileSystemWrapper {
 public:
  explicit CountingFileSystem(const std::shared_ptr<rocksdb::FileSystem>& target)
      : rocksdb::FileSystemWrapper(target) {}
  static const char* kClassName() { return "CountingFileSystem"; }
  const char* Name() const override { return kClassName(); }

  std::atomic<int> syncs{0};

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewWritableFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<File>(std::move(*result), syncs);
    return status;
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* result,
                                       rocksdb::IODebugContext* dbg) override {
    auto status = target()->ReopenWritableFile(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<File>(std::move(*result), syncs);
    return status;
  }
  rocksdb::IOStatus NewDirectory(const std::string& name, const rocksdb::IOOptions& options,
                                 std::unique_ptr<rocksdb::FSDirectory>* result,
                                 rocksdb::IODebugContext* dbg) override {
    auto status = target()->NewDirectory(name, options, result, dbg);
    if (status.ok()) *result = std::make_unique<Directory>(std::move(*result), syncs);
    return status;
  }

 private:
  class File : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    File(std::unique_ptr<rocksdb::FSWritableFile> target, std::atomic<int>& syncs)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(target)), syncs_(syncs) {}
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
      ++syncs_;
      return FSWritableFileOwnerWrapper::Sync(options, dbg);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                            rocksdb::IODebugContext* dbg) override {
      ++syncs_;
      return FSWritableFileOwnerWrapper::Fsync(options, dbg);
    }
    rocksdb::IOStatus RangeSync(std::uint64_t offset, std::uint64_t bytes,
                                const rocksdb::IOOptions& options,
                                rocksdb::IODebugContext* dbg) override {
      ++syncs_;
      return FSWritableFileOwnerWrapper::RangeSync(offset, bytes, options, dbg);
    }

   private:
    std::atomic<int>& syncs_;
  };
  class Directory : public rocksdb::FSDirectoryWrapper {
   public:
    Directory(std::unique_ptr<rocksdb::FSDirectory> target, std::atomic<int>& syncs)
        : rocksdb::FSDirectoryWrapper(std::move(target)), syncs_(syncs) {}
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& options,
                            rocksdb::IODebugContext* dbg) override {
      ++syncs_;
      return FSDirectoryWrapper::Fsync(options, dbg);
    }
    rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions& options,
                                          rocksdb::IODebugContext* dbg,
                                          const rocksdb::DirFsyncOptions& dir_options) override {
      ++syncs_;
      return FSDirectoryWrapper::FsyncWithDirOptions(options, dbg, dir_options);
    }

   private:
    std::atomic<int>& syncs_;
  };
};

struct CountingEnv {
  std::shared_ptr<CountingFileSystem> fs =
      std::make_shared<CountingFileSystem>(rocksdb::FileSystem::Default());
  std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
};

// The syncs of one opening of the store at `path`, closed again before the count is read.
int syncs_of_opening(const std::string& path) {
  CountingEnv counting;
  {
    auto storage = open_storage_in_env(StorageConfig{path, 8}, counting.env.get());
    if (!storage) throw std::runtime_error(storage.error().to_string());
  }
  return counting.fs->syncs.load();
}

int files_in(const fs::path& dir) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  return files;
}

TEST(StoreCreation, SyncsEachFileOnceWithItsDirectoriesBeyondWhatOpeningTheStoreCosts) {
  TempDir dir;
  // An absent path and the empty directory an operator made: both are created the same way.
  for (const fs::path& path : {dir.path() / "absent", dir.path() / "empty"}) {
    SCOPED_TRACE(path.filename().string());
    if (path.filename() == "empty") fs::create_directory(path);
    const int creating = syncs_of_opening(path.string());
    const int files = files_in(path);
    const int reopening = syncs_of_opening(path.string());
    // Every file the creation left once, the store's directory, and the parent the store's
    // directory was renamed into, over the syncs an opening of an existing store makes anyway.
    EXPECT_LE(creating, reopening + files + 2) << "files " << files << ", reopening " << reopening;
    EXPECT_TRUE(fs::exists(path / "CURRENT"));
  }
}

TEST(StoreCreation, ACreationCutShortLeavesNothingTheNextOpeningTakesForAStore) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  // What a creation killed before its rename leaves: a half-built directory beside the path.
  const fs::path building = dir.path() / ".db.creating";
  fs::create_directory(building);
  std::ofstream(building / "CURRENT") << "MANIFEST-000001\n";
  std::ofstream(building / "000001.log") << std::string(100, 'x');

  auto storage = open_storage(StorageConfig{path.string(), 8});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_FALSE(fs::exists(building));
  // The store is whole, with every standard tree, and takes writes.
  EXPECT_TRUE(storage->tree_insert(kBlocksTree, testing::text_bytes("k"), testing::text_bytes("v"))
                  .has_value());
  for (std::string_view tree : kStandardTrees)
    EXPECT_TRUE(storage->lookup_tree(tree).has_value()) << tree;
}

}  // namespace
}  // namespace orvane::storage
