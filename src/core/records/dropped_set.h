// The transactions of one block that the chain state dropped, by position in the block.
#pragma once

#include <cstddef>
#include <set>

namespace orvane::core {

// Positions in `Block::transactions`, not ids: a block may carry the same transaction twice and
// apply one copy while dropping the other.
using DroppedSet = std::set<std::size_t>;

}  // namespace orvane::core
