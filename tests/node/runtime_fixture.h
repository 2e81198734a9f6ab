// What the runtime's tests share: a runtime over a fixed clock, outputs placed straight into a
// chain state, a recording network and the runtime's log.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "node/runtime/network_port.h"
#include "node/runtime/node_runtime.h"
#include "storage/chain_state.h"
#include "storage/outputs.h"
#include "storage/storage.h"

namespace orvane::node::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

inline NodeRuntime make_runtime(std::uint8_t miner = 0x42) {
  return NodeRuntime::make(fixtures::account(miner), fixtures::fixed_clock());
}

// A fresh, empty directory for the running test's store, named after the prefix, the process and
// the test.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

// A runtime over a store of its own in a fresh directory, with a chain state attached to it;
// the store is closed and the directory removed with the object.
struct StoredRuntime {
  explicit StoredRuntime(const std::string& name) : dir(fresh_test_dir(name)) {
    auto opened = storage::open_storage(storage::StorageConfig{dir.string(), 8});
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    runtime.store = *opened;
    runtime.chain_state.emplace();
    runtime.chain_state->storage = *opened;
  }
  ~StoredRuntime() {
    runtime.chain_state.reset();
    runtime.store.reset();
    std::filesystem::remove_all(dir);
  }
  StoredRuntime(const StoredRuntime&) = delete;
  StoredRuntime& operator=(const StoredRuntime&) = delete;

  std::filesystem::path dir;
  NodeRuntime runtime = make_runtime();
};

inline std::shared_ptr<spdlog::logger> runtime_logger() {
  return core::target_log("rezevav::runtime");
}

// An unspent output of `amount` to `owner` under (fill x 32, index).
inline storage::OutPoint place_output(storage::ChainState& state, std::uint8_t fill,
                                      std::uint32_t index, const core::Address& owner,
                                      core::u128 amount, std::string_view lock = {}) {
  core::TxOutput output;
  output.recipient = owner;
  output.amount = core::Amount{amount};
  output.lock_data.assign(lock.begin(), lock.end());
  storage::add_output_utxo(state, fixtures::filled_hash(fill), index, output);
  return {fixtures::filled_hash(fill), index};
}

// An unsealed block on `parent`: the tree and the stake ledger read only heights, links and
// transactions, and `salt` tells siblings apart.
inline core::Block child_of(const core::Block& parent, std::uint64_t salt = 0) {
  return fixtures::block_after(parent.header, fixtures::test_key(1),
                               fixtures::BlockParts({}, fixtures::kBlockSpacing + salt),
                               fixtures::bare_chain_style());
}

// A network that records what the runtime publishes.
class RecordingNetwork final : public NetworkPort {
 public:
  void publish_transaction(const core::Transaction& tx) override { transactions.push_back(tx); }
  void send_transaction(const std::string& peer, const core::Transaction& tx) override {
    sent.emplace_back(peer, tx);
  }
  void publish_block(const core::Block& block) override { blocks.push_back(block); }
  void publish_height(std::uint64_t height) override { heights.push_back(height); }
  network::NetworkStatus status() const override { return {}; }

  std::vector<core::Transaction> transactions;                  // to every peer
  std::vector<std::pair<std::string, core::Transaction>> sent;  // to one peer each
  std::vector<core::Block> blocks;
  std::vector<std::uint64_t> heights;
};

}  // namespace orvane::node::testing
