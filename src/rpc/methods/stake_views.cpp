// The read-only staking views: one address's stake and deposits, the stake election unit, the
// election weight the proposer election gives an address, and the stake root with its stakers.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/records/amount.h"
#include "governance/staking_vault.h"
#include "rpc/methods/staking.h"
#include "rpc/params.h"
#include "rpc/staking_views.h"

namespace orvane::rpc {
namespace {

// Compared in whole coins against own stake plus delegated boost, and inclusive: exactly 1,000
// coins is eligible, 999 is not.
constexpr std::uint64_t kElectionThresholdCoins = 1'000;
constexpr std::uint64_t kElectionWeightStepCoins = 10'000;
// The cap counts the base weight of 1, so the stake quotient is cut at 100. An address reaches it
// at 1,000,000 effective coins (100 steps of 10,000, plus 1).
constexpr std::uint64_t kMaxElectionWeight = 101;
constexpr std::uint64_t kEligibilityDelayBlocks = 100;
// A delegate gains a fifth (20 percent) of each delegator's whole coins, rounded down.
constexpr std::uint64_t kDelegationBoostDivisor = 5;

// Keeps both forms of the parameter: the parsed address for the vault lookups, and the caller's
// text, which the answers echo and the delegation and weight lookups compare with.
struct AddressParam {
  core::Address address;
  std::string text;
};

std::expected<AddressParam, RpcError> address_param(const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params("Invalid params: expected address"));
  auto address = core::Address::from_str(*text);
  if (!address) return std::unexpected(invalid_params(invalid_address_text(address.error())));
  return AddressParam{*address, *text};
}

std::string decimal(core::u128 value) { return core::u128_to_decimal(value); }

// The limit is tested by division before multiplying, so the product cannot wrap. With 5-second
// blocks the largest block count let through gives exactly UINT64_MAX seconds; one block more
// saturates to the same value.
std::uint64_t saturating_blocks_to_secs(std::uint64_t blocks) {
  return blocks > UINT64_MAX / kStakeBlockIntervalSecs ? UINT64_MAX
                                                       : blocks * kStakeBlockIntervalSecs;
}

// Whole coins of a base-unit amount, keeping the low 64 bits of the quotient.
std::uint64_t whole_coins(core::u128 amount) {
  return static_cast<std::uint64_t>(amount / core::kBaseUnitsPerCoin);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return governance::saturating_add_u64(a, b);
}

nlohmann::json record_to_json(const governance::StakeRecord& record, std::size_t deposit_count,
                              std::uint64_t height) {
  // The heights are unsigned, so the comparison has to come before the subtraction. With an unlock
  // height of 1,000, height 990 gives 10 blocks and 50 seconds, while height 1,000 and later give
  // 0, in step with "unlocked".
  const std::uint64_t remaining = record.unlock_height > height ? record.unlock_height - height : 0;
  return {
      {"staker", record.address.to_string()}, {"amount", decimal(record.amount)},
      {"lockBlocks", record.lock_blocks},     {"startHeight", record.height},
      {"unlockHeight", record.unlock_height}, {"unlocked", height >= record.unlock_height},
      {"blocksRemaining", remaining},         {"etaSeconds", saturating_blocks_to_secs(remaining)},
      {"veFactor", record.max_tier()},        {"depositCount", deposit_count}};
}

}  // namespace

MethodResult get_stake(const RpcState& state, const Params& params) {
  const auto param = address_param(params);
  if (!param) return std::unexpected(param.error());
  return state.staking_vault->read([&](const governance::StakingVault& vault) -> MethodResult {
    const governance::StakeRecord* record = vault.stake_record(param->address);
    // Read once and used for the deposits, the releasable amount, the remaining blocks and
    // "blockNumber", so the figures in one answer refer to the same height.
    const std::uint64_t height = state.chain_height->get();
    nlohmann::json deposits = nlohmann::json::array();
    // An address without a stake record is no error: its answer carries a null "record" and an
    // empty "deposits" array.
    nlohmann::json record_json = nullptr;
    if (record) {
      const auto list = record->deposits();
      for (auto& deposit : stake_deposit_to_json(list, *record, height, kStakeBlockIntervalSecs)) {
        deposits.push_back(std::move(deposit));
      }
      record_json = record_to_json(*record, list.size(), height);
    }
    return nlohmann::json{
        {"address", param->text},
        {"staked", decimal(vault.staked_amount(param->address))},
        {"releasable", decimal(vault.withdrawable_amount(param->address, height))},
        {"record", std::move(record_json)},
        {"deposits", std::move(deposits)},
        {"blockIntervalSecs", kStakeBlockIntervalSecs},
        {"totalStaked", decimal(vault.total_staked)},
        {"blockNumber", height}};
  });
}

MethodResult get_stake_election_unit(const RpcState& state, const Params&) {
  const std::uint64_t unit = state.stake_election_unit->get();
  return nlohmann::json{{"unit", unit}, {"blockNumber", state.chain_height->get()}};
}

