// Switching the applied state to another tip of the block tree when the canonical tip moved to a
// branch that does not simply extend the current one.
#pragma once

#include "core/crypto/hash.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// True when the state now stands at `tip`. False when the switch was refused (a block of the
// winning branch fails a gate the chain extension applies, blocks are missing, or the chain state
// could not be brought there): the old tip is kept with every ledger as it was. The block tree
// must exist.
bool reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip);

}  // namespace orvane::node
