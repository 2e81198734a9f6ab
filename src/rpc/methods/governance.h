// The governance methods: proposals and votes paid by the fee outputs the client names,
// delegation of voting power in its raw and request forms, and the vote-escrow weight views.
// Treasury payouts live in treasury.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/address.h"
#include "core/records/transaction.h"
#include "governance/staking_vault.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

inline constexpr std::int64_t kTeamOnlyProposalCode = -32016;
inline constexpr std::int64_t kDelegationRefusedCode = -32012;

// A proposal burns 1,000 coins, a vote one coin.
inline constexpr core::u128 kProposalBurn = core::u128{1'000} * core::kBaseUnitsPerCoin;
inline constexpr core::u128 kVoteBurn = core::kBaseUnitsPerCoin;
// Until that height a proposal needs no minimum balance.
inline constexpr double kProposalMinimumCoins = 10'000'000.0;
inline constexpr std::uint64_t kDefaultVotingDurationBlocks = 1'000;

// Completes a governance transaction (kind and sender set, no inputs or outputs yet) from the
// fee outputs the client names in `fee_inputs` ({"prev_tx_hash", "output_index"} objects, checked
// against the sender's spendable outputs as last published): their inputs, then the burn output,
// the caller's lock output if any, and change to the sender when the outputs exceed burn plus lock.
std::expected<core::Transaction, RpcError> select_governance_fee_input(
    const Shared<TextMap<RpcUtxoList>>& spendable_utxos, core::Transaction transaction,
    const core::Address& sender, std::span<const nlohmann::json> fee_inputs,
    const std::optional<core::TxOutput>& lock_output, core::u128 burn_amount);

// [kind, title, description, duration, proposer, execution hex, fee inputs, signing object].
MethodResult submit_proposal(const RpcState& state, const Params& params);
// [proposal id, choice, voter, fee inputs, weight text, signing object].
MethodResult submit_vote(const RpcState& state, const Params& params);

// [raw DelegateVote hex] or [{"from", "delegate", signing fields}].
MethodResult delegate(const RpcState& state, const Params& params);
// [address text], optional.
MethodResult get_delegations(const RpcState& state, const Params& params);

// The saturating sum of the vote-escrow weights of the delegators whose delegate text is exactly
// `address`; one level only, and keys that are no address count nothing.
core::u128 sum_delegated_voting_power(const TextMap<std::string>& delegations,
                                      const governance::StakingVault& vault,
                                      std::string_view address);
// [address text].
MethodResult get_voting_power(const RpcState& state, const Params& params);
// [address text], optional. The dividend weight is written as a JSON number with all its digits,
// past 64 bits included.
MethodResult get_governance_rewards(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
