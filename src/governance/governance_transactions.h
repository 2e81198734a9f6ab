// How a block's governance transactions change the ledger: votes, proposals and delegations.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "core/records/address.h"
#include "core/records/block.h"
#include "core/records/dropped_set.h"
#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "governance/governance_ledger.h"

namespace orvane::governance {

// A figure per address; an empty function stands for "not supplied".
using AmountLookup = std::function<core::u128(const core::Address&)>;

// From this height on a proposer needs more than kProposalMinimumBalance available.
inline constexpr std::uint64_t kProposalBalanceFromHeight = 210'000;
inline constexpr core::u128 kProposalMinimumBalance =
    core::u128{10'000'000} * 1'000'000'000'000'000'000ULL;  // 10^25 base units
// A vote lock counts only if it holds the coins this long past the end of the vote.
inline constexpr std::uint64_t kVoteLockMarginBlocks = 720;

// Applies the GovernanceVote, GovernanceProposal and DelegateVote transactions of an applied
// block to the ledger, in block order. Transactions whose position is in `dropped` (those the
// chain state refused) are passed over: only admitted transactions have a verified sender. A failing
// transaction is skipped with its warning; nothing fails the block.
//
// `available_balance` gives a proposer's available balance (taken as 0 when not supplied);
// `ve_weight` the vote-escrow weight of an address, which with delegation adds to a vote's power
// (without it a vote's power is its locked outputs alone).
//
// Returns the ids of the proposals created or voted on, and the all-zero hash when a delegation
// changed; each once, in order of first change.
std::vector<core::Hash> apply_governance_transactions(GovernanceLedger& ledger,
                                                      const core::Block& block,
                                                      const core::DroppedSet& dropped,
                                                      const AmountLookup& available_balance,
                                                      const AmountLookup& ve_weight);

}  // namespace orvane::governance
