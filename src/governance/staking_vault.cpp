// The vault's records, their codec and the read-only queries.
#include "governance/staking_vault.h"

#include <algorithm>
#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {

// In these descriptions the names match the tied members by position, so both lists must change
// together. std::tie yields references, const ones for a const record, so one listing can serve
// reading and writing.
template <>
struct RecordInfo<governance::StakeDeposit> {
  static constexpr std::string_view kName = "StakeDeposit";
  static constexpr std::array<std::string_view, 4> kFieldNames{"amount", "height", "lock_blocks",
                                                               "unlock_height"};
  template <class R>
  static auto fields(R& r) {
    return std::tie(r.amount, r.height, r.lock_blocks, r.unlock_height);
  }
};

template <>
struct RecordInfo<governance::StakeRecord> {
  static constexpr std::string_view kName = "StakeRecord";
  // Here lock_blocks comes before height, the reverse of StakeDeposit, and the member deposit_list
  // goes by the name "deposits".
  static constexpr std::array<std::string_view, 6> kFieldNames{
      "address", "amount", "lock_blocks", "height", "unlock_height", "deposits"};
  template <class R>
  static auto fields(R& r) {
    return std::tie(r.address, r.amount, r.lock_blocks, r.height, r.unlock_height, r.deposit_list);
  }
};

template <>
struct RecordInfo<governance::ReporterShare> {
  static constexpr std::string_view kName = "ReporterShare";
  static constexpr std::array<std::string_view, 2> kFieldNames{"reporter", "amount"};
  template <class R>
  static auto fields(R& r) {
    return std::tie(r.reporter, r.amount);
  }
};

template <>
struct RecordInfo<governance::ForfeitRecord> {
  static constexpr std::string_view kName = "ForfeitRecord";
  static constexpr std::array<std::string_view, 3> kFieldNames{"outstanding", "burn_share",
                                                               "reporter_shares"};
  template <class R>
  static auto fields(R& r) {
    return std::tie(r.outstanding, r.burn_share, r.reporter_shares);
  }
};

template <>
struct RecordInfo<governance::SlashOutcome> {
  static constexpr std::string_view kName = "SlashOutcome";
  static constexpr std::array<std::string_view, 9> kFieldNames{
      "offender", "reporter",        "offense",         "height",     "slashed",
      "burned",   "reporter_reward", "remaining_stake", "evidence_id"};
  template <class R>
  static auto fields(R& r) {
    return std::tie(r.offender, r.reporter, r.offense, r.height, r.slashed, r.burned,
                    r.reporter_reward, r.remaining_stake, r.evidence_id);
  }
};

template <>
struct RecordInfo<governance::StakingVault> {
  // Takes in the whole slash_history, whereas stake_root writes just its length; the order of the
  // members also differs from the root's.
  static auto fields(auto& v) {
    return std::tie(v.stakes, v.total_staked, v.forfeits, v.slash_history, v.total_slashed,
                    v.total_burned, v.seen_evidence, v.last_downtime_slash);
  }
};

}  // namespace orvane::core

namespace orvane::governance {

ORVANE_DESCRIBED_RECORD_MEMBERS(StakeDeposit)
ORVANE_DESCRIBED_RECORD_MEMBERS(StakeRecord)
ORVANE_DESCRIBED_RECORD_MEMBERS(ReporterShare)
ORVANE_DESCRIBED_RECORD_MEMBERS(ForfeitRecord)
ORVANE_DESCRIBED_RECORD_MEMBERS(SlashOutcome)
ORVANE_RECORD_CODEC_MEMBERS(StakingVault)

std::uint64_t lock_tier(std::uint64_t lock_blocks) {
  // Each bound belongs to the tier above it: 5,999,999 blocks are tier 1 and 6,000,000 are tier 2.
  if (lock_blocks < 6'000'000) return 1;
  if (lock_blocks < 12'000'000) return 2;
  if (lock_blocks < 18'000'000) return 3;
  return 4;
}

std::string_view offense_name(core::SlashOffense offense) {
  // There is no default case: a value outside these enumerators, such as one cast from a number,
  // drops out of the switch to "Unknown".
  switch (offense) {
    case core::SlashOffense::DoubleSign: return "DoubleSign";
    case core::SlashOffense::ForkAttack: return "ForkAttack";
    case core::SlashOffense::Downtime: return "Downtime";
  }
  return "Unknown";
}

std::vector<StakeDeposit> StakeRecord::deposits() const {
  // A record without a deposit list is presented as one deposit made of its own fields, so
  // max_tier and ve_weight need no separate case for it.
  if (!deposit_list.empty()) return deposit_list;
  return {StakeDeposit{amount, height, lock_blocks, unlock_height}};
}

std::uint64_t StakeRecord::max_tier() const {
  std::uint64_t tier = 1;
  for (const StakeDeposit& d : deposits()) tier = std::max(tier, lock_tier(d.lock_blocks));
  return tier;
}

u128 StakeRecord::ve_weight() const {
  u128 sum = 0;
  for (const StakeDeposit& d : deposits()) {
    // Each deposit counts by its own tier: 100 locked for 6,000,000 blocks and 50 locked for 1,000
    // weigh 100 x 2 + 50 x 1 = 250.
    sum = core::saturating_add(sum, core::saturating_mul(d.amount, lock_tier(d.lock_blocks)));
  }
  return sum;
}

const StakeRecord* StakingVault::stake_record(const core::Address& address) const {
  auto it = stakes.find(address);
  // The pointer leads into the vault itself, so it must not be kept across an unstake or
  // apply_slash, which may erase the entry. Null means no stake.
  return it == stakes.end() ? nullptr : &it->second;
}

u128 StakingVault::staked_amount(const core::Address& address) const {
  const StakeRecord* record = stake_record(address);
  return record ? record->amount : 0;
}

u128 StakingVault::outstanding_forfeit(const core::Address& address) const {
  auto it = forfeits.find(address);
  return it == forfeits.end() ? 0 : it->second.outstanding;
}

bool StakingVault::has_seen_evidence(const core::Hash& id) const {
  return seen_evidence.contains(id);
}

u128 StakingVault::withdrawable_amount(const core::Address& address, std::uint64_t height) const {
  const StakeRecord* record = stake_record(address);
  return record ? record->withdrawable_at(height) : 0;
}

u128 StakeRecord::withdrawable_at(std::uint64_t height) const {
  if (deposit_list.empty()) return height >= unlock_height ? amount : 0;
  u128 sum = 0;
  for (const StakeDeposit& d : deposit_list) {
    // A deposit is free at its unlock height itself, the same bound unstake applies. The two must
    // agree, or unstake could report a release its deposits do not cover.
    if (d.unlock_height > height) continue;
    if (d.amount > core::kU128Max - sum) continue;  // would overflow: left out
    sum += d.amount;
  }
  return sum;
}

bool StakingVault::downtime_slash_allowed(const core::Address& address,
                                          std::uint64_t height) const {
  auto it = last_downtime_slash.find(address);
  if (it == last_downtime_slash.end()) return true;
  // A height below the last slash counts as 0 blocks since; a plain unsigned subtraction would
  // wrap to a huge gap and pass the cooldown.
  const std::uint64_t since = height >= it->second ? height - it->second : 0;
  // After a slash at height 1,000 the next is allowed from 1,000 + kDowntimeCooldownBlocks on,
  // that height included.
  return since >= kDowntimeCooldownBlocks;
}

u128 StakingVault::ve_weight_of(const core::Address& address) const {
  const StakeRecord* record = stake_record(address);
  return record ? record->ve_weight() : 0;
}

}  // namespace orvane::governance
