// Reads of stored blocks: by height, over a range of heights, and the highest stored height.
// Blocks are kept in tree `blocks` under their height as 8 little-endian bytes, so the tree's key
// order is not height order: blocks are looked up by exact key, never by scan order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/block.h"
#include "core/base/bytes.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage {

// The most stored block bytes one range read gathers: 64 MiB.
inline constexpr std::uint64_t kBlockRangeByteBudget = 67'108'864;

// The key of a height in `blocks`: 8 bytes, least significant first.
core::Bytes height_key(std::uint64_t height);
// The height of a key of `blocks`; none unless the key is exactly 8 bytes.
std::optional<std::uint64_t> height_of_key(core::ByteSpan key);

// A stored block value in the current layout or, only when that fails, in the legacy one with
// its transactions converted; none when neither reads. Trailing bytes are ignored.
std::optional<core::Block> decode_block_compat(core::ByteSpan bytes);

// The highest height key of `blocks` found by reading every key of the tree: the fallback of the
// reads below, linear in the chain's length. The counts of 8-byte keys and of all keys, when
// asked for, are what the scan saw.
Result<std::uint64_t> scan_highest_block_key(const Storage& storage,
                                             std::uint64_t* eight_byte_keys = nullptr,
                                             std::uint64_t* all_keys = nullptr);

// The highest stored block, read in a few keys: the persisted chain height, when the store holds
// the block it names, and the run of blocks stored right above it. A commit writes its block and
// the height in one write, and every undo removes its blocks with the height lowered in the same
// write, so a store this node wrote holds no block above it; a store of an older node may hold a
// run there, which this steps over. None when the persisted height is absent, damaged or
// unreadable, or names no stored block: the caller then scans (scan_highest_block_key). A block
// stored past a missing height is not seen, as no replay or restore could reach it either.
std::optional<std::uint64_t> highest_block_above_persisted_height(const Storage& storage);

// At most `count` blocks of consecutive heights from `start`, in height order. The list ends
// early, without failing, at the first missing height or read error, before the block whose
// bytes would take the total past the byte budget, at a block that decodes under neither
// layout (each of the last two with a warning), and before passing the largest height.
std::vector<core::Block> get_blocks_range(const ChainState& state, std::uint64_t start,
                                          std::uint64_t count,
                                          std::uint64_t byte_budget = kBlockRangeByteBudget);

}  // namespace orvane::storage
