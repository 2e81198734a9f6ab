/*
 * Drives a staking vault through deposits, withdrawals, slashing and encoding, and checks the
 * exact amounts and heights it holds after each step. Stake enters as deposits with their own
 * locks, leaves by unstaking once unlocked, or is slashed into a forfeit record split between a
 * burn and a reporter. Some tests write the public maps directly to reach states such as a record
 * without deposits; such entries bypass the running totals. The last tests pin the byte layout and
 * the refusal of malformed input.
 */
#include "governance/staking_vault.h"

#include <gtest/gtest.h>

#include "core/codec/codec.h"
#include "staking_fixtures.h"

namespace orvane::governance {
namespace {

using core::SlashOffense;
using testing::account;
using testing::filled_hash;
using testing::kCoin;

// The largest 128-bit amount, used to push sums and products to the point where they must saturate
// or fail.
constexpr core::u128 kMax = core::kU128Max;

// Tiers step up every 6,000,000 blocks and stop at 4. Each pair of cases sits on both sides of a
// boundary, so 5,999,999 is still tier 1 and 6,000,000 is already tier 2.
TEST(LockTier, BoundariesOfTheFourTiers) {
  struct Case {
    std::uint64_t lock_blocks;
    std::uint64_t tier;
  };
  for (const Case c :
       {Case{0, 1}, Case{5'999'999, 1}, Case{6'000'000, 2}, Case{11'999'999, 2},
        Case{12'000'000, 3}, Case{17'999'999, 3}, Case{18'000'000, 4}, Case{UINT64_MAX, 4}}) {
    EXPECT_EQ(lock_tier(c.lock_blocks), c.tier) << c.lock_blocks;
  }
}

// Weight is each deposit's amount times the tier of its own lock, summed over the deposits.
TEST(StakeRecord, VeWeightAndTierOverDeposits) {
  StakeRecord two{
      account(1),
      150,
      13'000'000,
      10,
      13'000'010,
      {StakeDeposit{100, 10, 1'000, 1'010}, StakeDeposit{50, 20, 13'000'000, 13'000'020}}};
  // The 1,000-block deposit counts at tier 1 and the 13,000,000-block one at tier 3, giving 100 +
  // 150 = 250. Weighing the record's own 150 at its own lock would give 450.
  EXPECT_EQ(two.ve_weight(), 100 * 1 + 50 * 3);
  EXPECT_EQ(two.max_tier(), 3u);

  // Without deposits the record stands for one deposit of its own fields.
  StakeRecord bare{account(2), 100, 20'000'000, 5, 20'000'005, {}};
  EXPECT_EQ(bare.ve_weight(), 400);
  EXPECT_EQ(bare.max_tier(), 4u);
  ASSERT_EQ(bare.deposits().size(), 1u);
  EXPECT_EQ(bare.deposits()[0], (StakeDeposit{100, 5, 20'000'000, 20'000'005}));

  // Half the maximum times tier 4 already exceeds 128 bits, so the weight must saturate at the
  // maximum instead of wrapping to a small number.
  StakeRecord huge{
      account(3),
      kMax,
      18'000'000,
      0,
      18'000'000,
      {StakeDeposit{kMax / 2, 0, 18'000'000, 18'000'000}, StakeDeposit{kMax / 2, 0, 0, 0}}};
  EXPECT_EQ(huge.ve_weight(), kMax);
}

TEST(StakingVault, EmptyVaultAnswersZeroAndAllowsDowntime) {
  StakingVault vault;
  EXPECT_EQ(vault.stake_record(account(1)), nullptr);
  EXPECT_EQ(vault.staked_amount(account(1)), 0);
  EXPECT_EQ(vault.outstanding_forfeit(account(1)), 0);
  EXPECT_EQ(vault.withdrawable_amount(account(1), 1'000'000), 0);
  EXPECT_EQ(vault.ve_weight_of(account(1)), 0);
  EXPECT_FALSE(vault.has_seen_evidence(filled_hash(1)));
  // With no earlier downtime slash on record there is no cooldown to wait out, even at height 0.
  EXPECT_TRUE(vault.downtime_slash_allowed(account(1), 0));
  EXPECT_TRUE(vault.forfeits_copy().empty());
}

// A deposit is withdrawable at its unlock height itself, not one block later: 20,000,004 gives
// nothing and 20,000,005 gives the whole 100.
TEST(StakingVault, WithdrawableCountsDepositsFromTheirUnlockHeight) {
  StakingVault vault;
  vault.stakes[account(2)] = StakeRecord{account(2), 100, 20'000'000, 5, 20'000'005, {}};
  EXPECT_EQ(vault.withdrawable_amount(account(2), 20'000'004), 0);
  EXPECT_EQ(vault.withdrawable_amount(account(2), 20'000'005), 100);

  // The record's own fields are zero here, so the answers below can only come from the deposit
  // list.
  vault.stakes[account(3)] = StakeRecord{
      account(3),
      0,
      0,
      0,
      0,
      {StakeDeposit{30, 0, 10, 10}, StakeDeposit{kMax, 0, 5, 5}, StakeDeposit{7, 0, 20, 20}}};
  EXPECT_EQ(vault.withdrawable_amount(account(3), 9), kMax);  // only the 5-block deposit
  // At 10 the 30 comes first; the maximum would then overflow the sum and is left out.
  EXPECT_EQ(vault.withdrawable_amount(account(3), 10), 30);
  // With the maximum replaced by 1, the sum fits again: 30 + 1 = 31 at height 10, and the last 7
  // joins at height 20 for 38.
  vault.stakes[account(3)].deposit_list[1].amount = 1;
  EXPECT_EQ(vault.withdrawable_amount(account(3), 10), 31);
  EXPECT_EQ(vault.withdrawable_amount(account(3), 20), 38);
}

// The cooldown is 17,280 blocks, inclusive at its end: after a slash at 1,000, height 18,279 is
// one block short and 18,280 is allowed.
TEST(StakingVault, DowntimeCooldownIsOneDayOfBlocks) {
  StakingVault vault;
  vault.last_downtime_slash[account(1)] = 1'000;
  EXPECT_FALSE(vault.downtime_slash_allowed(account(1), 18'279));
  EXPECT_TRUE(vault.downtime_slash_allowed(account(1), 18'280));
  // A plain unsigned subtraction would wrap to a huge elapsed count here and wrongly allow the
  // slash.
  EXPECT_FALSE(vault.downtime_slash_allowed(account(1), 500));  // below the last: 0 elapsed
}

// The amount is checked before the map is touched, so a refused first deposit leaves no empty
// record behind.
TEST(AddStake, ZeroFailsAndLeavesNoRecord) {
  StakingVault vault;
  EXPECT_EQ(vault.add_stake(account(1), 0, 10, 1), std::unexpected(StakeError::ZeroAmount));
  EXPECT_TRUE(vault.stakes.empty());
  EXPECT_EQ(vault.total_staked, 0);
}

TEST(AddStake, SecondDepositKeepsHeightAndRaisesLock) {
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 40, 50, 100));
  ASSERT_TRUE(vault.add_stake(account(1), 60, 10, 200));
  const StakeRecord& r = *vault.stake_record(account(1));
  EXPECT_EQ(r.amount, 100);
  EXPECT_EQ(r.lock_blocks, 50u);
  EXPECT_EQ(r.height, 100u);
  // The record's unlock height is the first height plus the larger lock, 100 + 50 = 150, although
  // the second deposit unlocks at 210. Per-deposit heights, not this field, tell what is unlocked.
  EXPECT_EQ(r.unlock_height, 150u);
  ASSERT_EQ(r.deposit_list.size(), 2u);
  EXPECT_EQ(r.deposit_list[0], (StakeDeposit{40, 100, 50, 150}));
  EXPECT_EQ(r.deposit_list[1], (StakeDeposit{60, 200, 10, 210}));
  EXPECT_EQ(vault.total_staked, 100);
}

TEST(AddStake, UnlockHeightSaturatesAndOverflowChangesNothing) {
  StakingVault vault;
  // Height 10 plus a lock of UINT64_MAX - 3 would wrap, so the unlock height stops at UINT64_MAX.
  // The amount leaves room for exactly 5 more units, which makes the next deposit of 6 overflow by
  // one.
  ASSERT_TRUE(vault.add_stake(account(1), kMax - 5, UINT64_MAX - 3, 10));
  EXPECT_EQ(vault.stake_record(account(1))->unlock_height, UINT64_MAX);
  EXPECT_EQ(vault.add_stake(account(1), 6, 1, 11), std::unexpected(StakeError::Overflow));
  EXPECT_EQ(vault.staked_amount(account(1)), kMax - 5);
  EXPECT_EQ(vault.stake_record(account(1))->deposit_list.size(), 1u);

  // A new record fits but the running total does not: the record keeps it.
  EXPECT_EQ(vault.add_stake(account(2), 6, 1, 11), std::unexpected(StakeError::Overflow));
  EXPECT_EQ(vault.staked_amount(account(2)), 6);
  EXPECT_EQ(vault.total_staked, kMax - 5);
}

// Gives each test a fresh vault with one account holding 40 and 60, unlocking at different
// heights, so that a height between 150 and 210 frees only the first deposit.
class UnstakeTwoDeposits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vault.add_stake(account(1), 40, 50, 100));  // unlocks at 150
    ASSERT_TRUE(vault.add_stake(account(1), 60, 10, 200));  // unlocks at 210
  }
  StakingVault vault;
};

// A request above the unlocked sum is cut down to it rather than refused: 1,000 is asked at height
// 160 and 40 is released.
TEST_F(UnstakeTwoDeposits, MoreThanUnlockedReleasesOnlyTheUnlockedDeposit) {
  EXPECT_EQ(vault.unstake(account(1), 160, 1'000), 40);
  const StakeRecord& r = *vault.stake_record(account(1));
  EXPECT_EQ(r.amount, 60);
  // After a withdrawal the summary fields are derived again from the deposits that remain, so the
  // lock falls from 50 to 10 while the unlock height moves from 150 to 210.
  EXPECT_EQ(r.lock_blocks, 10u);
  EXPECT_EQ(r.unlock_height, 210u);
  ASSERT_EQ(r.deposit_list.size(), 1u);
  EXPECT_EQ(r.deposit_list[0], (StakeDeposit{60, 200, 10, 210}));
  EXPECT_EQ(vault.total_staked, 60);
}

// Withdrawals eat deposits from the front. Taking 15 from the 40 leaves 25 with its height and
// lock unchanged, and the 60 is untouched even though it is unlocked too.
TEST_F(UnstakeTwoDeposits, LessThanTheFirstDepositKeepsItFirst) {
  EXPECT_EQ(vault.unstake(account(1), 300, 15), 15);
  const StakeRecord& r = *vault.stake_record(account(1));
  ASSERT_EQ(r.deposit_list.size(), 2u);
  EXPECT_EQ(r.deposit_list[0], (StakeDeposit{25, 100, 50, 150}));
  EXPECT_EQ(r.deposit_list[1].amount, 60);
  EXPECT_EQ(r.amount, 85);
  EXPECT_EQ(r.unlock_height, 210u);
}

// Height 149 is one block before the first unlock. The three failures have distinct errors, and
// the balance and total are checked after them.
TEST_F(UnstakeTwoDeposits, FailuresChangeNothing) {
  EXPECT_EQ(vault.unstake(account(1), 149, 10), std::unexpected(StakeError::NothingUnlocked));
  EXPECT_EQ(vault.unstake(account(1), 300, 0), std::unexpected(StakeError::ZeroAmount));
  EXPECT_EQ(vault.unstake(account(9), 300, 10), std::unexpected(StakeError::NoStake));
  EXPECT_EQ(vault.staked_amount(account(1)), 100);
  EXPECT_EQ(vault.total_staked, 100);
}

// A record that reaches zero is erased from the map, so a lookup gives null rather than an empty
// record.
TEST_F(UnstakeTwoDeposits, ReleasingEverythingRemovesTheRecord) {
  EXPECT_EQ(vault.unstake(account(1), 210, 100), 100);
  EXPECT_EQ(vault.stake_record(account(1)), nullptr);
  EXPECT_EQ(vault.total_staked, 0);
}

TEST(Unstake, RecordWithoutDepositsFallsBackToItsOwnHeight) {
  StakingVault vault;
  vault.stakes[account(1)] = StakeRecord{account(1), 100, 20, 5, 25, {}};
  // The record was put straight into the map, so the total has to be set by hand for the
  // withdrawal to subtract from it.
  vault.total_staked = 100;
  EXPECT_EQ(vault.unstake(account(1), 25, 30), 30);
  const StakeRecord& r = *vault.stake_record(account(1));
  EXPECT_EQ(r.amount, 70);
  // No deposit is left to derive a lock from, so it becomes 0 and the unlock height falls back to
  // the record's height, 5.
  EXPECT_EQ(r.lock_blocks, 0u);
  EXPECT_EQ(r.unlock_height, 5u);
  EXPECT_EQ(vault.total_staked, 70);
}

// One slash of a single deposit and its expected split; in each row slashed plus remaining equals
// the stake.
struct SlashCase {
  core::u128 stake;
  std::uint64_t basis_points;
  core::u128 slashed;
  core::u128 remaining;
};

// 10,000 basis points are the whole stake. A share that rounds down to zero still takes one unit:
// 50 at 100 points is 0.5, and 99 at 1 point is about 0.01, yet both lose 1.
TEST(ApplySlash, SharesInBasisPoints) {
  // One deposit each, so the scaled deposit is the record.
  for (const SlashCase c :
       {SlashCase{50, 100, 1, 49}, SlashCase{1'000'000, 100, 10'000, 990'000},
        SlashCase{1'000'000, 5'000, 500'000, 500'000}, SlashCase{1'000'000, 10'000, 1'000'000, 0},
        SlashCase{1'000'000, 20'000, 1'000'000, 0},  // capped at the whole
        SlashCase{99, 1, 1, 98}}) {
    // The vault must be new for each case, because the same evidence id is used throughout and a
    // second use would be refused.
    StakingVault vault;
    ASSERT_TRUE(vault.add_stake(account(1), c.stake, 0, 1));
    auto outcome = vault.apply_slash(account(1), c.basis_points, std::nullopt,
                                     SlashOffense::DoubleSign, 7, filled_hash(5));
    ASSERT_TRUE(outcome) << c.basis_points;
    EXPECT_EQ(outcome->slashed, c.slashed)
        << core::u128_to_decimal(c.stake) << " at " << c.basis_points;
    EXPECT_EQ(outcome->remaining_stake, c.remaining);
    EXPECT_EQ(vault.staked_amount(account(1)), c.remaining);
    EXPECT_EQ(vault.stake_record(account(1)) == nullptr, c.remaining == 0);
    EXPECT_EQ(vault.total_staked, c.stake - c.slashed);
  }
}

TEST(ApplySlash, DepositsScaledOneByOneRoundDown) {
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 15, 10, 1));
  ASSERT_TRUE(vault.add_stake(account(1), 15, 30, 2));
  // 30 x 1 % is below one unit: 1 is slashed, but each 15 scales to 14.
  auto outcome =
      vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::ForkAttack, 3, filled_hash(9));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->slashed, 1);
  EXPECT_EQ(outcome->remaining_stake, 28);
  EXPECT_EQ(vault.staked_amount(account(1)), 28);
  // The total falls by the slashed amount, 30 - 1 = 29, while the record's amount is the sum of
  // its rounded deposits, 14 + 14 = 28.
  EXPECT_EQ(vault.total_staked, 29);
  // The latest deposit unlock, 2 + 30. Before the slash the record showed the first height plus
  // the larger lock, 1 + 30 = 31.
  EXPECT_EQ(vault.stake_record(account(1))->unlock_height, 32u);
}

