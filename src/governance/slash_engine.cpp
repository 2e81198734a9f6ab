#include "governance/slash_engine.h"

namespace orvane::governance {

core::Hash EngineEvidenceJudge::evidence_id(const core::SlashEvidencePayload& evidence) const {
  return consensus::SlashEvidence::evidence_id(evidence);
}

bool EngineEvidenceJudge::verify_slash_evidence(const core::SlashEvidencePayload& evidence) const {
  return consensus::ConsensusEngine::verify_slash_evidence(evidence);
}

bool EngineEvidenceJudge::registration_lapsed(const core::Address& address,
                                              std::uint64_t height) const {
  return engine_.registration_lapsed(address, height);
}

void record_slash_offenses(consensus::ConsensusEngine& engine,
                           const std::vector<SlashOutcome>& slashes) {
  // An offender no longer among the participants has the offense logged and the ban set all the
  // same; only the points cut, with no points to cut, is skipped.
  for (const SlashOutcome& s : slashes) (void)engine.record_offense(s.offender, s.offense);
}

}  // namespace orvane::governance
