/*
 * Runs fold_stake_ledger over small chains and checks what it leaves in the vault, the stake-lock
 * index, the applied ids and the delegations, and which slashes it returns. Most tests append a
 * block to the fixture's chain and fold it at once, so the outputs it makes and the positions it
 * dropped are known before the ledger sees it. extend_to only appends blocks; a test that wants
 * them folded does so itself. Table-driven tests use a fresh ledger for each case, and the closing
 * test feeds hand-made slashes to credit_slash_rewards.
 */
#include <gtest/gtest.h>

#include "governance/stake_ledger.h"
#include "stake_chain.h"

namespace orvane::governance {
namespace {

using core::SlashOffense;
using testing::account;
using testing::kCoin;
using namespace testing;  // builders of stake_chain.h

const core::Address kStaker = account(0x0A);
const core::Address kOther = account(0x0B);
const core::Address kReporter = account(0x0C);

// Ledger, judge, chain and delegations are shared by all folds of one test, so each call builds on
// the state the previous one left.
class StakeFold : public ::testing::Test {
 protected:
  // Dropped positions are looked up by the block's height, not taken from the block, so the chain
  // must already hold that height. A changed copy of a stored block can still be folded this way.
  std::vector<SlashOutcome> fold(const core::Block& block) {
    return fold_stake_ledger(ledger, block, chain.at(block.header.height).dropped, env());
  }
  // The output map keeps spent outputs and already holds those of the block being folded, so the
  // owner of an input can be looked up at any point of a test.
  StakeFoldEnv env() { return StakeFoldEnv{&chain.utxos(), &judge, &delegations}; }
  // Folds the next block of the chain.
  std::vector<SlashOutcome> fold_next(std::vector<core::Transaction> txs,
                                      const std::set<std::size_t>& dropped = {}) {
    // add returns a reference into the chain's vector, which the next add may invalidate; folding
    // straight away uses it in time.
    return fold(chain.add(std::move(txs), dropped));
  }

  StakeChain chain;
  ChainJudge judge;
  Delegations delegations;
  StakeLedger ledger;
};

TEST_F(StakeFold, StakeCountsOnlyItsStakeLockedOutputs) {
  const core::Transaction stake =
      stake_tx(kStaker,
               {stake_locked(kStaker, 3 * kCoin, 500), plain_output(kStaker, 9 * kCoin),
                stake_locked(kOther, 4 * kCoin, 600)},
               400, 100 * kCoin);
  fold_next({stake});
  // The two stake-locked outputs give 3 + 4 = 7 coins. The plain 9 and the payload's claim of 100
  // count for nothing, and the recipient of the second locked output gains no stake.
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), 7 * kCoin);
  EXPECT_EQ(ledger.vault.staked_amount(kOther), 0);
  EXPECT_EQ(ledger.vault.stake_record(kStaker)->lock_blocks, 400u);
  EXPECT_EQ(ledger.vault.stake_record(kStaker)->height, 1u);
  EXPECT_EQ(ledger.applied_stake_txs, (std::set<core::Hash>{stake.hash()}));
  // Both entries belong to the Stake's sender, whoever received the output.
  EXPECT_EQ(ledger.stake_lock_index,
            (StakeLockIndex{{{stake.hash(), 0}, StakeLockEntry{3 * kCoin, kStaker, 500}},
                            {{stake.hash(), 2}, StakeLockEntry{4 * kCoin, kStaker, 600}}}));

  // The same transaction again changes nothing.
  const StakeLedger before = ledger;
  // The id is already among the applied ones, so the seven coins must not be counted a second
  // time.
  fold_next({stake});
  EXPECT_EQ(ledger, before);
}

TEST_F(StakeFold, StakeWithoutLockedCoinsStakesNothing) {
  // The payload's amount alone is backed by no coins at all.
  fold_next({stake_tx(kStaker, {}, 400, 100 * kCoin, 1),
             stake_tx(kStaker, {plain_output(kStaker, 5 * kCoin)}, 400, 0, 2),
             stake_tx(kStaker, {stake_locked(kStaker, 0, 10)}, 400, 100 * kCoin, 3)});
  // None of the three has coins under a stake lock: no outputs, a plain output only, and a locked
  // output of amount zero. Not even an applied id may remain.
  EXPECT_TRUE(ledger.vault.stakes.empty());
  EXPECT_TRUE(ledger.applied_stake_txs.empty());
  EXPECT_TRUE(ledger.stake_lock_index.empty());

  // Nor does a Stake without a sender.
  core::Transaction anonymous = stake_tx(kStaker, {stake_locked(kStaker, kCoin, 10)}, 5);
  // Without a sender there is no staker to credit, though the locked coin itself is real.
  anonymous.sender.reset();
  fold_next({anonymous});
  EXPECT_EQ(ledger, StakeLedger{});
}