// The reward is a tenth of the slashed amount rounded down, and the burn takes the rest, so
// nothing is lost between them: 25 splits into 2 and 23. A slash of 9 earns no reward and must not
// leave a zero share entry.
TEST(ApplySlash, ReporterGetsATenthFromTenUnitsOn) {
  struct Case {
    core::u128 stake;
    core::u128 reward;
    core::u128 burned;
    bool share_entry;
  };
  for (const Case c : {Case{25, 2, 23, true}, Case{9, 0, 9, false}, Case{10, 1, 9, true}}) {
    StakingVault vault;
    ASSERT_TRUE(vault.add_stake(account(1), c.stake, 0, 1));
    auto outcome = vault.apply_slash(account(1), 10'000, account(7), SlashOffense::DoubleSign, 4,
                                     filled_hash(3));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->reporter_reward, c.reward) << core::u128_to_decimal(c.stake);
    EXPECT_EQ(outcome->burned, c.burned);
    const ForfeitRecord& f = vault.forfeits.at(account(1));
    EXPECT_EQ(f.outstanding, c.stake);
    EXPECT_EQ(f.burn_share, c.burned);
    if (c.share_entry) {
      ASSERT_EQ(f.reporter_shares.size(), 1u);
      EXPECT_EQ(f.reporter_shares[0], (ReporterShare{account(7), c.reward}));
    } else {
      EXPECT_TRUE(f.reporter_shares.empty());
    }
    EXPECT_EQ(vault.total_slashed, c.stake);
    EXPECT_EQ(vault.total_burned, c.burned);
  }
}

