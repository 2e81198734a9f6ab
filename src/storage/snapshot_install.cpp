#include "storage/snapshot_install.h"

#include <optional>

#include "storage/block_reads.h"
#include "storage/log.h"
#include "storage/persistence.h"

namespace orvane::storage {

void apply_snapshot_state(ChainState& state, std::uint64_t height, const core::Hash& state_root,
                          const std::vector<core::UtxoEntry>& outputs) {
  state.replace_utxos(outputs);
  state.height = height;
  state.state_root = state_root;
  state.zelvance_accumulator.reset();
  state.block_priors.clear();  // no block below the anchor can be undone
  state_log()->info("Chain state applied from snapshot: height {}, {} UTXOs, root {}", height,
                    state.utxos.size(), state_root.to_string());
}

Result<void> install_snapshot(ChainState& state, SnapshotChainState snapshot, WriteBatch with) {
  if (snapshot.tip_block && state.storage) {
    // Into the same batch as the state rather than a write of its own, so the tip and the state
    // it belongs to land together.
    auto blocks = state.storage->lookup_tree(kBlocksTree);
    if (!blocks) return core::fail(blocks.error());
    with.put(*blocks, height_key(snapshot.tip_block->header.height),
             snapshot.tip_block->to_bytes());
  }
  // The installation replaces nearly every part, so a whole copy is what a failed write puts back.
  std::optional<ChainState> before;
  if (state.storage) before = state.clone();
  apply_snapshot_state(state, snapshot.height, snapshot.state_root, snapshot.outputs);
  state.install_contract_state_blob(std::move(snapshot.contracts));
  state.replace_activity_maps(std::move(static_cast<ActivityMaps&>(snapshot)));
  state.set_seen_txs(std::move(snapshot.seen_txs));
  state.outstanding_forfeits = std::move(snapshot.outstanding_forfeits);
  state.block_heights = std::move(snapshot.block_heights);
  state.gas_burn_records = std::move(snapshot.gas_burn_records);
  state.save_anchor_activity_state();
  auto persisted = persist_chain_state(state, std::move(with));
  if (!persisted && before) state = std::move(*before);
  return persisted;
}

}  // namespace orvane::storage
