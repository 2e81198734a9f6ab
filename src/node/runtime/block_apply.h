// The one way a block joins the live node on top of its tip: the treasury and dividend gates,
// consensus acceptance with the chain state's commit of the block and its ledgers inside it, then
// the ledgers adopted, the tip moved, the stake ledger settled, the consensus inputs of the next
// block set, and what changed shown through the observer. Network extension, production, the
// replay of a reorganisation's winning branch, the replay of a restore and the start-up replay of
// stored blocks all call apply_block, so a node holds the same ledgers whichever way it reached
// its tip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "consensus/engine.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/records/block.h"
#include "storage/chain_state.h"

namespace orvane::node {

struct NodeRuntime;
class ChainObserver;

enum class Applied : std::uint8_t {
  applied,
  leader_refused,      // the proposer was not elected
  treasury_refused,    // a treasury withdrawal is not covered or not due
  dividend_refused,    // the dividend distribution deviates
  consensus_panicked,  // the engine threw while it processed the block
  consensus_refused,   // the engine's checks refused it (`error`)
  store_refused,       // the chain state refused or could not write it (`error`)
  store_threw,         // the commit threw from inside the engine's processing (`error`)
};

struct BlockApplication {
  Applied result = Applied::applied;
  std::optional<core::CoreError> error;
  // What the chain state did with the block; none without a chain state.
  std::optional<storage::BlockCommitOutcome> stored;
};

// The chain state's commit of a block: none without a chain state.
using StoreCommit = std::function<std::optional<core::Result<storage::BlockCommitOutcome>>()>;

// Consensus acceptance of `block` with `store` as its commit, which the engine runs once every
// check of its own passed. Any result but `applied` leaves the engine as it was before the block.
[[nodiscard]] BlockApplication accept_block(consensus::ConsensusEngine& engine,
                                            const core::Block& block, const StoreCommit& store,
                                            const core::Clock& clock);

// Whether the proposer's election is checked (a received block) or known (one this node built
// after winning leadership).
enum class Leader : std::uint8_t { verify, proven };

// A block judged now: the gates run, the engine checks it by `clock` and the chain state commits
// it with its ledgers' writes in one write; a store write that failed is noted under
// `store_context`.
struct Judged {
  Leader leader = Leader::verify;
  const core::Clock* clock = nullptr;
  std::string_view store_context;
};

// A block the node accepted before it stored it, read back by the start-up replay: no gate runs,
// the engine applies it unchecked (crediting its work proofs, as its acceptance did), and
// `state` replays it without writing: the runtime's own chain state standing at the block's
// parent, or a scratch state beside one that was loaded at the tip. Nothing is written for it:
// its ledgers' writes and its contract runs' record went with it when it was stored, and no state
// checkpoint is taken.
struct Stored {
  storage::ChainState* state = nullptr;
};

using Acceptance = std::variant<Judged, Stored>;

// Applies `block`, whose parent is the runtime's tip, as `acceptance` says. Any result but
// `applied` leaves the engine, the ledgers and the tip as they were (a stored block is always
// applied). When applied, what becomes of the mempool is the caller's.
[[nodiscard]] BlockApplication apply_block(NodeRuntime& runtime, const core::Block& block,
                                           const Acceptance& acceptance, ChainObserver& views);

// apply_block for a block judged now.
[[nodiscard]] inline BlockApplication apply_block(NodeRuntime& runtime, const core::Block& block,
                                                  Leader leader, const core::Clock& clock,
                                                  std::string_view store_context,
                                                  ChainObserver& views) {
  return apply_block(runtime, block, Judged{leader, &clock, store_context}, views);
}

}  // namespace orvane::node
