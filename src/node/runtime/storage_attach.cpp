#include "node/runtime/storage_attach.h"

#include <spdlog/spdlog.h>

#include "governance/slash_engine.h"
#include "governance/stake_checkpoint.h"
#include "governance/stake_ledger.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/miner_bindings.h"
#include "rpc/rpc_state.h"
#include "storage/block_reads.h"
#include "storage/startup_load.h"
#include "storage/storage.h"

namespace orvane::node {

namespace {

constexpr std::string_view kActivityContractText =
    "ovk10108cb5ef72ddad82b550683c690e8fd2045d81db1408ad60f2f5822fc74a63342de62576b7e1915aa8d";

}  // namespace

core::Result<void> attach_storage(NodeRuntime& runtime, const std::filesystem::path& data_dir) {
  storage::StorageConfig config = storage::default_data_dir();
  config.path = data_dir.string();
  auto store = storage::open_storage(config);
  if (!store) return core::fail(store.error());
  auto state = storage::load_chain_state(*store);
  if (!state) return core::fail(state.error());
  if (runtime.rpc) runtime.rpc->set_database(*store);
  runtime.store = std::move(*store);
  runtime.chain_state = std::move(*state);
  if (auto activity = core::Address::from_str(kActivityContractText)) {
    runtime.chain_state->activity_contract = *activity;
  }
  restore_miner_bindings(runtime);
  return {};
}

std::uint64_t restore_from_db(NodeRuntime& runtime, std::uint64_t from) {
  if (!runtime.chain_state) return 0;
  const std::uint64_t max = runtime.chain_state->max_stored_block_height();
  if (max < from) return 0;
  runtime_log()->info("Restoring chain from DB: {} block(s) to replay from height {}",
                      max - from + 1, from);

  // The chain state applied these blocks at load without keeping what it dropped from each; a
  // scratch state replaying them the same way gives those positions back (from the empty state
  // for a replay from genesis, from the state as it stands for a tail above it).
  storage::ChainState scratch;
  if (from > 1) {
    scratch = runtime.chain_state->clone();
    scratch.storage.reset();
  } else if (auto genesis = runtime.chain_state->get_block(0)) {
    scratch.replay_block(*genesis);
  }
  if (!runtime.block_tree) runtime.block_tree.emplace(core::Block::genesis());

  const governance::EngineEvidenceJudge judge(runtime.consensus);
  const std::uint64_t epoch_blocks = runtime.epoch_blocks;
  const storage::Storage* store = runtime.store ? &*runtime.store : nullptr;
  std::uint64_t replayed = 0;
  while (from <= max && runtime.chain_state) {
    const std::uint64_t count = std::min(max + 1 - from, kRestoreBatchBlocks);
    std::vector<core::Block> batch = storage::get_blocks_range(*runtime.chain_state, from, count);
    if (batch.empty()) {
      runtime_log()->warn("Restore stopped: no blocks found at height {}", from);
      break;
    }
    for (core::Block& block : batch) {
      const DroppedSet dropped = scratch.replay_block(block);
      runtime.consensus.apply_block(block, dropped);
      governance::StakeFoldEnv env;
      env.utxos = &runtime.chain_state->utxos;
      env.judge = &judge;
      governance::fold_stake_ledger(runtime.stake_ledger, block, dropped, env);
      governance::save_stake_checkpoint(runtime.stake_ledger, block.header,
                                        runtime.stake_anchor.height, store);
      const core::Hash hash = block.header.hash();
      runtime.height = block.header.height;
      runtime.tip_hash = hash;
      runtime.block_tree->insert_block(std::move(block));
      runtime.block_tree->record_dropped(hash, dropped);
      ++replayed;
    }
    from += batch.size();
    if (batch.size() < count) break;
  }
  runtime.block_tree->select_canonical_tip();
  runtime.epoch_blocks = epoch_blocks;
  return replayed;
}

}  // namespace orvane::node
