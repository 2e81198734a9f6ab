// The operations that change a vault: stake, unstake, slash and settle a forfeit.
#include <algorithm>
#include <cassert>

#include "governance/staking_vault.h"

namespace orvane::governance {

namespace {

// amount x numerator / denominator with the product saturating, as every scaling of a stake is.
u128 scale(u128 amount, u128 numerator, u128 denominator) {
  // Rounds down: 15 scaled by 9,500 / 10,000 gives 14. A product past the u128 range is held at
  // the maximum before the division.
  return core::saturating_mul(amount, numerator) / denominator;
}

// The record's lock and unlock heights follow its remaining deposits.
void refresh_locks_from_deposits(StakeRecord& record) {
  // The two maxima are taken separately and may come from different deposits: a lock of 100
  // unlocking at 150 and a lock of 50 unlocking at 400 give 100 and 400.
  std::uint64_t lock = 0;
  std::uint64_t unlock = 0;
  for (const StakeDeposit& d : record.deposit_list) {
    lock = std::max(lock, d.lock_blocks);
    unlock = std::max(unlock, d.unlock_height);
  }
  record.lock_blocks = lock;
  record.unlock_height = record.deposit_list.empty() ? record.height : unlock;
}

}  // namespace

StakeResult<void> StakingVault::add_stake(const core::Address& address, u128 amount,
                                          std::uint64_t lock_blocks, std::uint64_t height) {
  if (amount == 0) return std::unexpected(StakeError::ZeroAmount);
  // The sum saturates, so a huge lock ends at the highest height instead of wrapping to an early
  // one.
  const StakeDeposit deposit{amount, height, lock_blocks, saturating_add_u64(height, lock_blocks)};
  auto it = stakes.find(address);
  if (it != stakes.end()) {
    StakeRecord& record = it->second;
    assert(record.address == address);  // a record's address is always its key
    // Tested by subtraction because the sum itself could wrap, and before the first change, so a
    // refusal here leaves the vault as it was.
    if (record.amount > core::kU128Max - amount) return std::unexpected(StakeError::Overflow);
    record.amount += amount;
    record.lock_blocks = std::max(record.lock_blocks, lock_blocks);
    record.unlock_height = saturating_add_u64(record.height, record.lock_blocks);
    record.deposit_list.push_back(deposit);
  } else {
    stakes.emplace(
        address,
        StakeRecord{address, amount, lock_blocks, height, deposit.unlock_height, {deposit}});
  }
  // The record keeps the stake even when the running total cannot take it.
  if (total_staked > core::kU128Max - amount) return std::unexpected(StakeError::Overflow);
  total_staked += amount;
  return {};
}

StakeResult<u128> StakingVault::unstake(const core::Address& address, std::uint64_t height,
                                        u128 amount) {
  if (amount == 0) return std::unexpected(StakeError::ZeroAmount);
  auto it = stakes.find(address);
  if (it == stakes.end()) return std::unexpected(StakeError::NoStake);
  StakeRecord& record = it->second;
  const u128 withdrawable = record.withdrawable_at(height);
  if (withdrawable == 0) return std::unexpected(StakeError::NothingUnlocked);
  // A request above the unlocked part is cut to it, not refused: 60 asked with 40 unlocked
  // releases 40. Callers must go by the returned amount.
  const u128 release = std::min(amount, withdrawable);

  u128 remainder = release;
  std::vector<StakeDeposit> kept;
  kept.reserve(record.deposit_list.size());
  // Deposits are used up in list order, passing over locked ones. With 30 and 50 unlocked and 40
  // to release, the 30 is dropped and 10 comes off the 50. A record without a deposit list skips
  // the loop and just its amount falls.
  for (StakeDeposit& d : record.deposit_list) {
    if (height < d.unlock_height || remainder == 0) {
      kept.push_back(d);
    } else if (d.amount <= remainder) {
      remainder -= d.amount;
    } else {
      d.amount -= remainder;
      remainder = 0;
      kept.push_back(d);
    }
  }
  record.deposit_list = std::move(kept);
  refresh_locks_from_deposits(record);

  if (release >= record.amount) {
    stakes.erase(it);
  } else {
    record.amount -= release;
  }
  // The total can be below the sum of the records, as add_stake keeps a stake the total could not
  // take, so a plain subtraction could wrap.
  total_staked = saturating_sub(total_staked, release);
  return release;
}

std::optional<SlashOutcome> StakingVault::apply_slash(const core::Address& offender,
                                                      std::uint64_t penalty_basis_points,
                                                      const std::optional<core::Address>& reporter,
                                                      core::SlashOffense offense,
                                                      std::uint64_t height,
                                                      const core::Hash& evidence_id) {
  // A slash with a zero id is neither checked for a repeat nor remembered. The refusals below
  // return before anything changes, so evidence against an address without stake stays unrecorded
  // and can still be applied later.
  const bool has_id = !evidence_id.is_zero();
  if (has_id && seen_evidence.contains(evidence_id)) return std::nullopt;
  if (offense == core::SlashOffense::Downtime && !downtime_slash_allowed(offender, height)) {
    return std::nullopt;
  }
  auto it = stakes.find(offender);
  if (it == stakes.end() || it->second.amount == 0) return std::nullopt;
  StakeRecord& record = it->second;

  // The cap keeps kBasisPointsWhole - k below from going under zero.
  const u128 k = std::min<std::uint64_t>(penalty_basis_points, kBasisPointsWhole);
  const u128 product = core::saturating_mul(record.amount, k);
  // A penalty that would round to 0 still takes 1 unit: 100 basis points on a stake of 3 make a
  // product of 300, under the whole of 10,000.
  u128 slashed = product < kBasisPointsWhole ? 1 : product / kBasisPointsWhole;
  slashed = std::min(slashed, record.amount);

  if (!record.deposit_list.empty()) {
    // Each deposit is scaled and rounded down on its own, so the record can lose a few base
    // units more than `slashed`; the running total falls by exactly `slashed`.
    u128 sum = 0;
    // Locked and unlocked deposits shrink alike. At 500 basis points two deposits of 15 become 14
    // each: the record falls from 30 to 28 while `slashed` is 1.
    for (StakeDeposit& d : record.deposit_list) {
      d.amount = scale(d.amount, kBasisPointsWhole - k, kBasisPointsWhole);
      sum = core::saturating_add(sum, d.amount);
    }
    record.amount = sum;
    refresh_locks_from_deposits(record);  // deposits at 0 stay in the list
  } else {
    record.amount -= slashed;
  }
  // Copied out because erasing the entry ends the life of `record`, and the outcome still needs
  // the value.
  const u128 remaining = record.amount;
  if (remaining == 0) stakes.erase(it);
  total_staked = saturating_sub(total_staked, slashed);

  // The reporter's tenth is rounded down and the burn takes the rest, so the two add up to
  // `slashed`: 57 splits into 5 and 52.
  const u128 reporter_reward = reporter ? slashed / 10 : 0;
  const u128 burned = slashed - reporter_reward;

  ForfeitRecord& forfeit = forfeits[offender];
  forfeit.outstanding = core::saturating_add(forfeit.outstanding, slashed);
  forfeit.burn_share = core::saturating_add(forfeit.burn_share, burned);
  // Below 10 the reward is 0, and no empty share is listed.
  if (reporter && slashed >= 10) {
    auto share = std::find_if(forfeit.reporter_shares.begin(), forfeit.reporter_shares.end(),
                              [&](const ReporterShare& s) { return s.reporter == *reporter; });
    if (share != forfeit.reporter_shares.end()) {
      share->amount = core::saturating_add(share->amount, reporter_reward);
    } else {
      forfeit.reporter_shares.push_back(ReporterShare{*reporter, reporter_reward});
    }
  }

  total_slashed = core::saturating_add(total_slashed, slashed);
  total_burned = core::saturating_add(total_burned, burned);
  if (has_id) seen_evidence.insert(evidence_id);
  if (offense == core::SlashOffense::Downtime) last_downtime_slash[offender] = height;

  SlashOutcome outcome{offender, reporter,        offense,   height,     slashed,
                       burned,   reporter_reward, remaining, evidence_id};
  slash_history.push_back(outcome);
  return outcome;
}

std::optional<ForfeitRecord> StakingVault::take_forfeit(const core::Address& address) {
  auto it = forfeits.find(address);
  if (it == forfeits.end()) return std::nullopt;
  // Moved out before the erase destroys the entry. A second call finds nothing until another slash
  // opens a new debt.
  ForfeitRecord record = std::move(it->second);
  forfeits.erase(it);
  return record;
}

core::AddressAmountMap StakingVault::forfeits_copy() const {
  core::AddressAmountMap out;
  for (const auto& [address, record] : forfeits) {
    // An address missing from the result may still have an entry in `forfeits`, with nothing
    // outstanding.
    if (record.outstanding != 0) out.emplace(address, record.outstanding);
  }
  return out;
}

}  // namespace orvane::governance
