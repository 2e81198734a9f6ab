/*
 * Turns governance and staking records into JSON objects, one function for each kind of record.
 * Amounts leave as text, because a 128-bit value does not fit a JSON integer of the library; some
 * rows carry a coin-formatted amount, others the plain decimal one, and staker rows both. The
 * functions read no clock or chain state, so whatever depends on the current height is worked out
 * from the arguments.
 */
#include "rpc/staking_views.h"

#include "core/codec/hex.h"
#include "core/records/amount.h"
#include "governance/proposal_settlement.h"

namespace orvane::rpc {
namespace {

std::string decimal(core::u128 amount) { return core::u128_to_decimal(amount); }

// Dividing first finds the overflow without causing it, and the test of `a` avoids a division by
// zero. A product past the 64-bit range becomes UINT64_MAX instead of wrapping to a small number.
std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

}  // namespace

JsonList proposal_to_json(std::span<const governance::OnChainProposal> proposals) {
  JsonList out;
  out.reserve(proposals.size());
  for (const auto& p : proposals) {
    nlohmann::json voters = nlohmann::json::array();
    for (const auto& voter : p.voters) voters.push_back(voter.to_string());
    // A braced list of pairs that each begin with a string becomes a JSON object. The execution
    // height is the settled height plus 100, so 5000 gives 5100, and it is filled in whatever the
    // status is.
    out.push_back({{"abstainVotes", governance::format_amount_coins(p.abstain_votes)},
                   {"createdHeight", p.created_height},
                   {"description", p.description},
                   {"executeAfterHeight", governance::saturating_add_u64(p.settled_height, 100)},
                   {"executionData", core::to_hex(p.execution_data)},
                   {"kind", p.kind},
                   {"noVotes", governance::format_amount_coins(p.no_votes)},
                   {"proposalId", core::to_hex(p.id.bytes)},
                   {"proposer", p.proposer.to_string()},
                   {"settledHeight", p.settled_height},
                   {"status", static_cast<std::uint8_t>(p.status)},
                   {"title", p.title},
                   {"voterCount", p.voters.size()},
                   {"voters", std::move(voters)},
                   {"votingEndHeight", p.voting_end_height},
                   {"yesVotes", governance::format_amount_coins(p.yes_votes)}});
  }
  return out;
}

JsonList stake_deposit_to_json(std::span<const governance::StakeDeposit> deposits,
                               const governance::StakeRecord& record, std::uint64_t height,
                               std::uint64_t seconds_per_block) {
  JsonList out;
  out.reserve(deposits.size());
  for (const auto& d : deposits) {
    // The comparison guards the unsigned subtraction, which would wrap once the unlock height has
    // passed. At height 900 an unlock height of 1000 leaves 100 blocks; from 1000 on it leaves 0.
    const std::uint64_t remaining = d.unlock_height > height ? d.unlock_height - height : 0;
    // The "effective" fields come from the whole record and repeat in every row, while the others
    // belong to the deposit. At height 1200, a deposit unlocking at 1000 in a record unlocking at
    // 1500 has ownUnlocked true and effectiveUnlocked false.
    out.push_back({{"amount", decimal(d.amount)},
                   {"blocksRemaining", remaining},
                   {"effectiveUnlockHeight", record.unlock_height},
                   {"effectiveUnlocked", height >= record.unlock_height},
                   {"etaSeconds", saturating_mul_u64(remaining, seconds_per_block)},
                   {"height", d.height},
                   {"lockBlocks", d.lock_blocks},
                   {"ownUnlocked", height >= d.unlock_height},
                   {"unlockHeight", d.unlock_height}});
  }
  return out;
}

JsonList staker_to_json(const std::map<core::Address, governance::StakeRecord>& stakes) {
  JsonList out;
  out.reserve(stakes.size());
  for (const auto& [address, record] : stakes) {
    out.push_back({{"address", record.address.to_string()},
                   {"sinceHeight", record.height},
                   {"staked", core::format_amount(core::Amount{record.amount})},
                   {"stakedRaw", decimal(record.amount)},
                   {"unlockHeight", record.unlock_height}});
  }
  return out;
}

JsonList slash_outcome_to_json(std::span<const governance::SlashOutcome> history,
                               const std::optional<core::Address>& offender) {
  JsonList out;
  for (const auto& o : history) {
    // Without an offender the test is false for every outcome, so the whole history is kept.
    if (offender && o.offender != *offender) continue;
    out.push_back({{"burnedRaw", decimal(o.burned)},
                   {"height", o.height},
                   {"offender", o.offender.to_string()},
                   {"offense", governance::offense_name(o.offense)},
                   {"remainingStakeRaw", decimal(o.remaining_stake)},
                   {"reporter",
                    o.reporter ? nlohmann::json(o.reporter->to_string()) : nlohmann::json(nullptr)},
                   {"reporterRewardRaw", decimal(o.reporter_reward)},
                   {"slashedRaw", decimal(o.slashed)}});
  }
  return out;
}

}  // namespace orvane::rpc
