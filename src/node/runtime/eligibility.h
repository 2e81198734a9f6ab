// Whether the node may produce blocks now, with the reason the main loop puts into its log lines,
// and the check of a work proof a peer sent alone.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/zelvance_proof.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// Heights from which a node needs fifteen minutes of stable sync before it mines, instead of two.
inline constexpr std::uint64_t kMatureChainHeight = 30'000;
inline constexpr std::uint64_t kMatureCooldownSecs = 900;
inline constexpr std::uint64_t kYoungCooldownSecs = 120;
// A node this many blocks behind its best peer on a mature chain does not mine at all.
inline constexpr std::uint64_t kUnstableGapBlocks = 20;
inline constexpr std::uint32_t kMaxZelvanceQuality = 10'000;

struct MiningEligibility {
  bool eligible = false;
  std::string reason;

  friend bool operator==(const MiningEligibility&, const MiningEligibility&) = default;
};

// The first rule that applies, in this order: bootstrap mode on its turn (as a committee member
// for the next height, or as the bootstrap leader when that committee is empty); height 0 (a
// genesis candidate); on a mature chain, refused while 20 or more blocks behind or within 15
// minutes of catching up, else ready; on a young chain, refused within 2 minutes of catching up,
// else allowed. Not caught up (caught_up_at 0) counts as just caught up. `now_unix` is the
// pass's wall clock in Unix seconds.
MiningEligibility mining_eligibility(const NodeRuntime& runtime, std::uint64_t now_unix);

// A work proof from a peer: refused with a warning when its quality is above 10000 or the
// consensus engine's checks reject it; accepted otherwise. It credits nothing: scores move only
// with the proofs that blocks of the chain carry.
bool handle_zelvance_proof(NodeRuntime& runtime, const core::ZelvanceProof& proof);

}  // namespace orvane::node
