// The per-address activity ledger: point balances with a daily earning cap, and the conversion of
// points into coins at a rate that falls as more addresses hold large locked rewards. Days are
// day indexes chosen by the caller; nothing here reads a clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"

namespace orvane::core {

// Points one address may be credited per day.
inline constexpr u128 kDailyCreditCap = 50'000;
// Holders per step of the rate; each full step multiplies the rate by 9/10.
inline constexpr std::uint64_t kHoldersPerRateStep = 100;
// Coins per 100 points before the first step.
inline constexpr u128 kBaseRate = 100;
// The daily unlock cap is this many points' worth of coins at the current rate.
inline constexpr u128 kDailyUnlockCapPoints = 50'000;

// The rate in coins per 100 points for a holder count: 100 below 100 holders, then
// max(1, floor(100 * 0.9^k)) with k = floor(holders / 100), in exact integer arithmetic.
u128 activity_rate(std::uint64_t holders);

// Points needed to unlock `amount` base units: ceil(amount / (rate * 10^16)); 0 for 0.
u128 activity_unlock_cost(u128 amount, std::uint64_t holders);

// Base units one address may unlock per day: 500 * rate coins.
u128 activity_daily_unlock_cap(std::uint64_t holders);

// One address's balance and its two daily counters (64 bytes encoded, fields in this order).
struct ActivityEntry {
  u128 points = 0;
  std::uint64_t credit_day = 0;
  u128 credited_today = 0;  // points credited on credit_day
  std::uint64_t unlock_day = 0;
  u128 unlocked_today = 0;  // base units unlocked on unlock_day

  static constexpr std::uint64_t kEncodedSize = 16 + 8 + 16 + 8 + 16;

  void encode(Writer& w) const;
  std::uint64_t encoded_size() const;  // kEncodedSize
  static DecodeResult<ActivityEntry> decode(Reader& r);

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

// Entries are kept in address byte order (see record_codec.h on why the order is fixed).
// The addresses whose entry changed since a reader last asked, for readers that follow the
// ledger instead of reading it whole (the RPC views). A ledger built from entries, or copied, is
// another ledger: a reader that last saw another epoch, or is told `whole`, reads it all.
struct LedgerChanges {
  std::uint64_t epoch = 0;
  bool whole = false;
  std::vector<Address> addresses;  // in the order they changed, repeats included
};

class ActivityLedger {
 public:
  using Entries = std::map<Address, ActivityEntry>;
  // Changes listed at most; past that a reader is told to read the ledger whole.
  static constexpr std::size_t kMaxListedChanges = 4096;

  ActivityLedger() : epoch_(next_epoch()) {}
  explicit ActivityLedger(Entries entries) : entries_(std::move(entries)), epoch_(next_epoch()) {}
  ActivityLedger(const ActivityLedger& other) : entries_(other.entries_), epoch_(next_epoch()) {}
  ActivityLedger& operator=(const ActivityLedger& other) {
    entries_ = other.entries_;
    start_again();
    return *this;
  }
  // A move carries the epoch and the changes; the source is another ledger afterwards.
  ActivityLedger(ActivityLedger&& other) noexcept
      : entries_(std::move(other.entries_)),
        epoch_(other.epoch_),
        whole_(other.whole_),
        changed_(std::move(other.changed_)) {
    other.start_again();
  }
  ActivityLedger& operator=(ActivityLedger&& other) noexcept {
    entries_ = std::move(other.entries_);
    epoch_ = other.epoch_;
    whole_ = other.whole_;
    changed_ = std::move(other.changed_);
    other.start_again();
    return *this;
  }

  // Credits up to the day's remaining room (the counter restarts when `day` differs from the
  // entry's credit_day); creates the entry if needed, also for 0 points. Returns what was credited.
  u128 credit(const Address& address, u128 points, std::uint64_t day);

  u128 points_of(const Address& address) const;
  // unlocked_today when the entry's unlock_day is `day`, else 0.
  u128 unlocked_on_day(const Address& address, std::uint64_t day) const;

  // Spends the points that `amount` base units cost, within the day's unlock cap. Returns the
  // points spent, or nothing when refused (amount 0, no entry, too few points, over the cap).
  // A refusal for the cap still moves the entry's unlock day to `day` and clears its counter.
  std::optional<u128> unlock(const Address& address, u128 amount, std::uint64_t holders,
                             std::uint64_t day);

  // Takes back points credited earlier, when a block is undone: subtracts them from the balance
  // and from the credit day's counter, each stopping at 0. An address without entry is left alone.
  void take_back_credit(const Address& address, u128 points);
  // Gives spent points back to the balance (saturating); an address without entry is left alone.
  void refund_points(const Address& address, u128 points);
  // Puts the address's entry back as it was (none: the address had no entry), when a block's
  // effects are taken back from what was noted before it.
  void restore_entry(const Address& address, const std::optional<ActivityEntry>& entry);

  const Entries& entries() const { return entries_; }

  // What changed since the last call, with the epoch it belongs to; the list starts again.
  LedgerChanges take_changes();

  // Two ledgers are equal when their entries are; what readers were told is no part of it.
  friend bool operator==(const ActivityLedger& a, const ActivityLedger& b) {
    return a.entries_ == b.entries_;
  }

 private:
  static std::uint64_t next_epoch();
  void start_again();
  void note(const Address& address);

  Entries entries_;
  std::uint64_t epoch_ = 0;
  bool whole_ = false;
  std::vector<Address> changed_;
};

}  // namespace orvane::core