TEST_F(StakeFold, FailedStakeLeavesNoAppliedId) {
  // The total and the single record are set by hand to the same maximum, so the vault is
  // consistent and the next coin is what fails.
  ledger.vault.total_staked = core::kU128Max;  // any further stake overflows the total
  ledger.vault.stakes[kStaker] = StakeRecord{kStaker, core::kU128Max, 0, 0, 0, {}};
  const core::Transaction stake = stake_tx(kStaker, {stake_locked(kStaker, kCoin, 10)}, 5);
  fold_next({stake});
  // An id or index entry left behind would speak for a deposit the vault never took.
  EXPECT_FALSE(ledger.applied_stake_txs.contains(stake.hash()));
  EXPECT_TRUE(ledger.stake_lock_index.empty());
}

TEST_F(StakeFold, DroppedTransactionsTakeNoEffect) {
  const core::Transaction stake = stake_tx(kStaker, {stake_locked(kStaker, 8 * kCoin, 3)}, 2);
  fold_next({stake});
  chain.extend_to(4);
  // Blocks 2 to 4 are folded so that the next one, at height 5, lies past the lock's height 3. The
  // unstake and the spend below are then held back by being dropped, not by the lock.
  for (std::uint64_t h = 2; h <= 4; ++h) fold(chain.at(h).block);

  const StakeLedger before = ledger;
  fold_next(
      {unstake_tx(kStaker, {plain_output(kStaker, kCoin)}),
       transfer_tx(kOther, {spend(stake, 0)}, {plain_output(kOther, 8 * kCoin)}),
       delegate_tx(kStaker, kOther), evidence_tx(kReporter, kStaker, SlashOffense::DoubleSign),
       stake_tx(kOther, {stake_locked(kOther, kCoin, 90)}, 80)},
      {0, 1, 2, 3, 4});
  // Each of the five would otherwise touch the ledger or the delegations, so equality with the
  // earlier copy covers every kind at once.
  EXPECT_EQ(ledger, before);
  EXPECT_TRUE(delegations.empty());
}

TEST_F(StakeFold, TheAdmittedCopyOfARepeatedTransactionTakesEffect) {
  // The chain state applies the first copy of each and drops the repeat.
  const core::Transaction stake = stake_tx(kStaker, {stake_locked(kStaker, 8 * kCoin, 3)}, 2);
  // Both copies have the same hash, so only the position can tell the dropped one from the
  // admitted one. Index 1 here becomes position 2 in the block, after the coinbase.
  fold_next({stake, stake}, {1});
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), 8 * kCoin);
  EXPECT_TRUE(ledger.stake_lock_index.contains({stake.hash(), 0}));

  chain.extend_to(2);
  fold(chain.at(2).block);
  const core::Transaction spend_back =
      transfer_tx(kStaker, {spend(stake, 0)}, {plain_output(kStaker, 8 * kCoin)});
  const core::Transaction delegation = delegate_tx(kStaker, kOther);
  fold_next({spend_back, delegation, spend_back, delegation}, {2, 3});  // height 3: unlocked
  // Once its last deposit is released, the staker's record is removed rather than kept at zero.
  EXPECT_EQ(ledger.vault.stake_record(kStaker), nullptr);
  EXPECT_TRUE(ledger.stake_lock_index.empty());
  EXPECT_EQ(delegations, (Delegations{{kStaker, kOther}}));
}

TEST_F(StakeFold, SpentStakeLockReleasesFromItsStakerOnceUnlocked) {
  const core::Transaction early = stake_tx(kStaker, {stake_locked(kOther, 2 * kCoin, 4)}, 3, 0, 1);
  const core::Transaction late = stake_tx(kStaker, {stake_locked(kOther, 5 * kCoin, 4)}, 3, 0, 2);
  // The stakes come from one address and the outputs go to another, so the test can tell whose
  // stake a spend releases.
  fold_next({early, late});  // height 1; both deposits unlock at 4
  chain.extend_to(2);
  fold(chain.at(2).block);

  // At 3, one block before the lock's height: the entry goes, nothing is released.
  fold_next({transfer_tx(kOther, {spend(early, 0)}, {plain_output(kOther, 2 * kCoin)})});
  EXPECT_FALSE(ledger.stake_lock_index.contains({early.hash(), 0}));
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), 7 * kCoin);

  // At 4 the recipient spends the other one: the staker's stake is released.
  fold_next({transfer_tx(kOther, {spend(late, 0)}, {plain_output(kOther, 5 * kCoin)})});
  EXPECT_TRUE(ledger.stake_lock_index.empty());
  // Of seven coins the second spend releases five. The two from the early spend stay staked, since
  // their index entry went at height 3 without a release.
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), 2 * kCoin);
}

