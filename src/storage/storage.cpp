#include "storage/storage.h"

#include <atomic>
#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "core/base/thread_annotations.h"
#include "storage/detail/store_creation.h"
#include "storage/log.h"

namespace orvane::storage {

namespace {

rocksdb::Slice slice(ByteSpan bytes) {
  // An empty span may have no storage at all; RocksDB compares slices with memcmp, which must
  // not be handed a null pointer even for zero bytes.
  static constexpr char kNothing = 0;
  if (bytes.empty()) return {&kNothing, 0};
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes to_bytes(const rocksdb::Slice& s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  return Bytes(data, data + s.size());
}

CoreError storage_error(std::string_view context, const rocksdb::Status& status) {
  return CoreError::storage_error(fmt::format("{}{}", context, status.ToString()));
}

// What lies at the data directory's path before the store is opened there.
enum class Site { kNew, kDatabase };

// A database is created only where there is nothing yet. A directory that holds files but no
// database is refused without touching it: letting RocksDB "create if missing" there would put
// a fresh, empty catalogue beside whatever files the operator still has, and RocksDB deletes
// table files that its catalogue does not list.
Result<Site> inspect_site(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return Site::kNew;
  if (error) {
    return core::fail(CoreError::storage_error(
        fmt::format("Failed to open database: cannot inspect {}: {}", path, error.message())));
  }
  if (status.type() != fs::file_type::directory) {
    return core::fail(CoreError::storage_error(
        fmt::format("Failed to open database: {} is not a directory", path)));
  }
  fs::directory_iterator entries(path, error);
  if (error) {
    return core::fail(CoreError::storage_error(
        fmt::format("Failed to open database: cannot list {}: {}", path, error.message())));
  }
  if (entries == fs::directory_iterator()) return Site::kNew;
  if (fs::is_regular_file(fs::path(path) / "CURRENT", error)) return Site::kDatabase;
  return core::fail(CoreError::storage_error(fmt::format(
      "Failed to open database: {} is not empty but holds no database (it has no CURRENT file); "
      "it was left as it is. Restore the database files there, or start the node on an empty "
      "directory to sync the chain afresh",
      path)));
}

// RocksDB's own diagnostics go to the node's log instead of a LOG file in the data directory,
// so that an opening that fails leaves the directory exactly as it found it. Only warnings and
// worse are worth an operator's attention.
class StoreLogger : public rocksdb::Logger {
 public:
  StoreLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list args) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, args);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list args) override {
    if (level < GetInfoLogLevel()) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    if (level >= rocksdb::InfoLogLevel::ERROR_LEVEL) {
      state_log()->error("rocksdb: {}", line);
    } else {
      state_log()->warn("rocksdb: {}", line);
    }
  }
};

CoreError open_error(const std::string& path, const rocksdb::Status& status) {
  if (!status.IsCorruption()) return storage_error("Failed to open database: ", status);
  // Opening past a damaged record would silently drop every acknowledged write behind it.
  return CoreError::storage_error(fmt::format(
      "Failed to open database: the database in {} is damaged ({}). It was not opened, so that "
      "no acknowledged write behind the damage is silently dropped, and it was left as it is. "
      "Restore the directory from a backup, or move it aside and start the node on an empty "
      "directory to sync the chain again from its peers",
      path, status.ToString()));
}

}  // namespace

// The open RocksDB instance and every column family handle opened on it. Column families are
// kept here, once per database, because RocksDB refuses to create a family that exists: the
// per-copy tree maps of the handles only cache what this registry holds.
class Database {
 public:
  Database(rocksdb::DB* db, rocksdb::ColumnFamilyOptions family_options)
      : db_(db), family_options_(std::move(family_options)) {}

  ~Database() {
    // A store closed with batches still held keeps them, as a kLogged write would have.
    {
      core::MutexLock lock(gathered_lock_);
      write_gathered(nullptr, false).PermitUncheckedError();
    }
    for (auto& [name, family] : families_) db_->DestroyColumnFamilyHandle(family);
    families_.clear();
    db_->Close().PermitUncheckedError();
    delete db_;
  }

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Bytes of the batches applied through Storage::write since the database was opened.
  std::atomic<std::uint64_t> batch_bytes_written{0};

