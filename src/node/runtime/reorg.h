// Switching the applied state to another tip of the block tree when the canonical tip moved to a
// branch that does not simply extend the current one.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// What became of a switch. Anything but kSwitched keeps the old tip with every ledger as it was;
// each refusal has been logged with its reason.
enum class ReorgOutcome : std::uint8_t {
  kSwitched,       // the state now stands at the tip
  kRefused,        // a block of the winning branch fails a gate the chain extension applies (its
                   // leader, its replay, its dividends): it, or the tip, left the tree
  kBlocksMissing,  // the tree and the store lack blocks of the winning chain; a re-sync fetches
                   // them
  kBelowAnchor,    // a snapshot node would have to walk below the blocks it holds, or start from
                   // ledgers at its anchor that its column does not keep
  kNotStored,      // the chain state could not be brought there: an undo, an apply or the
                   // store's write failed (a store failure is noted on the runtime)
};

// Moves the runtime, the engine, the chain state and the views to `tip` of the block tree. The
// block tree must exist.
[[nodiscard]] ReorgOutcome reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip);

}  // namespace orvane::node