TEST_F(StakeFold, DepositLocksNoLongerThanItsCoins) {
  struct Case {
    const char* what;
    std::vector<core::TxOutput> outputs;
    std::uint64_t payload_lock;
    std::uint64_t lock_blocks;  // of the deposit made at height 1
  };
  // A deposit's lock is the smaller of the payload's claim and the blocks until its earliest
  // funded output unlocks. At height 1 the first case gives min(18,000,000, 2 - 1) = 1, the second
  // min(5, 99) = 5, and the last 1 - 1 = 0.
  const std::vector<Case> cases = {
      {"claims the top tier, coins free next block",
       {stake_locked(kStaker, 10 * kCoin, 2)},
       18'000'000,
       1},
      {"coins locked longer than claimed", {stake_locked(kStaker, 10 * kCoin, 100)}, 5, 5},
      {"the earliest of two outputs bounds it",
       {stake_locked(kStaker, 3 * kCoin, 12'000'001), stake_locked(kOther, 4 * kCoin, 6'000'001)},
       18'000'000,
       6'000'000},
      {"an output without coins bounds nothing",
       {stake_locked(kStaker, 0, 2), stake_locked(kStaker, 7 * kCoin, 6'000'001)},
       6'000'000,
       6'000'000},
      {"coins already free", {stake_locked(kStaker, 10 * kCoin, 1)}, 18'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StakeLedger fresh;
    // A bare block is enough: the fold needs its height and the one Stake, and a fresh ledger
    // keeps the cases apart.
    core::Block block;
    block.header.height = 1;
    block.transactions = {stake_tx(kStaker, c.outputs, c.payload_lock)};
    fold_stake_ledger(fresh, block, {}, env());
    const StakeRecord* record = fresh.vault.stake_record(kStaker);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->deposit_list.size(), 1u);
    EXPECT_EQ(record->deposit_list[0].lock_blocks, c.lock_blocks);
    // With the lock cut to one block, the first case's deposit unlocks at height 2, the same
    // height as its coins.
    EXPECT_EQ(record->deposit_list[0].unlock_height, 1 + c.lock_blocks);
    // The weight follows the shortened lock, so a long claim over short-locked coins earns no
    // higher tier.
    EXPECT_EQ(record->ve_weight(), record->amount * lock_tier(c.lock_blocks));
  }
}

TEST_F(StakeFold, RestakingCoinsThatUnlockAtOnceLeavesNoStakeBehind) {
  // Five rounds of staking ten coins for 18,000,000 blocks in an output that unlocks the next
  // block, then spending it back: each spend releases its deposit.
  core::Transaction funds = transfer_tx(kStaker, {}, {plain_output(kStaker, 10 * kCoin)});
  fold_next({funds});
  for (std::uint64_t round = 0; round < 5; ++round) {
    // This is the height the Stake will land at, so h + 1 is the block that spends it. In round 0
    // the stake is at 2 and the spend at 3.
    const std::uint64_t h = chain.tip_height() + 1;
    const core::Transaction stake = stake_tx(kStaker, {stake_locked(kStaker, 10 * kCoin, h + 1)},
                                             18'000'000, 10 * kCoin, round);
    fold_next({stake});
    EXPECT_EQ(ledger.vault.ve_weight_of(kStaker), 10 * kCoin);  // tier 1: locked for one block
    funds = transfer_tx(kStaker, {spend(stake, 0)}, {plain_output(kStaker, 10 * kCoin)}, round);
    fold_next({funds});
    EXPECT_EQ(ledger.vault.staked_amount(kStaker), 0) << round;
  }
  // A release that fell short in any round would add up here over the five.
  EXPECT_EQ(ledger.vault.total_staked, 0);
  EXPECT_TRUE(ledger.vault.stakes.empty());
}