  void adopt(const std::string& name, rocksdb::ColumnFamilyHandle* family) {
    families_.emplace(name, family);
  }

  // The family of that name, created when the database has none.
  std::expected<rocksdb::ColumnFamilyHandle*, rocksdb::Status> family(const std::string& name) {
    std::lock_guard lock(families_lock_);
    if (auto it = families_.find(name); it != families_.end()) return it->second;
    rocksdb::ColumnFamilyHandle* created = nullptr;
    rocksdb::Status status = db_->CreateColumnFamily(family_options_, name, &created);
    if (!status.ok()) return std::unexpected(status);
    families_.emplace(name, created);
    return created;
  }

  rocksdb::DB* db() const { return db_; }

  // Holds the batch after those held before it, for one later write.
  void gather(const rocksdb::WriteBatch& batch) {
    core::MutexLock lock(gathered_lock_);
    const std::string& rep = batch.Data();
    gathered_.append(rep, kBatchHeader, std::string::npos);
    gathered_count_ += batch.Count();
    has_gathered_.store(true, std::memory_order_release);
  }

  // Writes what is held, followed by `with` when given, in one write: synced or not.
  rocksdb::Status write_through(const rocksdb::WriteBatch* with, bool sync) {
    core::MutexLock lock(gathered_lock_);
    return write_gathered(with, sync);
  }

  bool holds_gathered() const { return has_gathered_.load(std::memory_order_acquire); }

  // Before a read: writes what is held, unsynced, so the read sees it. When that fails the
  // batches stay held and the read goes on without them; the writer's next write or sync tries
  // them again and is told.
  void settle_for_read() {
    if (!has_gathered_.load(std::memory_order_acquire)) return;
    core::MutexLock lock(gathered_lock_);
    write_gathered(nullptr, false).PermitUncheckedError();
  }

 private:
  // A RocksDB batch is a 12-byte header (sequence number, then the record count as a
  // little-endian 32-bit number) followed by its records; batches join by their records.
  static constexpr std::size_t kBatchHeader = 12;

  // The lock is held across the write so that held batches reach the log in the order they
  // came, whichever thread writes them. A failed write keeps them held: once the database takes
  // writes again (Storage::resume), the next write puts them in before its own, and the store
  // catches up with what its writer was told was written.
  rocksdb::Status write_gathered(const rocksdb::WriteBatch* with, bool sync)
      REQUIRES(gathered_lock_) {
    rocksdb::WriteOptions options;
    options.sync = sync;
    if (gathered_count_ == 0) {
      if (with == nullptr) return rocksdb::Status::OK();
      return db_->Write(options, const_cast<rocksdb::WriteBatch*>(with));
    }
    std::string rep(kBatchHeader, '\0');
    std::uint32_t count = gathered_count_;
    rep.reserve(kBatchHeader + gathered_.size() + (with != nullptr ? with->GetDataSize() : 0));
    rep += gathered_;
    if (with != nullptr) {
      rep.append(with->Data(), kBatchHeader, std::string::npos);
      count += with->Count();
    }
    for (std::size_t b = 0; b < 4; ++b) rep[8 + b] = static_cast<char>((count >> (8 * b)) & 0xFF);
    rocksdb::WriteBatch joined(std::move(rep));
    rocksdb::Status status = db_->Write(options, &joined);
    if (status.ok()) {
      gathered_.clear();
      gathered_count_ = 0;
      has_gathered_.store(false, std::memory_order_release);
    }
    return status;
  }

  rocksdb::DB* db_;
  rocksdb::ColumnFamilyOptions family_options_;
  std::mutex families_lock_;
  std::unordered_map<std::string, rocksdb::ColumnFamilyHandle*> families_;
  // The records of the held kGathered batches, without a header, and how many. The families
  // they name live as long as the database, so nothing else needs holding.
  core::Mutex gathered_lock_;
  std::string gathered_ GUARDED_BY(gathered_lock_);
  std::uint32_t gathered_count_ GUARDED_BY(gathered_lock_) = 0;
  std::atomic<bool> has_gathered_{false};
};

class Tree {
 public:
  Tree(std::string name, std::shared_ptr<Database> database, rocksdb::ColumnFamilyHandle* family)
      : name_(std::move(name)), database_(std::move(database)), family_(family) {}

