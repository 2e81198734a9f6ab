// Bringing a fresh runtime up to the state kept in its data directory: the store and chain state
// attached with the RPC maps that survive restarts, and the stored blocks replayed into the
// consensus engine, the stake ledger and the block tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// The contract whose calls the chain state counts as app activity.
inline constexpr std::string_view kActivityContractAddress =
    "ovk10108cb5ef72ddad82b550683c690e8fd2045d81db1408ad60f2f5822fc74a63342de62576b7e1915aa8d";

// Stored blocks read and replayed per batch, so memory stays bounded however long the chain is.
inline constexpr std::uint64_t kRestoreBatchBlocks = 256;

// Opens the store in `data_dir`, loads the chain state from it, hands the store to the RPC state,
// sets the activity contract and restores the miner bindings and day guards. A failure is the
// store's error, with the runtime unchanged. When the store holds a usable state checkpoint
// (state_checkpoint.h) the chain state is installed from it, standing at the checkpoint's block
// with the blocks above it not yet applied, and the checkpoint is kept for restore_runtime, which
// must follow.
[[nodiscard]] core::Result<void> attach_storage(NodeRuntime& runtime,
                                                const std::filesystem::path& data_dir);

// Which ledgers a replay of stored blocks leaves as the per-block step derives them (the forfeits
// in force, governance, stake ledger, rewards tracker, the engine's registry and offences): every
// one, or, over an older snapshot column, every one but those the store holds at the tip in place
// of the anchor's (the governance ledger and the credits), which the caller puts back afterwards.
// Only a replay of every ledger keeps ledger checkpoints: the other's would not hold the ledgers
// at their own blocks.
enum class ReplayLedgers : std::uint8_t { every, over_stored_tip };

// Where the chain state stands when a replay starts: at the stored tip (the load applied every
// block, and the replay re-derives what it needs on a scratch state beside it), or at the block
// below the first one replayed (installed from a state checkpoint), which the replay then brings
// up to the tip itself.
enum class ChainStateAt : std::uint8_t { tip, parent };

// Replays the stored blocks from `from` up to the first gap, in batches of kRestoreBatchBlocks,
// moving height and tip along; each block joins the block tree with the positions the chain
// state dropped from it recorded, so that a later stake rebuild can fold it. With every ledger,
// the runtime's ledgers must be those at block `from - 1`, and the ledgers after the blocks a
// running node keeps checkpoints of (ledger_checkpoints.h) are checkpointed as extension would.
// Gives the number of blocks replayed.
std::uint64_t restore_from_db(NodeRuntime& runtime, std::uint64_t from,
                              ReplayLedgers ledgers = ReplayLedgers::every,
                              ChainStateAt at = ChainStateAt::tip);

// The start-up restore from the store: every ledger from empty (the stake ledger from no anchor)
// through restore_from_db from height 1, or from the state checkpoint attach_storage found and
// through restore_from_db above it; then the stake ledger's position at the restored tip and the
// staking views; the stored governance ledger is read only when no block is restored. Gives the
// number of blocks restored (those the checkpoint covers included); 0 at once, changing nothing,
// when there is no chain state or no stored block above genesis.
std::uint64_t restore_runtime(NodeRuntime& runtime);

// The replay of the stored chain from `from_height` on a snapshot node whose column predates the
// kept anchor, which restore_from_snapshot_column runs after it put the runtime at the anchor:
// from the block above the anchor every block goes through the per-block step onto the anchor's
// outputs, contracts, engine and stake ledger; the governance ledger, the credits and the
// activity and step maps are taken as the store holds them at the tip (docs/design.md, the block
// path). Gives the number of blocks replayed.
std::uint64_t restore_chain_tail(NodeRuntime& runtime, std::uint64_t from_height);

// A reader of the runtime's stored blocks for the block tree, valid while the store is; empty
// without a store (the tree then keeps every body).
[[nodiscard]] BodyReader stored_body_reader(const NodeRuntime& runtime);
// Lets the runtime's tree release the bodies of deep canonical blocks the store holds.
void release_tree_bodies(NodeRuntime& runtime);

// Adds "host:port" of every allow-list entry, as the network normalises it, to `addresses`.
void collect_peer_addresses(const std::vector<std::string>& entries,
                            std::set<std::string>& addresses);

}  // namespace orvane::node