TEST_F(StakeFold, UnstakeReleasesTheLocksItSpendsThenWhatElseItPaysBack) {
  const core::Transaction first = stake_tx(kStaker, {stake_locked(kStaker, 8 * kCoin, 1)}, 0);
  const core::Transaction second =
      stake_tx(kStaker, {stake_locked(kStaker, 4 * kCoin, 1)}, 0, 0, 1);
  // The outputs unlock at height 1, the block's own height, so both deposits have a lock of zero
  // blocks and can be released from the next block on.
  fold_next({first, second});

  // Spending the eight locked coins releases all eight, though only five come back to the
  // staker: the rest left the lock as well.
  fold_next({unstake_tx(kStaker, {plain_output(kStaker, 5 * kCoin), plain_output(kOther, kCoin)},
                        {spend(first, 0)})});
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), 4 * kCoin);
  EXPECT_FALSE(ledger.stake_lock_index.contains({first.hash(), 0}));
  EXPECT_EQ(ledger.vault.total_staked, 4 * kCoin);

  // Paid back from other coins, an Unstake releases up to the payment from unlocked deposits.
  fold_next({unstake_tx(kStaker, {plain_output(kStaker, 3 * kCoin)}, {}, 1)});
  // 4 - 3 = 1 coin is left in the vault, while the second lock's index entry still stands for
  // four. The next step depends on that difference.
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), kCoin);

  // Its own locked coins release what is left, and they are the whole payment.
  fold_next({unstake_tx(kStaker, {plain_output(kStaker, 4 * kCoin)}, {spend(second, 0)}, 2)});
  // The spent lock stands for four coins but only one is still staked, so the release stops at
  // what is there and the record goes.
  EXPECT_EQ(ledger.vault.stake_record(kStaker), nullptr);
  EXPECT_EQ(ledger.vault.total_staked, 0);
  EXPECT_TRUE(ledger.stake_lock_index.empty());
}

TEST_F(StakeFold, UnstakeSpendingAnotherStakersLockReleasesFromThatStaker) {
  // The output was paid to the unstaker by someone else's Stake: its stake is the staker's.
  const core::Transaction stake = stake_tx(kStaker, {stake_locked(kOther, 6 * kCoin, 1)}, 0);
  fold_next({stake, stake_tx(kOther, {stake_locked(kOther, 5 * kCoin, 1)}, 0, 0, 1)});
  fold_next({unstake_tx(kOther, {plain_output(kOther, 6 * kCoin)}, {spend(stake, 0)})});
  EXPECT_EQ(ledger.vault.staked_amount(kStaker), 0);
  // The payment is the coins that left that lock: the unstaker's own stake stays.
  EXPECT_EQ(ledger.vault.staked_amount(kOther), 5 * kCoin);
}

TEST_F(StakeFold, DelegationToAnotherIsSetAndToOneselfRemoved) {
  fold_next({delegate_tx(kStaker, kOther)});
  EXPECT_EQ(delegations, (Delegations{{kStaker, kOther}}));
  // A later delegation replaces the earlier one, so an address has one delegate at a time.
  fold_next({delegate_tx(kStaker, kReporter, 1)});
  EXPECT_EQ(delegations, (Delegations{{kStaker, kReporter}}));
  fold_next({delegate_tx(kStaker, kStaker, 2)});
  EXPECT_TRUE(delegations.empty());
}

// One row of the evidence table. A slashed amount of zero means the evidence must be refused
// without a trace.
struct EvidenceCase {
  const char* what;
  std::optional<core::Address> sender;
  core::Address offender;
  SlashOffense offense;
  bool lapsed;
  core::u128 slashed;  // 0: no slash
  core::u128 reporter_reward;
};

