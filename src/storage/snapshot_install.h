// Installing the chain-state part of a snapshot: the outputs, height and root at the anchor, the
// tip block, the contract state and the activity and step maps, in the order snapshot import
// installs them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "core/records/collections.h"
#include "core/records/contract.h"
#include "core/records/utxo.h"
#include "core/rules/activity_ledger.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage {

// `utxos` becomes exactly the unspent entries of the list; height and state root are set and the
// state leaf dropped. Writes nothing to the store; logs "Chain state applied from snapshot: ...".
void apply_snapshot_state(ChainState& state, std::uint64_t height, const core::Hash& state_root,
                          const std::vector<core::UtxoEntry>& outputs);

// What a verified snapshot carries for the chain state.
// Its ActivityMaps base holds the nine activity and step maps; of these, applied_step_keys,
// applied_invite_devices and reward_unlock_deductions come only from newer snapshots, and are
// empty from older ones, like the forfeits, block heights and burn records.
struct SnapshotChainState : ActivityMaps {
  std::uint64_t height = 0;
  core::Hash state_root;
  std::vector<core::UtxoEntry> outputs;
  std::optional<core::Block> tip_block;
  core::ContractStateBlob contracts;
  core::HashSet seen_txs;
  core::AddressAmountMap outstanding_forfeits;
  BlockHeightMap block_heights;
  std::deque<GasBurnRecord> gas_burn_records;
};

// Snapshot import's installation, in its order: apply_snapshot_state, the tip block, the contract
// state, the seven maps the snapshot carries and the maps and records beside them (none of what the
// state held before stays), then the anchor baseline saved from them. The tip
// block, the persisted state and the caller's own operations in `with` (such as the snapshot
// anchor it keeps) are written as one atomic batch, so a restart finds either the old state or
// the installed one whole. Without storage nothing is written. A failed write is the result, and
// leaves the state in memory as it was before the call.
Result<void> install_snapshot(ChainState& state, SnapshotChainState snapshot,
                              WriteBatch with = WriteBatch());

}  // namespace orvane::storage
