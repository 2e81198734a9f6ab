// A fresh chain database in a temporary directory, removed at the end, with writers of stored
// blocks for the methods that read tree `blocks`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/block.h"
#include "storage/block_reads.h"
#include "storage/storage.h"

namespace orvane::rpc::testing {

class TempStore {
 public:
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-rpc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    reopen();
  }
  ~TempStore() {
    storage_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const storage::Storage& storage() const { return *storage_; }
  // Closes the database (once every other copy of the handle is gone) and opens it again, as a
  // restarted node would.
  void reopen() {
    storage_.reset();
    auto opened = storage::open_storage(storage::StorageConfig{(dir_ / "db").string(), 8});
    if (!opened) throw std::runtime_error(opened.error().to_string());
    storage_.emplace(std::move(*opened));
  }
  void put(std::uint64_t height, const core::Bytes& value) const {
    ASSERT_TRUE(storage_->tree_insert(storage::kBlocksTree, storage::height_key(height), value));
  }
  // The genesis block with its height changed and the transactions given: enough for the reads.
  void put_block(std::uint64_t height, std::vector<core::Transaction> txs) const {
    put(height, block_at(height, std::move(txs)).to_bytes());
  }
  static core::Block block_at(std::uint64_t height, std::vector<core::Transaction> txs = {}) {
    core::Block block = core::Block::genesis();
    block.header.height = height;
    block.header.timestamp += height * 5;
    block.transactions = std::move(txs);
    return block;
  }

 private:
  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
};

}  // namespace orvane::rpc::testing