TEST_F(StakeFold, SlashEvidenceByOffenseAndCondition) {
  const core::Address forged = account(0x0F);  // headers proposed by another address
  // Of 1,000 staked coins a double sign takes all, a fork attack half and a lapsed registration 1
  // %. Where a reporter is paid, the reward is a tenth of the slash: 100 of 1,000, 50 of 500.
  const std::vector<EvidenceCase> cases = {
      {"double sign, with reporter", kReporter, kStaker, SlashOffense::DoubleSign, false,
       1000 * kCoin, 100 * kCoin},
      {"double sign, no sender", std::nullopt, kStaker, SlashOffense::DoubleSign, false,
       1000 * kCoin, 0},
      {"fork attack: half", kReporter, kStaker, SlashOffense::ForkAttack, false, 500 * kCoin,
       50 * kCoin},
      {"sent by the offender", kStaker, kStaker, SlashOffense::DoubleSign, false, 0, 0},
      {"offender without stake", kReporter, kOther, SlashOffense::DoubleSign, false, 0, 0},
      {"unconvincing headers", kReporter, forged, SlashOffense::DoubleSign, false, 0, 0},
      {"downtime, registration live", kReporter, kStaker, SlashOffense::Downtime, false, 0, 0},
      {"downtime, lapsed: 1 %, no reporter", kReporter, kStaker, SlashOffense::Downtime, true,
       10 * kCoin, 0},
  };
  for (const EvidenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    StakeLedger fresh;
    ASSERT_TRUE(fresh.vault.add_stake(kStaker, 1000 * kCoin, 0, 0));
    // This address gets a stake as well, so its case is refused for the headers and not for want
    // of anything to slash.
    ASSERT_TRUE(fresh.vault.add_stake(forged, 1000 * kCoin, 0, 0));
    ChainJudge j;
    if (c.lapsed) j.lapses_at[c.offender] = 0;
    core::Transaction tx = evidence_tx(c.sender, c.offender, c.offense);
    // evidence_tx names the offender as proposer of both headers; changing one afterwards is what
    // makes the judge refuse the pair.
    if (c.offender == forged)
      tx.tx_type.get_if<TransactionType::SlashEvidence>()->payload->header_b->proposer = kOther;
    core::Block block = chain.add({tx});
    auto slashes = fold_stake_ledger(fresh, block, {}, StakeFoldEnv{nullptr, &j, nullptr});
    if (c.slashed == 0) {
      EXPECT_TRUE(slashes.empty());
      // Refused evidence must not be marked as seen, nor enter the history.
      EXPECT_TRUE(fresh.vault.seen_evidence.empty());
      EXPECT_TRUE(fresh.vault.slash_history.empty());
      continue;
    }
    ASSERT_EQ(slashes.size(), 1u);
    EXPECT_EQ(slashes[0].slashed, c.slashed);
    EXPECT_EQ(slashes[0].reporter_reward, c.reporter_reward);
    // A reporter is recorded just when one is paid: the downtime case has a sender, yet its
    // outcome names none.
    EXPECT_EQ(slashes[0].reporter.has_value(), c.reporter_reward != 0);
    EXPECT_EQ(slashes[0].height, block.header.height);
    EXPECT_EQ(fresh.vault.slash_history, slashes);
  }
}

TEST_F(StakeFold, EvidenceIsUsedOnceAndDowntimeWaitsADay) {
  ASSERT_TRUE(ledger.vault.add_stake(kStaker, 1000 * kCoin, 0, 0));
  // A lapse height of 0 makes the registration lapsed at every height, so only the cooldown can
  // hold a downtime slash back.
  judge.lapses_at[kStaker] = 0;
  // The evidence id comes from the offender, the offense and the headers, not from the sender, so
  // a second reporter with the same pair gets nothing.
  EXPECT_EQ(fold_next({evidence_tx(kReporter, kStaker, SlashOffense::ForkAttack, 1, 1),
                       evidence_tx(kOther, kStaker, SlashOffense::ForkAttack, 1, 2)})
                .size(),
            1u);
  EXPECT_EQ(fold_next({evidence_tx(kReporter, kStaker, SlashOffense::Downtime, 1, 3),
                       evidence_tx(kReporter, kStaker, SlashOffense::Downtime, 1, 4)})
                .size(),
            1u);
  // The first downtime slash is at height 2. The chain grows to the cooldown's length K, so the
  // next block, K + 1, is K - 1 blocks later and refused; the one after it, K + 2, is exactly K
  // later and slashes.
  chain.extend_to(2 + kDowntimeCooldownBlocks - 2);  // the next block is one short of a day
  EXPECT_TRUE(fold_next({evidence_tx(kReporter, kStaker, SlashOffense::Downtime, 1, 5)}).empty());
  EXPECT_EQ(fold_next({evidence_tx(kReporter, kStaker, SlashOffense::Downtime, 1, 6)}).size(), 1u);
}

