// Storage: the handle to the node's one chain database, an ordered key-value store divided into
// named trees (one RocksDB column family each, keys in bytewise order). Every copy of a Storage
// shares the database; each copy keeps its own map of the trees it has opened.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace rocksdb {
class Env;
}

namespace orvane::storage {

using core::Bytes;
using core::ByteSpan;
using core::CoreError;
using core::Result;

struct StorageConfig {
  std::string path = "./orvane-chain-data";
  std::uint64_t cache_mb = 128;  // block cache capacity, in MiB
};

// The default settings; the node replaces the path with its data directory.
StorageConfig default_data_dir();

inline constexpr std::string_view kBlocksTree = "blocks";
inline constexpr std::string_view kBlockHashesTree = "block_hashes";
inline constexpr std::string_view kTransactionsTree = "transactions";
inline constexpr std::string_view kUtxoSetTree = "utxo_set";
inline constexpr std::string_view kChainStateTree = "chain_state";
inline constexpr std::string_view kZelvanceScoresTree = "zelvance_scores";
inline constexpr std::string_view kContractsTree = "contracts";
inline constexpr std::string_view kContractStorageTree = "contract_storage";
inline constexpr std::string_view kGovernanceTree = "governance";
inline constexpr std::string_view kSnapshotTree = "snapshot";

// The trees every opening creates or finds, in the order they are opened.
inline constexpr std::array<std::string_view, 10> kStandardTrees = {
    kBlocksTree,         kBlockHashesTree, kTransactionsTree,    kUtxoSetTree,    kChainStateTree,
    kZelvanceScoresTree, kContractsTree,   kContractStorageTree, kGovernanceTree, kSnapshotTree};

class Database;  // the open store, shared by every copy of a handle
class Tree;      // one opened tree of it

using TreeHandle = std::shared_ptr<const Tree>;
using KeyValue = std::pair<Bytes, Bytes>;

// Puts and removals that Storage::write applies all together or not at all: after a crash at
// any instant the store holds either none of them or every one.
class WriteBatch {
 public:
  WriteBatch();
  // With room for about this many bytes of operations, so that a large batch is not copied as it
  // grows.
  explicit WriteBatch(std::size_t reserved_bytes);
  ~WriteBatch();
  WriteBatch(WriteBatch&&) noexcept;
  WriteBatch& operator=(WriteBatch&&) noexcept;

  void put(const TreeHandle& tree, ByteSpan key, ByteSpan value);
  // put of the value that the parts make one after the other, copied once, into the batch.
  void put_parts(const TreeHandle& tree, ByteSpan key, std::span<const ByteSpan> value_parts);
  void remove(const TreeHandle& tree, ByteSpan key);
  // Every key of the tree from `first` up to and including `last`.
  void remove_range(const TreeHandle& tree, ByteSpan first, ByteSpan last);

  std::size_t operation_count() const;
  // Bytes of the batch's record, keys and values included.
  std::size_t byte_size() const;

 private:
  friend class Storage;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How durable an acknowledged write is. Every write goes through the write-ahead log, so none
// is lost when the process is killed; kSynced also waits until the log is on stable storage,
// so a power loss cannot take it back either. kGathered writes nothing yet: the batch is held,
// after those gathered before it, until the next Storage::sync writes them all in one synced
// write. Until then a kill or a power loss takes back every held batch and nothing else; any
// other read or write of the database first writes what is held, so each read sees every batch
// written before it and the log keeps the order in which they came.
enum class Durability : std::uint8_t { kLogged, kSynced, kGathered };

class Storage {
 public:
  // Copies take the other copy's tree map under its read lock; the trees are shared.
  Storage(const Storage& other);
  Storage& operator=(const Storage& other);
  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;
  ~Storage();

  // The value under the key, or none when it is absent. "Get error: {}".
  Result<std::optional<Bytes>> tree_get(std::string_view tree, ByteSpan key) const;
  // Replaces any earlier value. "Put error: {}".
  Result<void> tree_insert(std::string_view tree, ByteSpan key, ByteSpan value) const;
  // Removing an absent key succeeds. "Delete error: {}".
  Result<void> tree_remove(std::string_view tree, ByteSpan key) const;
  // Deletes the tree's whole key range in one write; the tree itself stays open everywhere.
  // "Clear column '{tree}': {}".
  Result<void> clear_tree(std::string_view tree) const;
  // Every key, in key order. "Iterator error: {}".
  Result<std::vector<Bytes>> scan_keys(std::string_view tree) const;
  // Every entry whose key begins with the prefix, in key order. "Iterator error: {}".
  Result<std::vector<KeyValue>> scan_entries(std::string_view tree, ByteSpan prefix) const;

  // Adds to the batch the removal of every key the tree holds now, as clear_tree would do.
  // "Clear column '{tree}': {}".
  Result<void> add_clear(WriteBatch& batch, std::string_view tree) const;

  // Applies the batch atomically, or with kGathered holds it whole for a later write. Held
  // batches go in first, in the same write; when it fails they stay held. "Put error: {}".
  Result<void> write(const WriteBatch& batch, Durability durability) const;
  // Brings every write the log holds so far to stable storage, as a kSynced write would have:
  // a run of kLogged writes followed by one sync is as durable as the same writes synced one
  // by one. The held kGathered batches go in first, as one synced write, and stay held when it
  // fails. "Sync error: {}", or "Put error: {}" for the held batches.
  Result<void> sync() const;
  // After a failed write the database refuses every later one, even once the cause is gone
  // (space freed, device back), until it is told to resume; this asks it to recover and take
  // writes again. Succeeds at once when no write had failed. "Resume error: {}".
  Result<void> resume() const;
  // Bytes of the batches `write` applied or held since the database was opened, by any copy.
  std::uint64_t batch_bytes_written() const;

  // Opens (creating it if needed) and registers the tree in this copy's map.
  // "Failed to open tree '{name}': {}".
  Result<TreeHandle> open_tree(std::string_view name) const;
  // The registered tree, or else the tree opened on the spot without registering it.
  // "Tree not found: {}".
  Result<TreeHandle> lookup_tree(std::string_view name) const;

  // Names of the trees registered in this copy's map, sorted.
  std::vector<std::string> registered_trees() const;

 private:
  friend Result<Storage> open_storage_in_env(const StorageConfig& config, rocksdb::Env* env);
  explicit Storage(std::shared_ptr<Database> database);

  std::shared_ptr<Database> database_;
  mutable std::shared_mutex trees_lock_;
  mutable std::unordered_map<std::string, TreeHandle> trees_;
};

// Opens the database at config.path and its ten standard trees. A new database is created
// only where the path is absent or an empty directory; a directory with other files, or a
// database damaged anywhere but in a torn last log record, is refused and left untouched.
// "Failed to open database: {}", or the failure of the first tree that does not open.
Result<Storage> open_storage(const StorageConfig& config);
// The same over a given RocksDB environment (the default one when null), which must outlive
// every copy of the handle; tests pass one that fails on demand.
Result<Storage> open_storage_in_env(const StorageConfig& config, rocksdb::Env* env);

}  // namespace orvane::storage