// Adds the address's own whole-coin stake to the boost from its delegators, derives eligibility
// and weight from that sum, then lets a stored election weight replace the derived one. The
// delegation and weight maps are read inside the vault's read callback, because the boost needs
// each delegator's stake.
MethodResult get_election_weight(const RpcState& state, const Params& params) {
  const auto param = address_param(params);
  if (!param) return std::unexpected(param.error());
  return state.staking_vault->read([&](const governance::StakingVault& vault) -> MethodResult {
    const std::uint64_t staked = whole_coins(vault.staked_amount(param->address));
    const std::uint64_t boost =
        state.delegations->read([&](const TextMap<std::string>& delegations) {
          std::uint64_t sum = 0;
          // The delegations map runs from delegator to delegate, so finding one delegate's backers
          // takes a scan of the whole map.
          for (const auto& [delegator, delegate] : delegations) {
            if (delegate != param->text) continue;
            const auto address = core::Address::from_str(delegator);
            // A delegator key that does not parse as an address adds no boost; the rest of the sum
            // still counts.
            if (!address) continue;
            // Rounding happens per delegator, before the sum: two delegators with 9 coins each add
            // 1 + 1 = 2, whereas a fifth of their joint 18 coins would be 3.
            sum = saturating_add(
                sum, whole_coins(vault.staked_amount(*address)) / kDelegationBoostDivisor);
          }
          return sum;
        });
    const std::uint64_t effective = saturating_add(staked, boost);
    const bool eligible = effective >= kElectionThresholdCoins;
    std::uint64_t weight = 1;
    // Integer division gives the full steps of 10,000 coins. An effective stake of 25,000 gives 2
    // + 1 = 3; one of 1,000 is eligible but still has weight 1, the same as an ineligible address.
    if (eligible)
      weight =
          std::min<std::uint64_t>(effective / kElectionWeightStepCoins, kMaxElectionWeight - 1) + 1;
    // The weight from the stake is only the fallback: an entry in election_weights wins as it
    // stands, with neither the threshold nor the cap applied to it here.
    weight = state.election_weights->read([&](const TextMap<std::uint64_t>& weights) {
      const auto found = weights.find(param->text);
      return found == weights.end() ? weight : found->second;
    });
    const std::uint64_t height = state.chain_height->get();
    const governance::StakeRecord* record = vault.stake_record(param->address);
    // Without a record the delay counts from height 0. Saturation keeps a very large record height
    // from wrapping round to a small one.
    const std::uint64_t eligible_at =
        record ? saturating_add(record->height, kEligibilityDelayBlocks) : kEligibilityDelayBlocks;
    // Keeps the fraction that the integer weight drops, rounded to one decimal by scaling with 10:
    // 25,000 coins give 3.5, and 12,340 coins give 2.234, shown as 2.2. It follows the effective
    // stake alone, so it can differ from "electionWeight" when a stored weight applies.
    const double weight_decimal =
        eligible ? std::round((std::min(static_cast<double>(effective) /
                                            static_cast<double>(kElectionWeightStepCoins),
                                        static_cast<double>(kMaxElectionWeight - 1)) +
                               1.0) *
                              10.0) /
                       10.0
                 : 1.0;
    // At the height where the delay ends, "blocksUntilEligible" is 0 and "eligibleAfterDelay" can
    // already be true. The block count looks at the delay only, so it may be 0 for an address
    // whose stake is below the threshold.
    return nlohmann::json{{"address", param->text},
                          {"stakedOrvane", staked},
                          {"delegatedBoostOrvane", boost},
                          {"effectiveStakeOrvane", effective},
                          {"thresholdOrvane", kElectionThresholdCoins},
                          {"eligible", eligible},
                          {"electionWeight", weight},
                          {"consensusWeight", weight},
                          {"electionWeightDecimal", weight_decimal},
                          {"eligibleAfterDelay", eligible && eligible_at <= height},
                          {"blocksUntilEligible", eligible_at >= height ? eligible_at - height : 0},
                          {"maxWeight", kMaxElectionWeight},
                          {"blockNumber", height}};
  });
}

MethodResult get_stake_root(const RpcState& state, const Params&) {
  return state.staking_vault->read([&](const governance::StakingVault& vault) -> MethodResult {
    // The anchor supplies only height, tipHash and verified. The root, the totals and the stakers
    // come from the vault held by this read.
    const StakeAnchorView anchor = state.stake_anchor->get();
    // The records are keyed by the binary address; clients compare the texts.
    JsonList stakers = staker_to_json(vault.stakes);
    std::stable_sort(stakers.begin(), stakers.end(),
                     [](const nlohmann::json& a, const nlohmann::json& b) {
                       // Both accessors throw if an entry lacks an "address" string, so what
                       // staker_to_json builds has to keep that key and its type.
                       return a.at("address").get_ref<const std::string&>() <
                              b.at("address").get_ref<const std::string&>();
                     });
    nlohmann::json list = nlohmann::json::array();
    for (auto& staker : stakers) list.push_back(std::move(staker));
    return nlohmann::json{{"height", anchor.height},
                          {"tipHash", anchor.tip_hash.to_string()},
                          {"root", vault.stake_root().to_string()},
                          {"verified", anchor.verified},
                          {"totalStakedRaw", decimal(vault.total_staked)},
                          {"totalStaked", core::format_amount(core::Amount{vault.total_staked})},
                          {"stakerCount", vault.stakes.size()},
                          {"stakers", std::move(list)}};
  });
}

}  // namespace orvane::rpc
