/*
 * Decides from the runtime's sync state and the caller's clock whether a block may be produced,
 * and vets a lone work proof. The mining decision is a chain of early returns over a const
 * runtime, so the order of the tests is itself the rule. The proof check runs a cheap range test
 * before asking the consensus engine, and its outcome is only logged and returned.
 */
#include "node/runtime/eligibility.h"

#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "node/runtime/detail/log.h"

namespace orvane::node {

namespace {

// Clamps to 0, since the unsigned subtraction would wrap once the cooldown has passed.
std::uint64_t remaining(std::uint64_t cooldown, std::uint64_t elapsed) {
  return elapsed >= cooldown ? 0 : cooldown - elapsed;
}

}  // namespace

MiningEligibility mining_eligibility(const NodeRuntime& runtime, std::uint64_t now_unix) {
  if (runtime.bootstrap_mode && runtime.bootstrap_turn) {
    // At the largest height, adding 1 would wrap to 0 and ask for the wrong committee.
    const std::uint64_t next = runtime.height == std::numeric_limits<std::uint64_t>::max()
                                   ? runtime.height
                                   : runtime.height + 1;
    if (!runtime.consensus.select_committee(next).empty()) return {true, "poz committee member"};
    return {true, "bootstrap leader (no competing chain observed)"};
  }
  if (runtime.height == 0) return {true, "genesis candidate (no chain history)"};

  // A clock behind caught_up_at counts as 0 seconds elapsed; a wrapped difference would pass
  // either cooldown at once.
  const std::uint64_t elapsed =
      now_unix > runtime.caught_up_at ? now_unix - runtime.caught_up_at : 0;
  // Tested apart from elapsed: with caught_up_at at 0, elapsed equals now_unix, which would pass
  // for a long stable time.
  const bool caught_up = runtime.caught_up_at != 0;
  if (runtime.height >= kMatureChainHeight) {
    if (runtime.blocks_behind >= kUnstableGapBlocks) {
      return {false, "network unstable or disconnected"};
    }
    if (!caught_up || elapsed < kMatureCooldownSecs) {
      // With 250 of the 900 seconds elapsed, 650 are left and the reason reads 10m50s.
      const std::uint64_t left = remaining(kMatureCooldownSecs, elapsed);
      return {false,
              fmt::format("need {}m{}s stable after catch-up to mine", left / 60, left % 60)};
    }
    return {true, "ready"};
  }
  if (!caught_up || elapsed < kYoungCooldownSecs) {
    return {false, fmt::format("need {}s stable after catch-up to mine",
                               remaining(kYoungCooldownSecs, elapsed))};
  }
  return {true, "bootstrap"};
}

bool handle_zelvance_proof(NodeRuntime& runtime, const core::ZelvanceProof& proof) {
  // A quality of exactly 10000 still passes to the engine.
  if (proof.quality_score > kMaxZelvanceQuality) {
    runtime_log()->warn("Invalid zelvance proof: quality_score {} exceeds max",
                        proof.quality_score);
    return false;
  }
  // Checked, not credited: a proof counts once a block of the chain carries it.
  if (auto verified = runtime.consensus.check_zelvance_proof(proof); !verified) {
    runtime_log()->warn("Consensus rejected zelvance proof: {}", verified.error().to_string());
    return false;
  }
  runtime_log()->info("Zelvance proof accepted: {} quality={} from {}",
                      core::zelvance_activity_name(proof.activity_type), proof.quality_score,
                      proof.participant);
  return true;
}

}  // namespace orvane::node