// Each slash takes half of what is left, 500, 250, then 125, and adds to one forfeit record. The
// evidence ids differ because a repeated one would be refused.
TEST(ApplySlash, RepeatedSlashesGrowTheForfeitAndTheReporterEntry) {
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 1'000, 0, 1));
  ASSERT_TRUE(vault.apply_slash(account(1), 5'000, account(7), SlashOffense::ForkAttack, 2,
                                filled_hash(1)));  // 500: reward 50
  ASSERT_TRUE(vault.apply_slash(account(1), 5'000, account(8), SlashOffense::ForkAttack, 3,
                                filled_hash(2)));  // 250: reward 25
  ASSERT_TRUE(vault.apply_slash(account(1), 5'000, account(7), SlashOffense::ForkAttack, 4,
                                filled_hash(3)));  // 125: reward 12
  const ForfeitRecord& f = vault.forfeits.at(account(1));
  EXPECT_EQ(f.outstanding, 875);
  EXPECT_EQ(f.burn_share, 450 + 225 + 113);
  ASSERT_EQ(f.reporter_shares.size(), 2u);
  // Account 7 reported twice, so its rewards merge in its first entry, 50 + 12 = 62, instead of
  // adding a third. Shares of 87 and a burn of 788 make up the outstanding 875.
  EXPECT_EQ(f.reporter_shares[0], (ReporterShare{account(7), 62}));
  EXPECT_EQ(f.reporter_shares[1], (ReporterShare{account(8), 25}));
  EXPECT_EQ(vault.slash_history.size(), 3u);
  EXPECT_EQ(vault.slash_history[1].height, 3u);
  EXPECT_EQ(vault.forfeits_copy(), (core::AddressAmountMap{{account(1), 875}}));
}

