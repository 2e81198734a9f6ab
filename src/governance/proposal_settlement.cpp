/*
 * Closes proposals whose voting window is over by comparing their tallies with fixed thresholds,
 * and formats amounts as JSON. Status, tallies and settled height all live in the ledger, and
 * since only Open proposals are considered, each is settled once.
 */
#include "governance/proposal_settlement.h"

#include <optional>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "core/records/amount.h"
#include "governance/detail/coins.h"
#include "governance/detail/log.h"

namespace orvane::governance {

using detail::as_coins;

std::vector<core::Hash> finalize_proposals(GovernanceLedger& ledger, std::uint64_t height,
                                           core::u128 circulating_supply) {
  // Wraps the known supply in a function so that both overloads share one set of rules.
  return finalize_proposals(ledger, height, [circulating_supply] { return circulating_supply; });
}

std::vector<core::Hash> finalize_proposals(GovernanceLedger& ledger, std::uint64_t height,
                                           const std::function<core::u128()>& supply_of) {
  std::optional<core::u128> circulating_supply;
  std::vector<core::Hash> settled;
  for (auto& [id, proposal] : ledger.proposals) {
    // A window ending at 1000 is settled from height 1001, because votes are still accepted at
    // 1000 itself.
    if (proposal.status != ProposalStatus::Open || proposal.voting_end_height >= height) continue;
    proposal.settled_height = height;
    const core::u128 turnout = core::saturating_add(
        core::saturating_add(proposal.yes_votes, proposal.no_votes), proposal.abstain_votes);
    // A tie is rejected. Abstentions help to reach the turnout but play no part in yes against no.
    bool passes = proposal.yes_votes > proposal.no_votes && turnout >= kSettlementMinimumVotes;
    if (passes && height >= kQuorumFromHeight) {
      if (!circulating_supply) circulating_supply = supply_of();
      // The division rounds down: a supply of 119 units gives 595 / 100 = 5, and a turnout equal
      // to the quorum passes.
      const core::u128 quorum = core::saturating_mul(*circulating_supply, kQuorumPercent) / 100;
      if (turnout < quorum) {
        passes = false;
        governance_ledger_log()->warn(
            "Proposal 0x{} voided at h{}: turnout {:.2f} ORVANE < {}% of "
            "circulating supply ({:.2f} ORVANE required)",
            core::to_hex(id.bytes), height, as_coins(turnout),
            static_cast<unsigned>(kQuorumPercent), as_coins(quorum));
      }
    }
    proposal.status = passes ? ProposalStatus::Passed : ProposalStatus::Rejected;
    settled.push_back(id);
  }
  return settled;
}

nlohmann::json format_amount_coins(core::u128 amount) {
  return nlohmann::json{{"raw", core::u128_to_decimal(amount)}, {"orvane", as_coins(amount)}};
}

}  // namespace orvane::governance
