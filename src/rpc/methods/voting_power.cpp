// The vote-escrow weights of an address: its own, what its delegators hand it and the share it
// holds in the dividend. Read-only.
#include "core/records/address.h"
#include "rpc/methods/governance.h"
#include "rpc/params.h"

namespace orvane::rpc {
namespace {

ParamResult<core::Address> address_of(const std::string& text) {
  auto address = core::Address::from_str(text);
  if (!address) return std::unexpected(invalid_params(invalid_address_text(address.error())));
  return *address;
}

}  // namespace

core::u128 sum_delegated_voting_power(const TextMap<std::string>& delegations,
                                      const governance::StakingVault& vault,
                                      std::string_view address) {
  core::u128 sum = 0;
  for (const auto& [delegator, delegate] : delegations) {
    if (delegate != address) continue;
    const auto from = core::Address::from_str(delegator);
    if (from) sum = core::saturating_add(sum, vault.ve_weight_of(*from));
  }
  return sum;
}

MethodResult get_voting_power(const RpcState& state, const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params("Invalid params: expected address"));
  const auto address = address_of(*text);
  if (!address) return std::unexpected(address.error());
  // Vault, delegations, height: the order every method that holds more than one of them keeps.
  return state.staking_vault->read([&](const governance::StakingVault& vault) {
    return state.delegations->read([&](const TextMap<std::string>& delegations) {
      const core::u128 own = vault.ve_weight_of(*address);
      const core::u128 delegated = sum_delegated_voting_power(delegations, vault, *text);
      return state.chain_height->read([&](std::uint64_t height) {
        return nlohmann::json{
            {"address", *text},
            {"blockNumber", height},
            {"delegatedVeWeight", core::u128_to_decimal(delegated)},
            {"ownVeWeight", core::u128_to_decimal(own)},
            {"votingPower", core::u128_to_decimal(core::saturating_add(own, delegated))}};
      });
    });
  });
}

MethodResult get_governance_rewards(const RpcState& state, const Params& params) {
  std::optional<core::Address> address;
  if (const std::string* text = param_text(params, 0)) {
    auto parsed = address_of(*text);
    if (!parsed) return std::unexpected(parsed.error());
    address = *parsed;
  }
  return state.reward_epoch_blocks->read([&](std::uint64_t epoch_blocks) {
    const core::u128 weight =
        address ? state.staking_vault->read([&](const governance::StakingVault& vault) {
          return vault.ve_weight_of(*address);
        })
                : core::u128{0};
    const std::uint64_t height = state.chain_height->get();
    // The weight is base units times the tier, so it passes 64 bits from about 18.4 coins of
    // stake: it is written with all its digits rather than cut to a 64-bit number.
    return nlohmann::json{
        {"address", address ? nlohmann::json(*param_text(params, 0)) : nlohmann::json(nullptr)},
        {"blockNumber", height},
        {"dividendWeight", exact_json_number(weight)},
        {"epochBlocks", epoch_blocks}};
  });
}

}  // namespace orvane::rpc