TEST(ApplySlash, NoSlashLeavesTheVaultUnchanged) {
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 1'000'000, 0, 1));
  ASSERT_TRUE(vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::Downtime, 5'000,
                                filled_hash(1)));
  // Comparing against a full copy catches side effects a balance check would miss, such as a
  // refused slash that still adds history or moves the cooldown.
  const StakingVault before = vault;

  // The same evidence again, another downtime inside the cooldown, an offender without stake.
  EXPECT_FALSE(vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::DoubleSign, 6'000,
                                 filled_hash(1)));
  // Only 15,000 blocks have passed since the slash at 5,000, short of the 17,280 needed; the
  // evidence id is new, so the cooldown alone refuses it.
  EXPECT_FALSE(vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::Downtime, 20'000,
                                 filled_hash(2)));
  EXPECT_FALSE(vault.apply_slash(account(2), 100, std::nullopt, SlashOffense::DoubleSign, 6'000,
                                 filled_hash(3)));
  EXPECT_EQ(vault, before);
  // Evidence is recorded only when a slash goes through, so an id refused for lack of stake is not
  // used up.
  EXPECT_FALSE(vault.has_seen_evidence(filled_hash(3)));

  // Exactly 17,280 blocks after the slash at 5,000, so it passes and the cooldown now runs from
  // this height.
  auto later = vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::Downtime, 22'280,
                                 filled_hash(4));
  ASSERT_TRUE(later);
  EXPECT_EQ(vault.last_downtime_slash.at(account(1)), 22'280u);
}

