#include "node/runtime/validator_headers.h"

#include <algorithm>
#include <vector>

#include "consensus/header_proofs.h"

namespace orvane::node {

bool header_from_known_validator(const consensus::ConsensusEngine& engine,
                                 const core::BlockHeader& header) {
  if (header.height == 0) return false;
  // Membership first: it costs a look-up, the proofs a VRF and a signature check.
  const std::vector<consensus::Participant> committee = engine.select_committee(header.height);
  const bool member =
      std::any_of(committee.begin(), committee.end(),
                  [&](const consensus::Participant& p) { return p.address == header.proposer; });
  return member && consensus::header_proofs_hold(header);
}

}  // namespace orvane::node
