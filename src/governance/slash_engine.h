// The consensus engine's side of slashing, for the stake-ledger fold: the engine judges
// evidence, and records the offense of every slash the live chain applies.
#pragma once

#include <vector>

#include "consensus/engine.h"
#include "governance/stake_ledger.h"
#include "governance/staking_vault.h"

namespace orvane::governance {

// Judges slash evidence with the engine's own rules. The registry it reads is the engine's as it
// stands, so the engine must have applied the block being folded (and no later one).
class EngineEvidenceJudge final : public SlashEvidenceJudge {
 public:
  explicit EngineEvidenceJudge(const consensus::ConsensusEngine& engine) : engine_(engine) {}

  core::Hash evidence_id(const core::SlashEvidencePayload& evidence) const override;
  bool verify_slash_evidence(const core::SlashEvidencePayload& evidence) const override;
  bool registration_lapsed(const core::Address& address, std::uint64_t height) const override;

 private:
  const consensus::ConsensusEngine& engine_;
};

// Records each slash's offense with the engine, in block order; a missing participant is
// ignored, as the offense and ban are recorded all the same.
void record_slash_offenses(consensus::ConsensusEngine& engine,
                           const std::vector<SlashOutcome>& slashes);

}  // namespace orvane::governance