TEST_F(StakeFold, SlashLogLineInWholeCoins) {
  // The 7 raw units are there to be cut off. The reporter's tenth is 2.5 coins and the burn 22.5,
  // and each is cut to whole coins by itself, so the logged 22 and 2 do not add up to 25.
  ASSERT_TRUE(ledger.vault.add_stake(kStaker, 25 * kCoin + 7, 0, 0));
  RuntimeLogCapture log;
  fold_next({evidence_tx(kReporter, kStaker, SlashOffense::DoubleSign)});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log.lines()[0].text,
            "SLASH DoubleSign on [0a, 0a, 0a, 0a]: -25 ORVANE (burn 22, reporter 2), stake left 0");
}

TEST_F(StakeFold, BurnSettlesWholeDebtsInPayerOrder) {
  const core::Address second = account(0x0D);
  // The first debt of 20 coins is made up of 18 and the reporter's 2; settling it takes a burn of
  // the full 20.
  ledger.vault.forfeits[kStaker] = ForfeitRecord{20 * kCoin, 18 * kCoin, {{kReporter, 2 * kCoin}}};
  ledger.vault.forfeits[second] = ForfeitRecord{15 * kCoin, 15 * kCoin, {}};
  const core::Transaction funds = transfer_tx(kOther, {}, {plain_output(second, 40 * kCoin)});
  // The output has to be on the chain first, since the second debtor is found only as the owner of
  // this input.
  fold_next({funds});

  RuntimeLogCapture log;
  // Payers: the sender, then the owner of each spent output. 30 covers 20, then 10 < 15.
  fold_next({transfer_tx(kStaker, {spend(funds, 0)},
                         {burn_output(10 * kCoin), burn_output(20 * kCoin)})});
  EXPECT_FALSE(ledger.vault.forfeits.contains(kStaker));
  // The burns are added up before any debt is settled: 10 + 20 = 30, less 20 for the sender. The
  // remaining 10 is no part payment, so all 15 stay owed.
  EXPECT_EQ(ledger.vault.outstanding_forfeit(second), 15 * kCoin);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Slashing forfeiture settled for [0a, 0a, 0a, 0a]: "
                                      "20000000000000000000 raw burned"}));

  // A burn that covers the debt settles it, from an input's owner as well.
  fold_next({transfer_tx(std::nullopt, {spend(funds, 0)}, {burn_output(15 * kCoin)}, 1)});
  // The same output is spent again, which works here because the chain's output map keeps spent
  // entries. This time 15 covers 15.
  EXPECT_TRUE(ledger.vault.forfeits.empty());
}

TEST_F(StakeFold, CoinbaseBurnSettlesNothing) {
  ledger.vault.forfeits[kStaker] = ForfeitRecord{kCoin, kCoin, {}};
  // The block is copied, so the coinbase can be changed without touching the chain. With the
  // debtor as sender and five coins burned against a debt of one, an ordinary transaction would
  // settle it.
  core::Block block = chain.add({});
  block.transactions[0].sender = kStaker;
  block.transactions[0].outputs.push_back(burn_output(5 * kCoin));
  fold(block);
  EXPECT_EQ(ledger.vault.outstanding_forfeit(kStaker), kCoin);
}

TEST(CreditSlashRewards, BurnsAndReporterRewardsSaturate) {
  SlashOutcome with_reporter;
  with_reporter.burned = 9;
  with_reporter.reporter = kReporter;
  with_reporter.reporter_reward = 1;
  SlashOutcome without;
  without.burned = 5;
  // A copy of the first outcome, so it also burns 9; only its reward is zero.
  SlashOutcome zero_reward = with_reporter;
  zero_reward.reporter = kOther;
  zero_reward.reporter_reward = 0;

  // Ten below the maximum, the first burn of 9 still fits and the following 5 would overflow, so
  // the total stops at the maximum.
  core::u128 burned = core::kU128Max - 10;
  core::AddressAmountMap unlocked{{kReporter, core::kU128Max}};
  credit_slash_rewards({with_reporter, without, zero_reward}, burned, unlocked);
  EXPECT_EQ(burned, core::kU128Max);
  // The reporter's full balance stays at the maximum, and a reward of zero creates no entry for
  // the other address.
  EXPECT_EQ(unlocked, (core::AddressAmountMap{{kReporter, core::kU128Max}}));

  core::u128 fresh_burned = 0;
  core::AddressAmountMap fresh;
  credit_slash_rewards({with_reporter}, fresh_burned, fresh);
  // The burned total takes the 9 alone; the reporter's 1 is credited apart from it.
  EXPECT_EQ(fresh_burned, 9);
  EXPECT_EQ(fresh, (core::AddressAmountMap{{kReporter, 1}}));
}

}  // namespace
}  // namespace orvane::governance
