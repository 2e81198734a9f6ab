/*
 * Answers two read-only queries: how many coins exist at the published height, and which built-in
 * addresses the protocol uses. For the supply, the height gives the minted sum from the emission
 * schedule, the burn address's listed outputs give the burned sum, and circulating is the
 * difference. These sums stay 128-bit base units and become floating-point coins only when the
 * answer is built, so rounding does not enter the arithmetic.
 */
#include "rpc/methods/supply.h"

#include "core/rules/reward.h"
#include "governance/supply.h"
#include "rpc/params.h"

namespace orvane::rpc {
namespace {

double coins(core::u128 base_units) {
  return static_cast<double>(base_units) / static_cast<double>(core::kBaseUnitsPerCoin);
}

}  // namespace

core::u128 paid_emission(std::uint64_t height) {
  const core::u128 scheduled = core::cumulative_emission(height).value;
  const core::u128 genesis_share = core::cumulative_emission(0).value;
  // At height 0 both sums are equal and the result is 0; the guard keeps the unsigned subtraction
  // from wrapping.
  return scheduled >= genesis_share ? scheduled - genesis_share : 0;
}

MethodResult get_supply_info(const RpcState& state, const Params&) {
  // One view at a time: the height and the burn balance may come from different publications.
  const std::uint64_t height = state.chain_height->get();
  const core::u128 minted = paid_emission(height);
  const std::string burn = governance::burn_address().to_string();
  const core::u128 burned = state.spendable_utxos->read([&](const auto& view) {
    core::u128 sum = 0;
    const auto found = view.find(burn);
    if (found == view.end()) return sum;
    // An amount text that does not read is left out rather than failing the figure.
    for (const RpcUtxo& utxo : found->second)
      sum = core::saturating_add(sum, parse_u128_plus(utxo.amount).value_or(0));
    return sum;
  });
  // Held at 0 if more is listed as burned than was minted, since the unsigned difference would
  // wrap.
  const core::u128 circulating = minted >= burned ? minted - burned : 0;
  return nlohmann::json{{"burned", coins(burned)},
                        {"cap", static_cast<double>(core::kScheduleCoins)},
                        {"circulating", coins(circulating)},
                        {"height", height},
                        {"minted", coins(minted)}};
}

MethodResult get_special_addresses(const RpcState&, const Params&) {
  return nlohmann::json{{"burn", governance::burn_address().to_string()},
                        {"dividend", core::dividend_vault_address().to_string()},
                        {"gas_burn", core::gas_burn_address().to_string()},
                        {"team", core::team_address().to_string()},
                        {"treasury", core::treasury_address().to_string()}};
}

}  // namespace orvane::rpc
