// Loading the chain state from the store at start-up: the persisted height and root, the
// block-key check, the replay of every stored block from genesis (unless the node was
// bootstrapped from a snapshot), then the persisted contracts and activity maps.
#pragma once

#include <cstdint>

#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage {

// Blocks read and replayed per batch, so memory stays bounded however long the chain is.
inline constexpr std::uint64_t kReplayBatchBlocks = 256;

// The state held in `storage`, which it keeps as its own handle. Only failed reads of the
// persisted height, state root and snapshot tip fail the load; everything else it tolerates,
// with a warning or an error line where something was found damaged.
Result<ChainState> load_chain_state(Storage storage);

}  // namespace orvane::storage