// The zero hash counts as having no evidence id. Were it stored like the others, the second slash
// would be refused as a repeat; here both reach the history.
TEST(ApplySlash, ZeroEvidenceIdIsNeverRecordedNorRefused) {
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 1'000, 0, 1));
  ASSERT_TRUE(
      vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::DoubleSign, 2, core::Hash{}));
  ASSERT_TRUE(
      vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::DoubleSign, 3, core::Hash{}));
  EXPECT_TRUE(vault.seen_evidence.empty());
  EXPECT_EQ(vault.slash_history.size(), 2u);
}

// Taking a forfeit hands over the record and erases it in one step, so a second call finds nothing
// and the same forfeit cannot be taken twice.
TEST(TakeForfeit, RemovesAndReturnsTheRecord) {
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 100, 0, 1));
  ASSERT_TRUE(vault.apply_slash(account(1), 10'000, std::nullopt, SlashOffense::DoubleSign, 2,
                                filled_hash(1)));
  auto taken = vault.take_forfeit(account(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->outstanding, 100);
  EXPECT_TRUE(vault.forfeits.empty());
  EXPECT_FALSE(vault.take_forfeit(account(1)));

  // A forfeit with nothing outstanding may stay in the map, but the copy leaves it out.
  vault.forfeits[account(2)] = ForfeitRecord{0, 0, {}};
  EXPECT_TRUE(vault.forfeits_copy().empty());
}