  const std::string& name() const { return name_; }
  rocksdb::DB* db() const { return database_->db(); }
  rocksdb::ColumnFamilyHandle* family() const { return family_; }
  void settle_for_read() const { database_->settle_for_read(); }

 private:
  std::string name_;
  std::shared_ptr<Database> database_;  // keeps the family handle valid
  rocksdb::ColumnFamilyHandle* family_;
};

namespace {

std::expected<TreeHandle, rocksdb::Status> open_family(const std::shared_ptr<Database>& database,
                                                       std::string_view name) {
  std::string key(name);
  auto family = database->family(key);
  if (!family) return std::unexpected(family.error());
  return std::make_shared<const Tree>(std::move(key), database, *family);
}

// One pass over a tree from `start`, calling `visit(key, value)` until it returns false.
template <class Visit>
rocksdb::Status iterate(const Tree& tree, ByteSpan start, Visit&& visit) {
  tree.settle_for_read();
  rocksdb::ReadOptions options;
  options.fill_cache = false;  // whole-tree scans would only evict the hot blocks
  std::unique_ptr<rocksdb::Iterator> it(tree.db()->NewIterator(options, tree.family()));
  for (it->Seek(slice(start)); it->Valid(); it->Next()) {
    if (!visit(it->key(), it->value())) break;
  }
  return it->status();
}

}  // namespace

// ---- WriteBatch ----

struct WriteBatch::Impl {
  explicit Impl(std::size_t reserved_bytes = 0) : batch(reserved_bytes) {}
  rocksdb::WriteBatch batch;
  std::vector<TreeHandle> trees;  // keeps the families alive until the batch is written
};

WriteBatch::WriteBatch() : impl_(std::make_unique<Impl>()) {}
WriteBatch::WriteBatch(std::size_t reserved_bytes)
    : impl_(std::make_unique<Impl>(reserved_bytes)) {}
WriteBatch::~WriteBatch() = default;
WriteBatch::WriteBatch(WriteBatch&&) noexcept = default;
WriteBatch& WriteBatch::operator=(WriteBatch&&) noexcept = default;

void WriteBatch::put(const TreeHandle& tree, ByteSpan key, ByteSpan value) {
  impl_->batch.Put(tree->family(), slice(key), slice(value)).PermitUncheckedError();
  impl_->trees.push_back(tree);
}

void WriteBatch::put_parts(const TreeHandle& tree, ByteSpan key,
                           std::span<const ByteSpan> value_parts) {
  std::vector<rocksdb::Slice> slices;
  slices.reserve(value_parts.size());
  for (const ByteSpan part : value_parts) slices.push_back(slice(part));
  const rocksdb::Slice key_slice = slice(key);
  impl_->batch
      .Put(tree->family(), rocksdb::SliceParts(&key_slice, 1),
           rocksdb::SliceParts(slices.data(), static_cast<int>(slices.size())))
      .PermitUncheckedError();
  impl_->trees.push_back(tree);
}

void WriteBatch::remove(const TreeHandle& tree, ByteSpan key) {
  impl_->batch.Delete(tree->family(), slice(key)).PermitUncheckedError();
  impl_->trees.push_back(tree);
}

void WriteBatch::remove_range(const TreeHandle& tree, ByteSpan first, ByteSpan last) {
  // A range deletion ends before its limit, so the last key goes by itself.
  impl_->batch.DeleteRange(tree->family(), slice(first), slice(last)).PermitUncheckedError();
  impl_->batch.Delete(tree->family(), slice(last)).PermitUncheckedError();
  impl_->trees.push_back(tree);
}

std::size_t WriteBatch::operation_count() const { return impl_->batch.Count(); }
std::size_t WriteBatch::byte_size() const { return impl_->batch.GetDataSize(); }

// ---- Storage ----

StorageConfig default_data_dir() { return StorageConfig{}; }

Storage::Storage(std::shared_ptr<Database> database) : database_(std::move(database)) {}

Storage::Storage(const Storage& other) : database_(other.database_) {
  std::shared_lock lock(other.trees_lock_);
  trees_ = other.trees_;
}

