// Loading the chain state from the store at start-up: the persisted height and root, the
// block-key check, the replay of every stored block from genesis (unless the node was
// bootstrapped from a snapshot), then the persisted contracts and activity maps.
#pragma once

#include <cstdint>
#include <functional>

#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage {

// Blocks read and replayed per batch, so memory stays bounded however long the chain is.
inline constexpr std::uint64_t kReplayBatchBlocks = 256;

// Told of each block the start-up replay applied, in height order, with the positions it
// dropped: what the consensus engine and the ledgers replay the block with, so that they act on
// the transactions the chain state admitted, as they did when the block was committed.
using ReplayObserver = std::function<void(const core::Block& block, const DroppedSet& dropped)>;

// Whether the load applies the stored blocks to the state: every one from genesis, or none when
// the caller installs a state taken after one of them and applies those above it itself.
enum class LoadReplay : std::uint8_t { from_genesis, none };

// The state held in `storage`, which it keeps as its own handle; `on_replayed`, when given,
// hears of every block replayed. Only failed reads of the
// persisted height, state root and snapshot tip fail the load; everything else it tolerates,
// with a warning or an error line where something was found damaged.
Result<ChainState> load_chain_state(Storage storage, const ReplayObserver& on_replayed = {},
                                    LoadReplay replay = LoadReplay::from_genesis);

}  // namespace orvane::storage
