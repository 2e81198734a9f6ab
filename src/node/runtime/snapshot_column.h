// The snapshot column: the anchor a snapshot node was bootstrapped from, kept in the store's
// `snapshot` tree so that every later start restores the node from it instead of replaying blocks
// it never had.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"
#include "storage/storage.h"

namespace orvane::node {

namespace snapshot_keys {
inline constexpr std::string_view kUtxos = "utxos";
inline constexpr std::string_view kValidators = "validators";
inline constexpr std::string_view kContracts = "contracts";
inline constexpr std::string_view kTip = "tip";  // height u64, tip hash, last block timestamp u64
inline constexpr std::string_view kConsensus = "consensus";
inline constexpr std::string_view kStakeAnchorVault = "stake_anchor_vault";
inline constexpr std::string_view kStakeAnchorHeight = "stake_anchor_height";
inline constexpr std::string_view kLegacyStakingVault = "staking_vault";
inline constexpr std::string_view kLegacyAppliedStakes = "applied_stakes";
// The imported snapshot itself (its record encoding): the anchor's whole state, ledgers included,
// which the five keys above do not hold. Columns written before it lack it.
inline constexpr std::string_view kAnchorSnapshot = "anchor";
}  // namespace snapshot_keys

inline constexpr std::size_t kSnapshotTipRecordBytes = 48;

// The anchor the five keys hold.
struct SnapshotColumnAnchor {
  std::vector<core::UtxoEntry> utxos;                               // unspent, in output order
  std::vector<std::pair<core::Address, std::uint64_t>> validators;  // address order
  core::ContractStateBlob contracts;
  std::uint64_t height = 0;
  core::Hash tip_hash;
  std::uint64_t last_block_timestamp = 0;
  core::Bytes consensus;
};
void add_snapshot_anchor(const storage::Storage& store, const SnapshotColumnAnchor& anchor,
                         storage::WriteBatch& batch);

// Adds to `batch` the snapshot as the column's anchor record.
void add_anchor_snapshot(const storage::Storage& store, const ChainSnapshot& snapshot,
                         storage::WriteBatch& batch);
// The same for a snapshot already in its record encoding.
void add_anchor_record(const storage::Storage& store, core::ByteSpan record,
                       storage::WriteBatch& batch);
// The column's anchor record; none when absent, unreadable or undecodable.
std::optional<ChainSnapshot> read_anchor_snapshot(const storage::Storage& store);
// Whether the column holds the anchor record, with every ledger at the anchor (an older column
// holds the anchor's outputs, contracts, engine state and stake anchor alone).
bool column_keeps_whole_anchor(const storage::Storage& store);

// Adds to `batch` the five anchor keys from the runtime as it stands, then the stake anchor
// operations of add_stake_anchor. Nothing without a store or a chain state.
void add_snapshot_column(const NodeRuntime& runtime, storage::WriteBatch& batch);
// Removes the two older stake keys and, when the runtime holds an anchor vault, writes it and
// its height. Nothing without a store.
void add_stake_anchor(const NodeRuntime& runtime, storage::WriteBatch& batch);

// The two above written at once; a failed write is logged and otherwise ignored (the next start
// finds the column as it was).
void persist_snapshot_column(const NodeRuntime& runtime);
void save_stake_anchor(const NodeRuntime& runtime);

// A block tree of genesis and the anchor block alone: a snapshot node has nothing below its anchor.
BlockTree anchored_tree(core::Block anchor);

// The restart of a snapshot node: true when the column held a tip record (at least 48 bytes) and
// the runtime now stands at the stored tip above its anchor (the stored blocks above it replayed,
// with every ledger from the anchor kept whole, or through restore_chain_tail on an older
// column), false when there is nothing to restore, or the message of a failed read of the tip
// record. Beyond the stored keys it restores the anchor height (from
// the tip record) and the anchor outputs (from the restored state), without which the node would
// take blocks at or below its anchor and refuse every reorganisation, and marks the chain synced.
[[nodiscard]] core::Result<bool> restore_from_snapshot_column(NodeRuntime& runtime);

// Whether a reorganisation to `candidate` forks at or above the snapshot anchor.
bool reorg_stays_above_anchor(const NodeRuntime& runtime, const core::Hash& candidate);

}  // namespace orvane::node