Storage& Storage::operator=(const Storage& other) {
  if (this == &other) return *this;
  std::unordered_map<std::string, TreeHandle> copied;
  {
    std::shared_lock lock(other.trees_lock_);
    copied = other.trees_;
  }
  std::unique_lock lock(trees_lock_);
  database_ = other.database_;
  trees_ = std::move(copied);
  return *this;
}

Storage::Storage(Storage&& other) noexcept : database_(std::move(other.database_)) {
  std::unique_lock lock(other.trees_lock_);
  trees_ = std::move(other.trees_);
}

Storage& Storage::operator=(Storage&& other) noexcept {
  if (this == &other) return *this;
  std::unordered_map<std::string, TreeHandle> moved;
  {
    std::unique_lock lock(other.trees_lock_);
    moved = std::move(other.trees_);
  }
  std::unique_lock lock(trees_lock_);
  database_ = std::move(other.database_);
  trees_ = std::move(moved);
  return *this;
}

Storage::~Storage() = default;

Result<TreeHandle> Storage::open_tree(std::string_view name) const {
  auto tree = open_family(database_, name);
  if (!tree) {
    return core::fail(CoreError::storage_error(
        fmt::format("Failed to open tree '{}': {}", name, tree.error().ToString())));
  }
  std::unique_lock lock(trees_lock_);
  trees_.insert_or_assign(std::string(name), *tree);
  return *tree;
}

Result<TreeHandle> Storage::lookup_tree(std::string_view name) const {
  {
    std::shared_lock lock(trees_lock_);
    if (auto it = trees_.find(std::string(name)); it != trees_.end()) return it->second;
  }
  auto tree = open_family(database_, name);
  if (!tree) return core::fail(storage_error("Tree not found: ", tree.error()));
  return *tree;
}

