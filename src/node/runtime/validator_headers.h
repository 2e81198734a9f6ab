// Whether a block the node cannot join to its chain yet still shows that the chain reached the
// block's height: only a validator can make such a block, so only such a block turns a peer's
// word about a height into something production waits for.
#pragma once

#include "consensus/engine.h"
#include "core/records/header.h"

namespace orvane::node {

// The header's own proofs hold (its VRF proof over its height's election input and its
// signature, by keys that derive its proposer) and its proposer stands in the committee this
// engine picks for the header's height from the validators it knows. A stranger's key makes a
// header that proves itself but names no validator; an empty committee, which lets anyone
// propose during bootstrap, vouches for no one. Height 0 is never such a block.
[[nodiscard]] bool header_from_known_validator(const consensus::ConsensusEngine& engine,
                                               const core::BlockHeader& header);

}  // namespace orvane::node
