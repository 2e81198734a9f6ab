/*
 * Keeps point balances per address and spends points on coin unlocks, with daily counters that
 * restart when the caller passes a different day. The pricing functions depend on the holder
 * count: the rate sets what a point is worth, and both the cost and the daily cap follow from it.
 * Methods that change an entry call note, which builds the list a reader collects with
 * take_changes, while the epoch tells that reader whether it still follows the same ledger.
 */
#include "core/rules/activity_ledger.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "core/records/amount.h"
#include "core/codec/record_codec.h"

namespace orvane::core {

namespace {

// From 38 steps on the rate is 1 (100 * 0.9^38 < 2), and 100 * 9^38 and 10^38 still fit in 128
// bits, so stopping there keeps every product exact.
constexpr std::uint64_t kLastRateStep = 38;

constexpr u128 kBaseUnitsPerPointAtRateOne = kBaseUnitsPerCoin / 100;  // 10^16

}  // namespace

template <>
struct RecordInfo<ActivityEntry> {
  static auto fields(auto& e) {
    return std::tie(e.points, e.credit_day, e.credited_today, e.unlock_day, e.unlocked_today);
  }
};

u128 activity_rate(std::uint64_t holders) {
  if (holders < kHoldersPerRateStep) return kBaseRate;
  const std::uint64_t steps = std::min(holders / kHoldersPerRateStep, kLastRateStep);
  u128 nines = 1;
  u128 tens = 1;
  for (std::uint64_t i = 0; i < steps; ++i) {
    nines = saturating_mul(nines, 9);
    tens = saturating_mul(tens, 10);
  }
  // Dividing once at the end rounds once. 450 holders give 4 steps and 100 * 6561 / 10000 = 65,
  // where rounding down at each step would give 64.
  return std::max<u128>(1, saturating_mul(kBaseRate, nines) / tens);
}

u128 activity_unlock_cost(u128 amount, std::uint64_t holders) {
  if (amount == 0) return 0;
  const u128 point_value = activity_rate(holders) * kBaseUnitsPerPointAtRateOne;
  // Rounds up without first adding to amount, which could overflow. At rate 100 a point is worth
  // 10^18 base units, so 10^18 + 1 costs 2 points.
  return amount / point_value + (amount % point_value != 0 ? 1 : 0);
}

u128 activity_daily_unlock_cap(std::uint64_t holders) {
  return saturating_mul(kDailyUnlockCapPoints,
                        saturating_mul(activity_rate(holders), kBaseUnitsPerPointAtRateOne));
}

ORVANE_RECORD_CODEC_MEMBERS(ActivityEntry)

std::uint64_t ActivityLedger::next_epoch() {
  static std::atomic<std::uint64_t> epochs{0};
  // Numbers start at 1, so the default epoch 0 of LedgerChanges matches no ledger; the atomic
  // keeps them distinct across threads.
  return ++epochs;
}

void ActivityLedger::start_again() {
  epoch_ = next_epoch();
  whole_ = false;
  changed_.clear();
}

void ActivityLedger::note(const Address& address) {
  if (whole_) return;
  // Once the list is full it is dropped for the whole flag, and further changes go unlisted until
  // take_changes or start_again resets it.
  if (changed_.size() >= kMaxListedChanges) {
    changed_.clear();
    changed_.shrink_to_fit();
    whole_ = true;
    return;
  }
  changed_.push_back(address);
}

LedgerChanges ActivityLedger::take_changes() {
  LedgerChanges taken{epoch_, whole_, std::move(changed_)};
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  changed_.clear();
  whole_ = false;
  return taken;
}

u128 ActivityLedger::credit(const Address& address, u128 points, std::uint64_t day) {
  note(address);
  ActivityEntry& entry = entries_[address];
  if (entry.credit_day != day) {
    entry.credit_day = day;
    entry.credited_today = 0;
  }
  // The comparison keeps the unsigned subtraction from wrapping when a supplied entry already
  // exceeds the cap. With 49900 credited today, a credit of 300 yields 100.
  const u128 room =
      entry.credited_today >= kDailyCreditCap ? 0 : kDailyCreditCap - entry.credited_today;
  const u128 credited = std::min(points, room);
  entry.credited_today = saturating_add(entry.credited_today, credited);
  entry.points = saturating_add(entry.points, credited);
  return credited;
}

u128 ActivityLedger::points_of(const Address& address) const {
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.points;
}

u128 ActivityLedger::unlocked_on_day(const Address& address, std::uint64_t day) const {
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.unlock_day != day) return 0;
  return it->second.unlocked_today;
}

void ActivityLedger::take_back_credit(const Address& address, u128 points) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  note(address);
  ActivityEntry& entry = it->second;
  entry.points = entry.points > points ? entry.points - points : 0;
  entry.credited_today = entry.credited_today > points ? entry.credited_today - points : 0;
}

void ActivityLedger::refund_points(const Address& address, u128 points) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  note(address);
  it->second.points = saturating_add(it->second.points, points);
}

void ActivityLedger::restore_entry(const Address& address,
                                   const std::optional<ActivityEntry>& entry) {
  note(address);
  if (entry) {
    entries_.insert_or_assign(address, *entry);
  } else {
    entries_.erase(address);
  }
}

std::optional<u128> ActivityLedger::unlock(const Address& address, u128 amount,
                                           std::uint64_t holders, std::uint64_t day) {
  if (amount == 0) return std::nullopt;
  const u128 cost = activity_unlock_cost(amount, holders);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  // Noted before the checks because a cap refusal can still change the entry; a refusal for too
  // few points therefore lists the address too.
  note(address);
  ActivityEntry& entry = it->second;
  if (entry.points < cost) return std::nullopt;
  const u128 cap = activity_daily_unlock_cap(holders);
  u128 total = amount;
  if (entry.unlock_day == day) {
    total = saturating_add(entry.unlocked_today, amount);
  } else {
    // The day change sticks even when the cap refuses this unlock below.
    entry.unlock_day = day;
    entry.unlocked_today = 0;
  }
  if (total > cap) return std::nullopt;
  // Cannot wrap, since the balance was checked against the cost above.
  entry.points -= cost;
  entry.unlocked_today = total;
  return cost;
}

}  // namespace orvane::core
