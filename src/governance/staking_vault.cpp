// The vault's records, their codec and the read-only queries.
#include "governance/staking_vault.h"

#include <algorithm>
#include <tuple>

#include "core/codec/collection_codec.h"
#include "core/codec/transaction_fields.h"

namespace orvane::core::detail {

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
  static constexpr std::array<std::string_view, 6> kFieldNames{
      "address", "amount", "lock_blocks", "height", "unlock_height", "deposits"};
  template <class R>
  static auto fields(R& r) {
    return std::tie(r.address, r.amount, r.lock_blocks, r.height, r.unlock_height,
                    r.deposit_list);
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

}  // namespace orvane::core::detail

namespace orvane::governance {

namespace {

using core::DecodeResult;
using core::Reader;
using core::Writer;

template <class T>
core::detail::Status read_into(DecodeResult<T>&& value, T& out) {
  return core::detail::assign(std::move(value), out);
}

}  // namespace

#define ORVANE_STAKING_RECORD_MEMBERS(T)                                                      \
  void T::encode(Writer& w) const { core::detail::encode_record(w, *this); }                  \
  std::uint64_t T::encoded_size() const { return core::detail::record_size(*this); }          \
  DecodeResult<T> T::decode(Reader& r) { return core::detail::decode_record<T>(r); }          \
  std::string T::debug() const { return core::detail::debug_record(*this); }

ORVANE_STAKING_RECORD_MEMBERS(StakeDeposit)
ORVANE_STAKING_RECORD_MEMBERS(StakeRecord)
ORVANE_STAKING_RECORD_MEMBERS(ReporterShare)
ORVANE_STAKING_RECORD_MEMBERS(ForfeitRecord)
ORVANE_STAKING_RECORD_MEMBERS(SlashOutcome)

#undef ORVANE_STAKING_RECORD_MEMBERS

std::uint64_t lock_tier(std::uint64_t lock_blocks) {
  if (lock_blocks < 6'000'000) return 1;
  if (lock_blocks < 12'000'000) return 2;
  if (lock_blocks < 18'000'000) return 3;
  return 4;
}

std::string_view offense_name(core::SlashOffense offense) {
  switch (offense) {
    case core::SlashOffense::DoubleSign: return "DoubleSign";
    case core::SlashOffense::ForkAttack: return "ForkAttack";
    case core::SlashOffense::Downtime: return "Downtime";
  }
  return "Unknown";
}

std::vector<StakeDeposit> StakeRecord::deposits() const {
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
    sum = core::saturating_add(sum, core::saturating_mul(d.amount, lock_tier(d.lock_blocks)));
  }
  return sum;
}

const StakeRecord* StakingVault::stake_record(const core::Address& address) const {
  auto it = stakes.find(address);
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

u128 StakingVault::withdrawable_amount(const core::Address& address,
                                       std::uint64_t height) const {
  const StakeRecord* record = stake_record(address);
  return record ? record->withdrawable_at(height) : 0;
}

u128 StakeRecord::withdrawable_at(std::uint64_t height) const {
  if (deposit_list.empty()) return height >= unlock_height ? amount : 0;
  u128 sum = 0;
  for (const StakeDeposit& d : deposit_list) {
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
  const std::uint64_t since = height >= it->second ? height - it->second : 0;
  return since >= kDowntimeCooldownBlocks;
}

u128 StakingVault::ve_weight_of(const core::Address& address) const {
  const StakeRecord* record = stake_record(address);
  return record ? record->ve_weight() : 0;
}

void StakingVault::encode(Writer& w) const {
  core::write_map(w, stakes);
  w.u128(total_staked);
  core::write_map(w, forfeits);
  core::write_sequence(w, slash_history);
  w.u128(total_slashed);
  w.u128(total_burned);
  core::write_sequence(w, seen_evidence);
  core::write_map(w, last_downtime_slash);
}

std::uint64_t StakingVault::encoded_size() const {
  return core::map_size(stakes) + 16 + core::map_size(forfeits) +
         core::sequence_size(slash_history) + 16 + 16 + core::sequence_size(seen_evidence) +
         core::map_size(last_downtime_slash);
}

DecodeResult<StakingVault> StakingVault::decode(Reader& r) {
  StakingVault v;
  core::detail::Status s;
  if (!(s = read_into(core::read_map_of<core::Address, StakeRecord>(r), v.stakes))) {
    return std::unexpected(s.error());
  }
  if (!(s = read_into(r.u128(), v.total_staked))) return std::unexpected(s.error());
  if (!(s = read_into(core::read_map_of<core::Address, ForfeitRecord>(r), v.forfeits))) {
    return std::unexpected(s.error());
  }
  if (!(s = read_into(core::read_list_of<SlashOutcome>(r), v.slash_history))) {
    return std::unexpected(s.error());
  }
  if (!(s = read_into(r.u128(), v.total_slashed))) return std::unexpected(s.error());
  if (!(s = read_into(r.u128(), v.total_burned))) return std::unexpected(s.error());
  if (!(s = read_into(core::read_set_of<core::Hash>(r), v.seen_evidence))) {
    return std::unexpected(s.error());
  }
  if (!(s = read_into(core::read_map_of<core::Address, std::uint64_t>(r),
                      v.last_downtime_slash))) {
    return std::unexpected(s.error());
  }
  return v;
}

}  // namespace orvane::governance