// Bytes laid out by hand: each map and list is a u64 count, an address its u64 length 42 and
// the 42 bytes, integers little-endian.
TEST(StakingVaultCodec, DepositAndSlashOutcomeBytes) {
  const core::Bytes deposit = core::to_bytes(StakeDeposit{0x0102, 3, 4, 7});
  core::Bytes want = {0x02, 0x01};
  // The amount is a 128-bit integer, so its two low bytes are padded to 16. Height, lock and
  // unlock height follow, each as one byte and seven zeros.
  want.resize(16, 0);
  for (std::uint8_t v : {3, 4, 7}) {
    want.push_back(v);
    want.resize(want.size() + 7, 0);
  }
  EXPECT_EQ(deposit, want);

  const SlashOutcome outcome{account(1), std::nullopt,     SlashOffense::Downtime, 9, 1, 1, 0,
                             0,          filled_hash(0xEE)};
  const core::Bytes bytes = core::to_bytes(outcome);
  // In order: the address with its length, a one-byte reporter flag, a four-byte offense tag, the
  // height, four 128-bit amounts and the evidence hash. The offsets checked below follow from
  // this.
  ASSERT_EQ(bytes.size(), 50u + 1 + 4 + 8 + 16 * 4 + 32);
  EXPECT_EQ(bytes[0], 42);  // the address length
  EXPECT_EQ(bytes[50], 0);  // no reporter
  EXPECT_EQ(bytes[51], 2);  // Downtime
  EXPECT_EQ(bytes[55], 9);  // height
  EXPECT_EQ(bytes.back(), 0xEE);
}

// Fills every container of the vault, so the codec tests cover entries and not just counts. EXPECT
// is used since gtest's ASSERT macros need a function returning void.
StakingVault populated_vault() {
  StakingVault vault;
  EXPECT_TRUE(vault.add_stake(account(1), 5 * kCoin, 100, 10));
  EXPECT_TRUE(vault.add_stake(account(1), 2 * kCoin, 7'000'000, 20));
  EXPECT_TRUE(vault.add_stake(account(2), 3 * kCoin, 0, 11));
  EXPECT_TRUE(vault.apply_slash(account(2), 5'000, account(3), SlashOffense::ForkAttack, 30,
                                filled_hash(0x41)));
  EXPECT_TRUE(
      vault.apply_slash(account(1), 100, std::nullopt, SlashOffense::Downtime, 31, core::Hash{}));
  return vault;
}

TEST(StakingVaultCodec, RoundTripsAndKnowsItsSize) {
  const StakingVault vault = populated_vault();
  const core::Bytes bytes = core::to_bytes(vault);
  EXPECT_EQ(bytes.size(), vault.encoded_size());
  auto back = core::from_bytes<StakingVault>(bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, vault);
  // An empty vault is 88 zero bytes: five container counts of 8 bytes and three totals of 16.
  EXPECT_EQ(core::to_bytes(StakingVault{}), core::Bytes(8 + 16 + 8 + 8 + 16 + 16 + 8 + 8, 0));
}

TEST(StakingVaultCodec, TruncatedOrDamagedBytesAreRefused) {
  const core::Bytes bytes = core::to_bytes(populated_vault());
  // The cuts fall before any data, inside the first count, midway and one byte short of the end,
  // so a missing last byte must be noticed too.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    auto back = core::from_bytes<StakingVault>(core::ByteSpan(bytes.data(), cut));
    EXPECT_FALSE(back) << cut;
  }
  // A stake count far beyond the bytes: refused without reserving for it.
  core::Bytes huge = bytes;
  // The stake count opens the encoding, so these eight bytes turn it into the largest 64-bit
  // value.
  for (int i = 0; i < 8; ++i) huge[i] = 0xFF;
  EXPECT_FALSE(core::from_bytes<StakingVault>(huge));
  // An offense tag past Downtime inside the history.
  StakingVault one;
  one.slash_history.push_back(SlashOutcome{});
  core::Bytes tagged = core::to_bytes(one);
  // Skips the stake count, the 16-byte total, two counts of which the second is the history's,
  // then the entry's address and its absent-reporter flag, landing on the tag's low byte at 91.
  const std::size_t tag_at = 8 + 16 + 8 + 8 + 50 + 1;
  tagged[tag_at] = 3;
  auto refused = core::from_bytes<StakingVault>(tagged);
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the prefix.
  EXPECT_EQ(refused.error().text.rfind("deserialize: ", 0), 0u) << refused.error().text;
}

}  // namespace
}  // namespace orvane::governance