std::vector<std::string> Storage::registered_trees() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(trees_lock_);
    for (const auto& [name, tree] : trees_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::optional<Bytes>> Storage::tree_get(std::string_view tree_name, ByteSpan key) const {
  auto tree = lookup_tree(tree_name);
  if (!tree) return core::fail(tree.error());
  (*tree)->settle_for_read();
  rocksdb::PinnableSlice value;
  rocksdb::Status status =
      (*tree)->db()->Get(rocksdb::ReadOptions(), (*tree)->family(), slice(key), &value);
  if (status.IsNotFound()) return std::optional<Bytes>();
  if (!status.ok()) return core::fail(storage_error("Get error: ", status));
  return std::optional<Bytes>(to_bytes(value));
}

Result<void> Storage::tree_insert(std::string_view tree_name, ByteSpan key, ByteSpan value) const {
  auto tree = lookup_tree(tree_name);
  if (!tree) return core::fail(tree.error());
  rocksdb::WriteBatch batch;
  batch.Put((*tree)->family(), slice(key), slice(value)).PermitUncheckedError();
  rocksdb::Status status = database_->write_through(&batch, false);
  if (!status.ok()) return core::fail(storage_error("Put error: ", status));
  return {};
}

Result<void> Storage::tree_remove(std::string_view tree_name, ByteSpan key) const {
  auto tree = lookup_tree(tree_name);
  if (!tree) return core::fail(tree.error());
  rocksdb::WriteBatch batch;
  batch.Delete((*tree)->family(), slice(key)).PermitUncheckedError();
  rocksdb::Status status = database_->write_through(&batch, false);
  if (!status.ok()) return core::fail(storage_error("Delete error: ", status));
  return {};
}

Result<void> Storage::add_clear(WriteBatch& batch, std::string_view tree_name) const {
  auto tree = lookup_tree(tree_name);
  if (!tree) return core::fail(tree.error());
  auto fail_clear = [&](const rocksdb::Status& status) {
    return core::fail(CoreError::storage_error(
        fmt::format("Clear column '{}': {}", tree_name, status.ToString())));
  };
  // Dropping and recreating the family would leave every other holder of the tree with a dead
  // handle; deleting the span from the first key to the last keeps them all valid.
  (*tree)->settle_for_read();
  std::unique_ptr<rocksdb::Iterator> it(
      (*tree)->db()->NewIterator(rocksdb::ReadOptions(), (*tree)->family()));
  it->SeekToFirst();
  if (!it->Valid()) {
    if (!it->status().ok()) return fail_clear(it->status());
    return {};
  }
  Bytes first = to_bytes(it->key());
  it->SeekToLast();
  if (!it->Valid()) {
    if (!it->status().ok()) return fail_clear(it->status());
    return {};
  }
  batch.remove_range(*tree, first, to_bytes(it->key()));
  return {};
}

Result<void> Storage::clear_tree(std::string_view tree_name) const {
  WriteBatch batch;
  if (auto added = add_clear(batch, tree_name); !added) return added;
  if (batch.operation_count() == 0) return {};
  rocksdb::Status status = database_->write_through(&batch.impl_->batch, false);
  if (!status.ok()) {
    return core::fail(CoreError::storage_error(
        fmt::format("Clear column '{}': {}", tree_name, status.ToString())));
  }
  return {};
}

Result<std::vector<Bytes>> Storage::scan_keys(std::string_view tree_name) const {
  auto tree = lookup_tree(tree_name);
  if (!tree) return core::fail(tree.error());
  std::vector<Bytes> keys;
  rocksdb::Status status =
      iterate(**tree, {}, [&](const rocksdb::Slice& key, const rocksdb::Slice&) {
        keys.push_back(to_bytes(key));
        return true;
      });
  if (!status.ok()) return core::fail(storage_error("Iterator error: ", status));
  return keys;
}

Result<std::vector<KeyValue>> Storage::scan_entries(std::string_view tree_name,
                                                    ByteSpan prefix) const {
  auto tree = lookup_tree(tree_name);
  if (!tree) return core::fail(tree.error());
  std::vector<KeyValue> entries;
  rocksdb::Slice wanted = slice(prefix);
  rocksdb::Status status =
      iterate(**tree, prefix, [&](const rocksdb::Slice& key, const rocksdb::Slice& value) {
        if (!key.starts_with(wanted)) return false;
        entries.emplace_back(to_bytes(key), to_bytes(value));
        return true;
      });
  if (!status.ok()) return core::fail(storage_error("Iterator error: ", status));
  return entries;
}

Result<void> Storage::write(const WriteBatch& batch, Durability durability) const {
  if (batch.operation_count() == 0) return {};
  if (durability == Durability::kGathered) {
    database_->gather(batch.impl_->batch);
  } else {
    rocksdb::Status status =
        database_->write_through(&batch.impl_->batch, durability == Durability::kSynced);
    if (!status.ok()) return core::fail(storage_error("Put error: ", status));
  }
  database_->batch_bytes_written.fetch_add(batch.byte_size(), std::memory_order_relaxed);
  return {};
}

Result<void> Storage::sync() const {
  if (database_->holds_gathered()) {
    rocksdb::Status status = database_->write_through(nullptr, true);
    if (!status.ok()) return core::fail(storage_error("Put error: ", status));
    return {};
  }
  rocksdb::Status status = database_->db()->FlushWAL(/*sync=*/true);
  if (!status.ok()) return core::fail(storage_error("Sync error: ", status));
  return {};
}

Result<void> Storage::resume() const {
  rocksdb::Status status = database_->db()->Resume();
  if (!status.ok()) return core::fail(storage_error("Resume error: ", status));
  return {};
}

std::uint64_t Storage::batch_bytes_written() const {
  return database_->batch_bytes_written.load(std::memory_order_relaxed);
}

namespace {
constexpr std::size_t kTreeWriteBufferBytes = std::size_t{8} << 20;
constexpr std::size_t kStoreWriteBufferBytes = std::size_t{32} << 20;
// Values from this size on are kept in blob files beside the tables, the tables holding only
// where each lies. Left inline, one such value (a state checkpoint is tens of MiB) fills the
// table block it lands in, and every read of a small key near it, or a scan passing over it,
// decompresses that whole block again, since it is too large for the block cache to keep.
constexpr std::uint64_t kSeparateValueBytes = std::uint64_t{256} << 10;
}  // namespace

// ---- opening ----

Result<Storage> open_storage(const StorageConfig& config) {
  return open_storage_in_env(config, nullptr);
}

Result<Storage> open_storage_in_env(const StorageConfig& config, rocksdb::Env* env) {
  constexpr std::uint64_t kMaxCacheMb = std::numeric_limits<std::size_t>::max() >> 20;
  const std::size_t cache_bytes = static_cast<std::size_t>(std::min(config.cache_mb, kMaxCacheMb))
                                  << 20;

  rocksdb::BlockBasedTableOptions table_options;
  table_options.block_cache = rocksdb::NewLRUCache(cache_bytes);
  rocksdb::ColumnFamilyOptions family_options;
  family_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table_options));
  // Each tree's writes wait in memory until a flush: left at the library's sizes, the eleven
  // trees of a node that syncs (and so writes) hold up to 64 MiB each, twice over, where a node
  // that only loaded its chain holds none.
  family_options.write_buffer_size = kTreeWriteBufferBytes;
  family_options.enable_blob_files = true;
  family_options.min_blob_size = kSeparateValueBytes;
  // A blob file's values still read are moved on by the compactions that pass over it, so the
  // space of overwritten values (every checkpoint replaces the one before) is given back.
  family_options.enable_blob_garbage_collection = true;

  auto site = inspect_site(config.path);
  if (!site) return core::fail(site.error());

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = *site == Site::kNew;
  db_options.create_missing_column_families = true;
  db_options.info_log = std::make_shared<StoreLogger>();
  db_options.paranoid_checks = true;
  // And all the trees together: past this the fullest is flushed, whatever each one holds.
  db_options.db_write_buffer_size = kStoreWriteBufferBytes;
  // And the log as far: past it the trees whose writes the oldest log still holds are flushed,
  // so that it can go. Left at the library's default, a tree that takes few writes keeps every
  // log since its last flush, hundreds of MiB holding the state checkpoints written since,
  // and the opening after a kill reads them all again.
  db_options.max_total_wal_size = kStoreWriteBufferBytes;
  // The node is only ever stopped by being killed: the log is always written, and on reopening
  // a record torn at the very end of the log (a write that was never acknowledged) is dropped,
  // so the store comes back as of the last whole write. Damage anywhere else refuses the
  // opening instead of recovering to the point before it.
  db_options.manual_wal_flush = false;
  db_options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  // Table files are opened on one thread: the default starts a pool of threads per tree at
  // every opening, which costs far more than opening the few files of a node's trees.
  db_options.max_file_opening_threads = 1;
  if (env != nullptr) db_options.env = env;

  if (*site == Site::kNew) {
    std::vector<std::string> trees = {rocksdb::kDefaultColumnFamilyName};
    trees.insert(trees.end(), kStandardTrees.begin(), kStandardTrees.end());
    if (auto created =
            detail::create_store_beside(config.path, db_options, family_options, trees, env)) {
      db_options.create_if_missing = false;
    } else {
      // Where the directory cannot be renamed into place, RocksDB creates the store there, with
      // its own syncs.
      state_log()->info("Creating the store in place: {}", created.error().to_string());
      // Made here so that RocksDB does not report the missing directory as an error.
      std::error_code error;
      std::filesystem::create_directories(config.path, error);
    }
  }

  // RocksDB opens a database only together with all of its column families.
  std::vector<std::string> names;
  rocksdb::Status listed = rocksdb::DB::ListColumnFamilies(db_options, config.path, &names);
  if (!listed.ok() || names.empty()) names = {rocksdb::kDefaultColumnFamilyName};
  // A new database gets the standard trees in the same step that creates it, rather than one
  // synced catalogue update per tree.
  for (std::string_view tree : kStandardTrees) {
    if (std::find(names.begin(), names.end(), tree) == names.end()) names.emplace_back(tree);
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(names.size());
  for (const auto& name : names) descriptors.emplace_back(name, family_options);

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  rocksdb::Status status = rocksdb::DB::Open(db_options, config.path, descriptors, &handles, &db);
  if (!status.ok()) return core::fail(open_error(config.path, status));

  auto database = std::make_shared<Database>(db, family_options);
  for (std::size_t i = 0; i < handles.size(); ++i) database->adopt(names[i], handles[i]);

  Storage storage(std::move(database));
  for (std::string_view tree : kStandardTrees) {
    auto opened = storage.open_tree(tree);
    if (!opened) return core::fail(opened.error());
  }
  return storage;
}

}  // namespace orvane::storage
