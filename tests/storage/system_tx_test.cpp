// The payload rules of the system transaction kinds and the activity bookkeeping.
#include "storage/detail/system_tx.h"

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "core/rules/reward.h"
#include "ledger_fixtures.h"
#include "storage/detail/activity.h"

namespace orvane::storage {
namespace {

using namespace testing;
using core::TransactionType;
using core::u128;

// A block at `height` whose coinbase pays the three shares and `others` to further outputs.
core::Block block_with_coinbase(std::uint64_t height, std::vector<core::TxOutput> outputs) {
  core::Block block = core::Block::genesis();
  block.header.height = height;
  // The case that pays out the rest of the reward names this same account as proposer.
  block.header.proposer = account(0xEE);
  block.transactions.push_back(unsigned_tx(TransactionType::Coinbase{}, {}, std::move(outputs)));
  return block;
}

// Gives the three shares alone, in base units rounded down; the product is taken before the
// division so that small percentages keep their precision. The treasury output carries the
// governance mark unless the caller passes another lock, such as the empty one of the unmarked
// case.
std::vector<core::TxOutput> split(u128 reward, u128 dividend_pct, u128 governance_pct,
                                  u128 team_pct, core::Bytes treasury_lock = governance_mark()) {
  return {pay(core::dividend_vault_address(), reward * dividend_pct / 100),
          pay(core::treasury_address(), reward * governance_pct / 100, std::move(treasury_lock)),
          pay(core::team_address(), reward * team_pct / 100)};
}

TEST(RewardSplit, OnlyTheTwoShareTriplesOfTheRewardPass) {
  // The reward is taken at height 1 because the cases are checked in a block of height 1.
  const u128 reward = core::block_reward(1).value;
  // Both lists come in by value, so the extra outputs are appended to a copy and the shares keep
  // the first three places.
  auto with = [](std::vector<core::TxOutput> outputs, std::vector<core::TxOutput> more) {
    outputs.insert(outputs.end(), more.begin(), more.end());
    return outputs;
  };
  // The app-miner triple takes 15 + 20 + 5 = 40 percent, which leaves 60 percent for the proposer
  // and miners. With a reward of 1000 that is 600: two halves of 300 fit, while 601 would pay one
  // unit more than the reward.
  const u128 rest_a = reward - reward * 40 / 100;
  struct Case {
    const char* name;
    std::vector<core::TxOutput> outputs;
    bool valid;
  };
  // The two plain triples pass without paying the rest, so a coinbase may mint less than the
  // reward. The mixed case takes 15 and 20 from one triple and 11 from the other, which shows that
  // the shares are matched as a set and not one by one. The last case shows that a share must be
  // exact, even by one base unit.
  const std::vector<Case> cases = {
      {"app-miner triple", split(reward, 15, 20, 5), true},
      {"plain triple", split(reward, 20, 29, 11), true},
      {"app-miner triple with the proposer and miners paid the rest",
       with(split(reward, 15, 20, 5),
            {pay(account(0xEE), rest_a / 2), pay(account(3), rest_a / 2)}),
       true},
      {"shares from both triples", split(reward, 15, 20, 11), false},
      {"treasury share unmarked", split(reward, 15, 20, 5, {}), false},
      {"one base unit burned", with(split(reward, 15, 20, 5), {pay(core::gas_burn_address(), 1)}),
       false},
      {"paying more than the reward", with(split(reward, 15, 20, 5), {pay(account(3), rest_a + 1)}),
       false},
      {"team share one unit short",
       {pay(core::dividend_vault_address(), reward * 15 / 100),
        pay(core::treasury_address(), reward * 20 / 100, governance_mark()),
        pay(core::team_address(), reward * 5 / 100 - 1)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_canonical_reward_split(block_with_coinbase(1, c.outputs)), c.valid);
  }
  // Height 0 mints as it likes; a block without a coinbase has no split.
  EXPECT_TRUE(is_canonical_reward_split(block_with_coinbase(0, {pay(account(1), core::kU128Max)})));
  // Clearing the list removes the coinbase itself, which is a different case from a coinbase that
  // has no outputs.
  core::Block empty = block_with_coinbase(5, {});
  empty.transactions.clear();
  EXPECT_FALSE(is_canonical_reward_split(empty));
}

// check_dividend_tx gives the sum of the listed vault outputs when the transaction is valid and no
// value when it is not. The valid cases fix that sum, and each refused case breaks one rule while
// the payout stays within what a looser check would allow.
TEST(Dividend, AVaultPayoutAtAnEpochBoundaryUpToTheVaultOutputs) {
  const core::Address vault = core::dividend_vault_address();
  ChainState state;
  const OutPoint a = place_output(state, 0x50, 0, vault, 60);
  const OutPoint b = place_output(state, 0x50, 1, vault, 40);
  const OutPoint not_vault = place_output(state, 0x51, 0, account(4), 40);
  const OutPoint spent = place_output(state, 0x52, 0, vault, 40);
  // Marked spent but left in the map, so the refusal must come from the flag and not from a
  // missing entry.
  state.utxos.at(spent).spent = true;

  // The payload, the single payout and the vault as sender are built here, so that a case differs
  // from a valid dividend just in the arguments it passes.
  auto dividend = [&](std::uint64_t epoch, const std::vector<OutPoint>& listed, u128 paid,
                      const core::Address& listed_recipient) {
    core::DividendPayload payload;
    payload.epoch = epoch;
    // The listed outputs' amounts play no part, only the entries they name.
    for (const auto& [hash, index] : listed) {
      payload.vault_utxos.emplace_back(hash, index, pay(listed_recipient, 1));
    }
    core::Transaction tx =
        unsigned_tx(TransactionType::DividendDistribution{payload}, {}, {pay(account(5), paid)});
    tx.sender = vault;
    return tx;
  };
  // Height 2880 is the second boundary, 2880 / 1440 = 2, hence epoch 2. The outputs hold 60 + 40 =
  // 100 and all of it may be paid.
  EXPECT_EQ(check_dividend_tx(state, dividend(2, {a, b}, 100, vault), 2'880), u128{100});
  // With nothing paid the result is still 60: it is what the listed outputs hold, not what the
  // transaction pays out.
  EXPECT_EQ(check_dividend_tx(state, dividend(2, {a}, 0, vault), 2'880), u128{60});

  struct Case {
    const char* name;
    core::Transaction tx;
    std::uint64_t height;
  };
  // The amounts are chosen so that the sum is not the reason for refusal where another rule is
  // tested. Naming `a` twice would cover the payout of 120 if it counted as 60 + 60, and the cases
  // with a foreign or spent output pay 10, which `a` covers alone.
  std::vector<Case> refused = {
      {"paying 101 of 100", dividend(2, {a, b}, 101, vault), 2'880},
      {"off the boundary", dividend(2, {a, b}, 100, vault), 2'881},
      {"wrong epoch", dividend(3, {a, b}, 100, vault), 2'880},
      {"height 0", dividend(0, {a, b}, 0, vault), 0},
      {"a listed output not the vault's", dividend(2, {a, not_vault}, 10, vault), 2'880},
      {"listed with another recipient", dividend(2, {a}, 10, account(4)), 2'880},
      {"a spent vault output", dividend(2, {a, spent}, 10, vault), 2'880},
      {"an output named twice", dividend(2, {a, a}, 120, vault), 2'880},
      {"no vault outputs but a payout", dividend(2, {}, 1, vault), 2'880},
  };
  {
    // The lambda sets the vault as sender each time, so this case changes the sender of an
    // otherwise valid dividend afterwards.
    core::Transaction tx = dividend(2, {a, b}, 100, vault);
    tx.sender = account(6);
    refused.push_back({"not sent by the vault", tx, 2'880});
  }
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check_dividend_tx(state, c.tx, c.height).has_value());
  }
}

// A result of true means the payload must be refused. The check compares each listed item with its
// entry in the state: present, unspent, locked, owned by the beneficiary and of the stated value.
TEST(RewardUnlockRules, ListedOutputsMustBeTheBeneficiarysLockedRewardsOfTheStatedValue) {
  const core::Address owner = account(1);
  ChainState state;
  const OutPoint ten = place_output(state, 0x60, 0, owner, 10, locked_reward());
  const OutPoint free = place_output(state, 0x60, 1, owner, 10);
  const OutPoint others = place_output(state, 0x60, 2, account(2), 10, locked_reward());
  const OutPoint spent = place_output(state, 0x60, 3, owner, 10, locked_reward());
  state.utxos.at(spent).spent = true;
  // The beneficiary is fixed to `owner`, so the ownership case has to vary the listed output
  // instead.
  auto payload = [&](u128 amount, std::vector<core::SpentReward> listed) {
    return core::RewardUnlockPayload{owner, amount, std::move(listed)};
  };
  auto item = [](const OutPoint& o, u128 value) {
    return core::SpentReward{o.first, o.second, value};
  };
  // The amount may be less than the listed value, 7 of 10, or equal to it.
  EXPECT_FALSE(is_reward_unlock_invalid(state, payload(7, {item(ten, 10)})));
  EXPECT_FALSE(is_reward_unlock_invalid(state, payload(10, {item(ten, 10)})));
  struct Case {
    const char* name;
    core::RewardUnlockPayload p;
  };
  // Most cases ask for 7 against a stated value of 9 or 10, so a shortfall cannot be what refuses
  // them. Listing one output twice would reach 20 as 10 + 10, so that case fails for the duplicate
  // alone.
  const std::vector<Case> invalid = {
      {"amount 0", payload(0, {item(ten, 10)})},
      {"nothing listed", payload(7, {})},
      {"value differs", payload(7, {item(ten, 9)})},
      {"not locked", payload(7, {item(free, 10)})},
      {"someone else's", payload(7, {item(others, 10)})},
      {"spent", payload(7, {item(spent, 10)})},
      {"missing", payload(7, {core::SpentReward{filled_hash(0x61), 0, 10}})},
      {"listed values short of the amount", payload(11, {item(ten, 10)})},
      {"one output listed twice", payload(20, {item(ten, 10), item(ten, 10)})},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_reward_unlock_invalid(state, c.p));
  }
}

TEST(RewardUnlockRules, UnlockPaysUpToTheAmountAndRelocksTheRest) {
  const core::Address owner = account(1);
  ChainState state;
  const OutPoint five_a = place_output(state, 0x62, 0, owner, 5 * kCoin, locked_reward());
  const OutPoint five_b = place_output(state, 0x62, 1, owner, 5 * kCoin, locked_reward());
  const OutPoint third = place_output(state, 0x62, 2, owner, 5 * kCoin, locked_reward());
  // Less than the 7 coins of the unlock, so that the deduction is bounded by what is pending and
  // not by the amount.
  state.pending_step_unlocks[owner] = 4 * kCoin;

  core::RewardUnlockPayload p{owner,
                              7 * kCoin,
                              {{five_a.first, five_a.second, 5 * kCoin},
                               {five_b.first, five_b.second, 5 * kCoin},
                               {third.first, third.second, 5 * kCoin}}};
  // The first output is paid out whole and leaves 7 - 5 = 2 coins to pay. The second is split into
  // 2 free coins and 3 that are locked again, and the free part comes before the locked one.
  const std::vector<core::TxOutput> expected = {pay(owner, 5 * kCoin), pay(owner, 2 * kCoin),
                                                pay(owner, 3 * kCoin, locked_reward())};
  EXPECT_EQ(reward_unlock_outputs(p), expected);
  // Over one output of 10: 7 free and 3 locked again.
  EXPECT_EQ(reward_unlock_outputs(core::RewardUnlockPayload{owner, 7, {{filled_hash(1), 0, 10}}}),
            (std::vector<core::TxOutput>{pay(owner, 7), pay(owner, 3, locked_reward())}));

  // The transaction lists no outputs of its own; apply_reward_unlock derives them from the payload
  // and stores them under the transaction's hash.
  const core::Transaction tx = unsigned_tx(TransactionType::RewardUnlock{p}, {}, {});
  const core::Hash id = tx.hash();
  apply_reward_unlock(state, tx);
  // Every listed output is spent, the third one too, which pays nothing.
  for (const auto& o : {five_a, five_b, third}) EXPECT_TRUE(state.utxos.at(o).spent);
  // The index of a created entry is its place in the list from reward_unlock_outputs, so the order
  // of that list is part of the result.
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    const core::UtxoEntry& entry = state.utxos.at({id, i});
    EXPECT_EQ(entry.amount, expected[i].amount) << i;
    EXPECT_EQ(entry.lock_data, expected[i].lock_data) << i;
    EXPECT_FALSE(entry.spent);
  }
  // Three outputs take the indexes 0 to 2, so an entry at index 3 would mean one too many.
  EXPECT_FALSE(state.utxos.contains({id, 3}));
  // The pending step unlock of 4 coins is covered and gone; the deduction records 4 coins.
  EXPECT_FALSE(state.pending_step_unlocks.contains(owner));
  EXPECT_EQ(state.reward_unlock_deductions.at(id), 4 * kCoin);
}

// The map holds no entry for a zero amount: adding 0 creates none, and taking the last unit
// removes the entry.
TEST(PendingStepUnlocks, TakeLowersOrRemovesAndAddSaturates) {
  ChainState state;
  const core::Address a = account(1);
  // Taking from an address without an entry gives 0 and is not an error.
  EXPECT_EQ(take_pending_step_unlock(state, a, 5), 0u);
  add_pending_step_unlock(state, a, 0);
  EXPECT_FALSE(state.pending_step_unlocks.contains(a));
  add_pending_step_unlock(state, a, 10);
  // The result is the amount really taken; here 3 of 10, which leaves 7.
  EXPECT_EQ(take_pending_step_unlock(state, a, 3), 3u);
  EXPECT_EQ(state.pending_step_unlock_of(a), 7u);
  EXPECT_EQ(take_pending_step_unlock(state, a, 7), 7u);
  EXPECT_FALSE(state.pending_step_unlocks.contains(a));
  // The maximum less 1, plus 5, would wrap round to 3 in unsigned arithmetic; the sum must stop at
  // the maximum instead.
  add_pending_step_unlock(state, a, core::kU128Max - 1);
  add_pending_step_unlock(state, a, 5);
  EXPECT_EQ(state.pending_step_unlock_of(a), core::kU128Max);
}

// Steps may lie outside the allowed range here: the proof is still made over them, so a refusal is
// due to the range and not to the proof.
core::StepUnlockRequestPayload voucher(const Signer& issuer, std::uint64_t steps) {
  core::StepUnlockRequestPayload p;
  p.address = account(0x31);
  p.steps = steps;
  p.day_index = 19'700;
  const VrfFields vrf = vrf_over(issuer, step_voucher_message(p));
  p.signature = vrf.signature;
  p.public_key = vrf.public_key;
  p.output = vrf.output;
  return p;
}

TEST(StepVoucher, StepsInRangeAndAProofAgainstTheCarriedKey) {
  const Signer issuer = signer(0x70);
  // The message: tag, steps and day as little-endian u64, then the address text.
  core::StepUnlockRequestPayload p = voucher(issuer, 25'000);
  core::Bytes expected = text_bytes("orvane-steps-v1");
  // 25,000 is 0x61A8 and 19,700 is 0x4CF4; each is written low byte first and filled up with zeros
  // to eight bytes.
  for (std::uint8_t b : {0xA8, 0x61, 0, 0, 0, 0, 0, 0, 0xF4, 0x4C, 0, 0, 0, 0, 0, 0})
    expected.push_back(b);
  const core::Bytes address_text = text_bytes(account(0x31).to_string());
  expected.insert(expected.end(), address_text.begin(), address_text.end());
  EXPECT_EQ(step_voucher_message(p), expected);

  // The check takes the payload alone, without a state, so it cannot tell whether the issuer is
  // one of the state's voucher signers. It covers the range of 1 to 25,000 steps, tested at both
  // ends, and the proof.
  EXPECT_FALSE(is_step_voucher_invalid(p));
  EXPECT_FALSE(is_step_voucher_invalid(voucher(issuer, 1)));
  EXPECT_TRUE(is_step_voucher_invalid(voucher(issuer, 25'001)));
  EXPECT_TRUE(is_step_voucher_invalid(voucher(issuer, 0)));
  // The day is part of the message, so the old proof no longer fits it.
  core::StepUnlockRequestPayload changed = p;
  changed.day_index += 1;
  EXPECT_TRUE(is_step_voucher_invalid(changed));
  // The proof is left as it was; it must fail against any key but the one that made it.
  core::StepUnlockRequestPayload other_key = p;
  other_key.public_key = signer(0x71).keypair.public_key;
  EXPECT_TRUE(is_step_voucher_invalid(other_key));
}

// A report by `miner` proven over its own message.
core::ActivityReportPayload report(const Signer& miner, core::ActivityKind kind,
                                   std::uint64_t count, std::uint64_t day, std::string device) {
  core::ActivityReportPayload p;
  p.address = miner.address;
  p.kind = kind;
  p.count = count;
  p.ap = 1;
  p.day_index = day;
  p.device_id = std::move(device);
  const VrfFields vrf = vrf_over(miner, activity_report_message(p));
  p.signature = vrf.signature;
  p.public_key = vrf.public_key;
  p.output = vrf.output;
  return p;
}

// A report may name the current day or one day to either side, here 9 to 11. Steps and invites
// need a device id, while a like passes without one.
TEST(ActivityReportRules, ChecksInOrder) {
  using core::ActivityKind;
  const Signer miner = signer(0x80);
  ChainState state;
  // The day is the height divided by the blocks per day and rounded down, so the 5 extra blocks
  // leave it at 10.
  state.height = 10 * kBlocksPerDay + 5;  // day 10
  state.invite_devices.insert("used-device");
  EXPECT_FALSE(
      is_activity_report_invalid(state, report(miner, ActivityKind::Step, 100, 10, "dev")));
  EXPECT_FALSE(is_activity_report_invalid(state, report(miner, ActivityKind::Step, 100, 9, "dev")));
  EXPECT_FALSE(
      is_activity_report_invalid(state, report(miner, ActivityKind::Step, 100, 11, "dev")));
  EXPECT_FALSE(is_activity_report_invalid(state, report(miner, ActivityKind::Like, 1, 10, "")));
  EXPECT_FALSE(
      is_activity_report_invalid(state, report(miner, ActivityKind::Step, 100'000, 10, "d")));
  EXPECT_FALSE(is_activity_report_invalid(
      state, report(miner, ActivityKind::Step, 1, 10, std::string(64, 'x'))));

  struct Case {
    const char* name;
    core::ActivityReportPayload p;
  };
  // Each refused value lies just past an accepted one: days 8 and 12 beside 9 and 11, 65 bytes
  // beside 64, 100,001 steps beside 100,000. The rewarded device is written with white space
  // around it and must still be found, so the id is trimmed before the lookup.
  std::vector<Case> invalid = {
      {"day too early", report(miner, ActivityKind::Step, 1, 8, "dev")},
      {"day too late", report(miner, ActivityKind::Step, 1, 12, "dev")},
      {"step without device", report(miner, ActivityKind::Step, 1, 10, "")},
      {"invite without device", report(miner, ActivityKind::Invite, 1, 10, "")},
      {"device id of 65 bytes", report(miner, ActivityKind::Like, 1, 10, std::string(65, 'x'))},
      {"invite of a rewarded device",
       report(miner, ActivityKind::Invite, 1, 10, "  used-device\t")},
      {"too many steps", report(miner, ActivityKind::Step, 100'001, 10, "dev")},
  };
  {
    // These cases start from a valid report and change it after the proof was made. A count of 2
    // is within the limits by itself, so what refuses it is the message that no longer matches.
    core::ActivityReportPayload p = report(miner, ActivityKind::Step, 1, 10, "dev");
    p.ap = 0;
    invalid.push_back({"no points", p});
    p = report(miner, ActivityKind::Step, 1, 10, "dev");
    p.signature.clear();
    invalid.push_back({"no proof", p});
    p = report(miner, ActivityKind::Step, 1, 10, "dev");
    p.address = account(0x81);
    invalid.push_back({"address not of the key", p});
    p = report(miner, ActivityKind::Step, 1, 10, "dev");
    p.count = 2;
    invalid.push_back({"count changed after proving", p});
  }
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_activity_report_invalid(state, c.p));
  }
}

core::Transaction report_tx(const core::ActivityReportPayload& p, std::uint64_t nonce = 0) {
  return unsigned_tx(TransactionType::ActivityReport{p}, {}, {}, nonce);
}

TEST(ActivityReportRules, CreditsWithinTheCapOncePerDeviceAndDay) {
  using core::ActivityKind;
  const Signer miner = signer(0x82);
  // The key is address, day and the number of the kind, which is 0 for steps.
  const core::ActivityActionKey steps_key{miner.address, 3, 0};
  ChainState state;
  // With 15,000 steps counted already and a daily cap of 20,000, the report of 30,000 is credited
  // with the remaining 5,000. It is cut down to the cap and not refused.
  state.activity_action_counts[steps_key] = 15'000;
  const core::Transaction big = report_tx(report(miner, ActivityKind::Step, 30'000, 3, " phone "));
  apply_activity_report(state, big);
  EXPECT_EQ(state.activity_action_counts.at(steps_key), 20'000u);
  EXPECT_EQ(state.activity_report_credited.at(big.hash()), 5'000u);
  EXPECT_EQ(state.activity_ledger.points_of(miner.address), 5'000u);
  // The id was sent as " phone " and is stored trimmed, so spelling it with other white space
  // gives the same guard key.
  EXPECT_TRUE(state.step_device_day.contains({"phone", 3}));
  EXPECT_EQ(state.applied_step_keys.at(big.hash()),
            (std::pair<std::string, std::uint64_t>{"phone", 3}));

  // The same device on the same day credits nothing more, even on another kind of count.
  const core::Transaction again = report_tx(report(miner, ActivityKind::Step, 10, 3, "phone"));
  apply_activity_report(state, again);
  // A report that credits nothing still leaves a record of 0 under its hash, but it gets no entry
  // among the applied step keys: that belongs to the report which set the guard.
  EXPECT_EQ(state.activity_report_credited.at(again.hash()), 0u);
  EXPECT_FALSE(state.applied_step_keys.contains(again.hash()));

  // A device id of white space only passes the check and forms no guard key.
  ChainState blank;
  // The validity check needs the state to be near day 3. The other states here skip that check and
  // go straight to apply_activity_report, so they leave the height alone.
  blank.height = 3 * kBlocksPerDay;
  const core::Transaction spaces = report_tx(report(miner, ActivityKind::Step, 10, 3, "   "));
  EXPECT_FALSE(is_activity_report_invalid(
      blank, *spaces.tx_type.get_if<TransactionType::ActivityReport>()->payload));
  apply_activity_report(blank, spaces);
  EXPECT_TRUE(blank.step_device_day.empty());
  EXPECT_EQ(blank.activity_report_credited.at(spaces.hash()), 10u);

  // Two invites of the same day whose ids differ only by white space share one guard key.
  ChainState invites;
  const core::Transaction first =
      report_tx(report(miner, ActivityKind::Invite, 1, 3, "tab-device"));
  const core::Transaction second =
      report_tx(report(miner, ActivityKind::Invite, 1, 3, "\ttab-device "));
  apply_activity_report(invites, first);
  EXPECT_EQ(invites.activity_report_credited.at(first.hash()), 1u);
  // Invites share the set of guard keys with steps; the prefix keeps an invite and a step report
  // from the same device on one day apart.
  EXPECT_TRUE(invites.step_device_day.contains({"inv:tab-device", 3}));
  EXPECT_TRUE(invites.invite_devices.contains("tab-device"));
  EXPECT_EQ(invites.applied_invite_devices.at(first.hash()), "tab-device");
  // One invite is worth 1,500 points, while a step is worth one, so the credited count and the
  // points differ by kind.
  EXPECT_EQ(invites.activity_ledger.points_of(miner.address), 1'500u);
  apply_activity_report(invites, second);
  EXPECT_EQ(invites.activity_report_credited.at(second.hash()), 0u);
  EXPECT_EQ(invites.activity_ledger.points_of(miner.address), 1'500u);
}

// The flag picks which of the two message forms is proven. Both cover the amount, day and address
// in the payload, so those are set first.
core::ActivityUnlockPayload unlock_request(const Signer& miner, u128 amount, std::uint64_t day,
                                           bool full_form) {
  core::ActivityUnlockPayload p;
  p.address = miner.address;
  p.amount = amount;
  p.day_index = day;
  const VrfFields vrf = vrf_over(
      miner, full_form ? activity_unlock_message_full(p) : activity_unlock_message_short(p));
  p.signature = vrf.signature;
  p.public_key = vrf.public_key;
  p.output = vrf.output;
  return p;
}

TEST(ActivityUnlockRules, EitherMessageFormWithEnoughPointsInTheDayWindow) {
  const Signer miner = signer(0x90);
  ChainState state;
  state.height = 20 * kBlocksPerDay;  // day 20
  // One coin costs ceil(10^18 / (100 * 10^16)) = 1 point at the base rate.
  state.activity_ledger.credit(miner.address, 3, 20);
  // 3 coins cost exactly the 3 points credited. The three accepted requests use both message forms
  // and the days 19 to 21 around the current day 20.
  EXPECT_FALSE(is_activity_unlock_invalid(state, unlock_request(miner, 3 * kCoin, 20, false)));
  EXPECT_FALSE(is_activity_unlock_invalid(state, unlock_request(miner, 3 * kCoin, 21, true)));
  EXPECT_FALSE(is_activity_unlock_invalid(state, unlock_request(miner, 3 * kCoin, 19, true)));
  struct Case {
    const char* name;
    core::ActivityUnlockPayload p;
  };
  // One base unit above 3 coins costs a fourth point, because the cost is rounded up, and just 3
  // are there. The requests for a wrong day ask for a single coin, which the points cover.
  std::vector<Case> invalid = {
      {"too few points", unlock_request(miner, 3 * kCoin + 1, 20, false)},
      {"day too late", unlock_request(miner, kCoin, 22, false)},
      {"day too early", unlock_request(miner, kCoin, 18, false)},
      {"amount 0", unlock_request(miner, 0, 20, false)},
  };
  {
    // Raising the amount to 2 coins keeps it within the 3 points, so the refusal comes from the
    // proof, which was made for 1 coin.
    core::ActivityUnlockPayload p = unlock_request(miner, kCoin, 20, false);
    p.amount = 2 * kCoin;
    invalid.push_back({"amount changed after proving", p});
    p = unlock_request(miner, kCoin, 20, false);
    p.address = account(0x91);
    invalid.push_back({"address not of the key", p});
    p = unlock_request(miner, kCoin, 20, false);
    p.signature.clear();
    invalid.push_back({"no proof", p});
  }
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_activity_unlock_invalid(state, c.p));
  }
}

TEST(LockedRewardHolders, CountsAddressesWithAtLeast2100CoinsLocked) {
  ChainState state;
  // Account 1 reaches the threshold over two outputs, 2,000 + 100 = 2,100, so amounts are summed
  // by address before they are compared.
  place_output(state, 0xA0, 0, account(1), 2'000 * kCoin, locked_reward());
  place_output(state, 0xA0, 1, account(1), 100 * kCoin, locked_reward());
  // Account 2 is one base unit short. Its 5,000 free coins below must not help, nor may the spent
  // output of account 3 count.
  place_output(state, 0xA0, 2, account(2), 2'100 * kCoin - 1, locked_reward());
  place_output(state, 0xA0, 3, account(2), 5'000 * kCoin);
  const OutPoint spent = place_output(state, 0xA0, 4, account(3), 9'000 * kCoin, locked_reward());
  state.utxos.at(spent).spent = true;
  // The result is the number of addresses that reach the threshold, not a sum of coins.
  EXPECT_EQ(state.locked_reward_totals(), 1u);
  // One more locked base unit brings account 2 to exactly 2,100 coins, which is enough.
  place_output(state, 0xA0, 5, account(2), 1, locked_reward());
  EXPECT_EQ(state.locked_reward_totals(), 2u);
}

// Here the count is recorded straight from an action and its hash, without a report. A capped
// action leaves no credit record at all, unlike apply_activity_report, which records 0.
TEST(ActivityActions, EachKindCountsUpToItsDailyCap) {
  ChainState state;
  const core::Address a = account(1);
  record_activity_action(state, a, core::ActivityKind::Vote, 4, filled_hash(1));
  record_activity_action(state, a, core::ActivityKind::Vote, 4, filled_hash(2));
  // A vote has the kind number 8 and a cap of one a day, so the second vote changes neither the
  // count nor the 3,000 points.
  EXPECT_EQ(state.activity_action_counts.at({a, 4, 8}), 1u);
  EXPECT_EQ(state.activity_report_credited.at(filled_hash(1)), 1u);
  EXPECT_FALSE(state.activity_report_credited.contains(filled_hash(2)));
  EXPECT_EQ(state.activity_ledger.points_of(a), 3'000u);
  // Another day counts afresh.
  record_activity_action(state, a, core::ActivityKind::Vote, 5, filled_hash(3));
  EXPECT_EQ(state.activity_action_counts.at({a, 5, 8}), 1u);
  // Twenty transfers a day count, the twenty-first does not.
  for (std::uint8_t i = 0; i < 21; ++i) {
    // Each transfer gets its own hash, 0x40 + i, so that the record of the last one, at i = 20,
    // can be looked up by itself.
    record_activity_action(state, a, core::ActivityKind::TransferOut, 6, filled_hash(0x40 + i));
  }
  EXPECT_EQ(state.activity_action_counts.at({a, 6, 4}), 20u);
  EXPECT_FALSE(state.activity_report_credited.contains(filled_hash(0x40 + 20)));
}

}  // namespace
}  // namespace orvane::storage
