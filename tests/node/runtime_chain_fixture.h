// Chains a runtime accepts from peers: sealed blocks by one proposer whose coinbase carries the
// reward split the chain state checks, and a runtime that proposer may lead, on a fresh store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/block.h"
#include "core/records/transaction.h"
#include "fixtures/chain.h"
#include "fixtures/runtime_chain.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/storage_attach.h"
#include "runtime_fixture.h"
#include "storage/startup_load.h"
#include "storage/storage.h"

namespace orvane::node::testing {

// Block 1 is stamped this far before the fixed clock, so a chain of a few thousand blocks at
// five-second spacing still lies in the clock's past.
using fixtures::kFirstBlockAge;

// The proposer every runtime of these tests elects: test key 1, the engine's one local validator.
inline const fixtures::TestKey& chain_proposer() {
  static const fixtures::TestKey key = fixtures::test_key(1);
  return key;
}

// The block after `parent`, `gap` seconds later, with the full-split coinbase of its height
// paying `miner` the node share, then `transactions`, sealed by the proposer.
inline core::Block block_after(const core::Block& parent,
                               std::vector<core::Transaction> transactions = {},
                               std::uint64_t gap = 5,
                               const core::Address& miner = chain_proposer().address,
                               const fixtures::TestKey& proposer = chain_proposer()) {
  fixtures::BlockParts parts(std::move(transactions), gap);
  parts.miner = miner;
  return fixtures::block_after(parent.header, proposer, std::move(parts),
                               fixtures::peer_chain_style());
}

// `count` coinbase-only blocks after `parent`, oldest first.
inline std::vector<core::Block> blocks_after(const core::Block& parent, std::size_t count,
                                             std::uint64_t gap = 5) {
  fixtures::ChainBuilder chain(chain_proposer(), fixtures::peer_chain_style(), parent);
  for (std::size_t i = 0; i < count; ++i) chain.add(fixtures::BlockParts({}, gap));
  return {chain.blocks().begin() + 1, chain.blocks().end()};
}

// A runtime on `dir` (a fresh store unless it already holds a chain) that elects the proposer,
// restored from what the store holds and with its block tree seeded.
inline NodeRuntime runtime_on(const std::filesystem::path& dir,
                              std::uint64_t epoch_blocks = kRuntimeEpochBlocks) {
  NodeRuntime runtime = make_runtime();
  runtime.epoch_blocks = epoch_blocks;
  runtime.consensus.set_local_validator(chain_proposer().address,
                                        fixtures::vrf_key_of(chain_proposer().address));
  EXPECT_TRUE(attach_storage(runtime, dir).has_value());
  restore_runtime(runtime);
  rebuild_chain_anchor(runtime);
  return runtime;
}

// Opens the store `config` names over `env` (one whose writes a test can make fail) and gives it
// to `runtime` with the chain state it holds and the anchor rebuilt from that.
inline ::testing::AssertionResult attach_store_in_env(NodeRuntime& runtime,
                                                      const storage::StorageConfig& config,
                                                      rocksdb::Env* env) {
  auto store = storage::open_storage_in_env(config, env);
  if (!store)
    return ::testing::AssertionFailure() << "the store did not open: " << store.error().to_string();
  auto state = storage::load_chain_state(*store);
  if (!state)
    return ::testing::AssertionFailure()
           << "its chain state did not load: " << state.error().to_string();
  runtime.store = std::move(*store);
  runtime.chain_state = std::move(*state);
  rebuild_chain_anchor(runtime);
  return ::testing::AssertionSuccess();
}

// The same runtime without a store.
inline NodeRuntime runtime_without_store() {
  NodeRuntime runtime = make_runtime();
  runtime.consensus.set_local_validator(chain_proposer().address,
                                        fixtures::vrf_key_of(chain_proposer().address));
  rebuild_chain_anchor(runtime);
  return runtime;
}

}  // namespace orvane::node::testing
