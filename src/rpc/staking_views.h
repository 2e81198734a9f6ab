// JSON views of governance proposals, stake deposits, stakers and slashing outcomes. Pure: one
// object per record in the records' order (slash_outcome_to_json filters by offender).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "core/records/address.h"
#include "governance/governance_ledger.h"
#include "governance/staking_vault.h"
#include "rpc/record_views.h"

namespace orvane::rpc {

JsonList proposal_to_json(std::span<const governance::OnChainProposal> proposals);
// The deposits of `record` as seen at `height`, with `seconds_per_block` for the time estimate.
JsonList stake_deposit_to_json(std::span<const governance::StakeDeposit> deposits,
                               const governance::StakeRecord& record, std::uint64_t height,
                               std::uint64_t seconds_per_block);
JsonList staker_to_json(const std::map<core::Address, governance::StakeRecord>& stakes);
// Every outcome, or only those of `offender` (all 42 bytes compared).
JsonList slash_outcome_to_json(std::span<const governance::SlashOutcome> history,
                               const std::optional<core::Address>& offender);

}  // namespace orvane::rpc
