// StakingVault: the ledger of stakes kept beside the UTXO set: who staked how much in which
// deposits and for how long, the unpaid slashing debts, every applied slash, the slash evidence
// already used and the last downtime slash of each address.
//
// Every map and set is ordered, so the vault's encoding is a function of its contents. Readers
// accept entries in any order; the stake root sorts what it hashes itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/collections.h"
#include "core/records/transaction_payloads.h"

namespace orvane::governance {

using core::u128;

// Blocks between two downtime slashes of one address: one day of 5-second blocks.
inline constexpr std::uint64_t kDowntimeCooldownBlocks = 17'280;
inline constexpr std::uint64_t kBasisPointsWhole = 10'000;

// 1 below 6,000,000 blocks, 2 below 12,000,000, 3 below 18,000,000, else 4.
std::uint64_t lock_tier(std::uint64_t lock_blocks);

// a + b, saturating at 2^64 - 1 (unlock heights).
constexpr std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a - b, stopping at 0.
constexpr u128 saturating_sub(u128 a, u128 b) { return a > b ? a - b : 0; }

struct StakeDeposit {
  u128 amount = 0;
  std::uint64_t height = 0;  // of the block whose Stake transaction made it
  std::uint64_t lock_blocks = 0;
  std::uint64_t unlock_height = 0;  // height + lock_blocks, saturating

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<StakeDeposit> decode(core::Reader& r);
  std::string debug() const;

  friend bool operator==(const StakeDeposit&, const StakeDeposit&) = default;
};

struct StakeRecord {
  core::Address address;  // always the record's key in `stakes`
  u128 amount = 0;
  std::uint64_t lock_blocks = 0;  // the largest lock among the deposits
  std::uint64_t height = 0;       // of the first stake; later deposits keep it
  std::uint64_t unlock_height = 0;
  std::vector<StakeDeposit> deposit_list;  // oldest first; may be empty (see deposits())

  // The deposits, or for a record without any the one deposit made of its own fields.
  std::vector<StakeDeposit> deposits() const;
  // The highest lock tier over deposits().
  std::uint64_t max_tier() const;
  // Sum over deposits() of amount x tier, each product and the sum saturating.
  u128 ve_weight() const;
  // The amount of the deposits unlocked at `height` (see StakingVault::withdrawable_amount).
  u128 withdrawable_at(std::uint64_t height) const;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<StakeRecord> decode(core::Reader& r);
  std::string debug() const;

  friend bool operator==(const StakeRecord&, const StakeRecord&) = default;
};

// One reporter's reward out of an offender's unpaid debt.
struct ReporterShare {
  core::Address reporter;
  u128 amount = 0;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<ReporterShare> decode(core::Reader& r);
  std::string debug() const;

  friend bool operator==(const ReporterShare&, const ReporterShare&) = default;
};

// The unpaid debt of one offender.
struct ForfeitRecord {
  u128 outstanding = 0;  // everything slashed and not yet settled: what the offender must burn
  u128 burn_share = 0;   // the burned shares of those slashes
  std::vector<ReporterShare> reporter_shares;  // in order of first appearance

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<ForfeitRecord> decode(core::Reader& r);
  std::string debug() const;

  friend bool operator==(const ForfeitRecord&, const ForfeitRecord&) = default;
};

// One applied slash.
struct SlashOutcome {
  core::Address offender;
  std::optional<core::Address> reporter;
  core::SlashOffense offense = core::SlashOffense::DoubleSign;
  std::uint64_t height = 0;  // of the block holding the evidence
  u128 slashed = 0;
  u128 burned = 0;
  u128 reporter_reward = 0;
  u128 remaining_stake = 0;  // the offender's record amount after the slash
  core::Hash evidence_id;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<SlashOutcome> decode(core::Reader& r);
  std::string debug() const;

  friend bool operator==(const SlashOutcome&, const SlashOutcome&) = default;
};

// "DoubleSign", "ForkAttack", "Downtime".
std::string_view offense_name(core::SlashOffense offense);

enum class StakeError : std::uint8_t { ZeroAmount, Overflow, NoStake, NothingUnlocked };

template <class T>
using StakeResult = std::expected<T, StakeError>;

struct StakingVault {
  std::map<core::Address, StakeRecord> stakes;
  u128 total_staked = 0;  // kept by the operations, never recomputed from the records
  std::map<core::Address, ForfeitRecord> forfeits;
  std::vector<SlashOutcome> slash_history;  // in the order applied; only appended to
  u128 total_slashed = 0;
  u128 total_burned = 0;
  std::set<core::Hash> seen_evidence;
  std::map<core::Address, std::uint64_t> last_downtime_slash;

  // Queries; none changes the vault and none fails.
  const StakeRecord* stake_record(const core::Address& address) const;
  u128 staked_amount(const core::Address& address) const;
  u128 outstanding_forfeit(const core::Address& address) const;
  bool has_seen_evidence(const core::Hash& id) const;
  // Sum of the deposits unlocked at `height` (unlock_height <= height); a deposit whose addition
  // would overflow is left out.
  u128 withdrawable_amount(const core::Address& address, std::uint64_t height) const;
  // No downtime slash yet, or at least the cooldown since the last one.
  bool downtime_slash_allowed(const core::Address& address, std::uint64_t height) const;
  u128 ve_weight_of(const core::Address& address) const;

  // The only operations that change the vault.
  [[nodiscard]] StakeResult<void> add_stake(const core::Address& address, u128 amount,
                                            std::uint64_t lock_blocks, std::uint64_t height);
  // Releases up to `amount` of the stake unlocked at `height`, oldest deposits first.
  [[nodiscard]] StakeResult<u128> unstake(const core::Address& address, std::uint64_t height,
                                          u128 amount);
  // None for used evidence, a downtime slash inside the cooldown or an offender without stake;
  // the vault is then unchanged.
  std::optional<SlashOutcome> apply_slash(const core::Address& offender,
                                          std::uint64_t penalty_basis_points,
                                          const std::optional<core::Address>& reporter,
                                          core::SlashOffense offense, std::uint64_t height,
                                          const core::Hash& evidence_id);
  // Removes and returns the address's forfeit record.
  std::optional<ForfeitRecord> take_forfeit(const core::Address& address);
  // Every non-zero outstanding debt, for the chain state's spending restriction.
  core::AddressAmountMap forfeits_copy() const;

  // SHA-256 of the canonical stream of the vault: equal for equal ledgers whatever the order in
  // which their entries were made.
  core::Hash stake_root() const;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<StakingVault> decode(core::Reader& r);

  friend bool operator==(const StakingVault&, const StakingVault&) = default;
};

}  // namespace orvane::governance
