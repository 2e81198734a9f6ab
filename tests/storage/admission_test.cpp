// The checks an ordinary transaction of a block passes before it is applied.
#include "storage/admission.h"

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "ledger_fixtures.h"

namespace orvane::storage {
namespace {

using namespace testing;
using core::TransactionType;

// One row of the table below: an output's lock bytes, the height at which it is judged, and the
// answer each of the three lock checks must give. In the table, one flag at most is true in a row,
// so a lock that answers to a second check as well shows as a failure.
struct LockCase {
  const char* name;
  core::Bytes lock;
  std::uint64_t height;
  bool gov, stake, reward;
};

// The unlock height itself is already free: a lock made for 100 holds at 99 and is open at 100.
// The reward marker carries no height, so it holds at 0 and at 1'000'000'000 alike.
TEST(AdmissionLocks, EachLockHoldsBelowItsUnlockHeightAndTheRewardMarkerAlways) {
  core::Bytes stake_tag_short = text_bytes(core::ORVANE_STAKE_LOCK);
  stake_tag_short.push_back(0x64);  // the tag and one byte: not a stake lock
  // The marker counts only when the whole lock equals it. With one byte appended, the output is
  // under no lock of the three kinds.
  core::Bytes reward_longer = locked_reward();
  reward_longer.push_back('!');
  const std::vector<LockCase> cases = {
      {"gov lock at 99", core::make_gov_lock(100), 99, true, false, false},
      {"gov lock at 100", core::make_gov_lock(100), 100, false, false, false},
      {"stake lock at 99", core::make_stake_lock(100), 99, false, true, false},
      {"stake lock at 100", core::make_stake_lock(100), 100, false, false, false},
      {"stake tag of other length", stake_tag_short, 0, false, false, false},
      {"locked reward at 0", locked_reward(), 0, false, false, true},
      {"locked reward far ahead", locked_reward(), 1'000'000'000, false, false, true},
      {"marker with a byte more", reward_longer, 0, false, false, false},
      {"no lock", {}, 0, false, false, false},
  };
  // Each case gets its own state, holding a single output, because the body marks that output as
  // spent halfway through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    const OutPoint out = place_output(state, 0x10, 0, account(1), 50, c.lock);
    const core::TxInput input = spend(out);
    EXPECT_EQ(input_under_gov_lock(state, input, c.height), c.gov);
    EXPECT_EQ(input_under_stake_lock(state, input, c.height), c.stake);
    EXPECT_EQ(input_is_locked_reward(state, input), c.reward);
    // Once spent, or when it names nothing, an input is under no lock.
    state.utxos.at(out).spent = true;
    // The lock bytes are still on the output and the height is the same, so an answer that was
    // true above turns false through the spent flag alone.
    EXPECT_FALSE(input_under_gov_lock(state, input, c.height));
    EXPECT_FALSE(input_under_stake_lock(state, input, c.height));
    EXPECT_FALSE(input_is_locked_reward(state, input));
    // No output was placed under this hash, so the lookup finds nothing. The checks must answer
    // false here and leave it to others to refuse the input.
    const core::TxInput missing = spend({filled_hash(0x77), 3});
    EXPECT_FALSE(input_under_gov_lock(state, missing, c.height));
    EXPECT_FALSE(input_under_stake_lock(state, missing, c.height));
    EXPECT_FALSE(input_is_locked_reward(state, missing));
  }
}

// What is owed goes by the owners of the inputs, and what is paid is the sum sent to burn
// addresses. Outputs a and b have the same owner, so a transaction spending both owes that owner's
// 50 once, not 100.
TEST(AdmissionForfeit, EachOwnerOwesOnceAndOnlyBurnedCoinsPay) {
  ChainState state;
  const core::Address owner = account(1);
  const core::Address other = account(2);
  const OutPoint a = place_output(state, 0x10, 0, owner, 100);
  const OutPoint b = place_output(state, 0x10, 1, owner, 100);
  const OutPoint c = place_output(state, 0x11, 0, other, 100);
  // This input names no output and therefore has no owner. It rides along in the transactions
  // built by the helper below, to show that it neither adds a debt nor hides one.
  const core::TxInput missing = spend({filled_hash(0x99), 0});

  // Builds a transfer with two outputs, one to the gas-burn address and one to an uninvolved
  // account. The calls keep the two amounts equal to the coins spent, so they differ in how much
  // is burned and not in how much is paid in total.
  auto tx_paying = [&](const std::vector<OutPoint>& inputs, core::u128 burned,
                       core::u128 elsewhere) {
    core::Transaction tx =
        unsigned_tx(TransactionType::Transfer{}, inputs,
                    {pay(core::gas_burn_address(), burned), pay(account(9), elsewhere)});
    tx.inputs.push_back(missing);
    return tx;
  };
  // No forfeits at all: nothing to pay.
  EXPECT_FALSE(has_unpaid_forfeit(state, tx_paying({a, b}, 0, 200)));

  // The second entry belongs to an account that owns none of the inputs, so its 1'000 must not be
  // asked of any transaction here.
  state.set_outstanding_forfeits({{owner, 50}, {account(3), 1'000}});
  EXPECT_FALSE(has_unpaid_forfeit(state, tx_paying({a, b}, 50, 150)));
  // One coin short: 49 burned against 50 owed. The 151 paid to another account does not make up
  // for it.
  EXPECT_TRUE(has_unpaid_forfeit(state, tx_paying({a, b}, 49, 151)));
  // The inputs' owner has no forfeit, whatever others owe.
  EXPECT_FALSE(has_unpaid_forfeit(state, tx_paying({c}, 0, 100)));
  // A spent input still tells whose coins these were.
  state.utxos.at(a).spent = true;
  // Unlike the lock checks, this lookup ignores the spent flag. Otherwise an input already spent
  // would make its owner's debt vanish from the transaction.
  EXPECT_TRUE(has_unpaid_forfeit(state, tx_paying({a}, 0, 100)));

  // Any address with a payload of 0xFF bytes is a gas-burn address, contract ones included.
  core::AddressPayload burn_payload{};
  burn_payload.fill(0xFF);
  // It burns 50 of the 100 in b, exactly what the owner owes, so the forfeit is met only if the
  // contract address counts as a burn address.
  core::Transaction to_burn_contract = unsigned_tx(
      TransactionType::Transfer{}, {b}, {pay(core::Address::new_contract(burn_payload, 0), 50)});
  EXPECT_FALSE(has_unpaid_forfeit(state, to_burn_contract));
  // A forfeit of 0 counts as none.
  state.set_outstanding_forfeits({{owner, 0}});
  EXPECT_FALSE(has_unpaid_forfeit(state, tx_paying({b}, 0, 100)));
}

// The bad cases are copies of one good transaction with a single thing changed in each, so a
// refusal can be put down to that change. A proof has one exact length, 96 bytes, and both 95 and
// 97 are refused.
TEST(AdmissionSenderProof, OnlyAWholeProofOfTheSenderHolds) {
  const Signer alice = signer(1);
  const Signer bob = signer(2);
  const core::Transaction good =
      signed_transfer(alice, {{filled_hash(1), 0}}, {pay(bob.address, 5)});
  // This must hold first. If the unchanged transaction failed, the refusals below would prove
  // nothing.
  EXPECT_TRUE(verify_sender_signature(good));

  struct Case {
    const char* name;
    core::Transaction tx;
  };
  std::vector<Case> bad;
  {
    core::Transaction tx = good;
    tx.signature->pop_back();
    bad.push_back({"95 bytes", tx});
  }
  {
    core::Transaction tx = good;
    tx.signature->push_back(0);
    bad.push_back({"97 bytes", tx});
  }
  {
    core::Transaction tx = good;
    tx.sender = bob.address;  // the key in the proof hashes to alice
    bad.push_back({"key of another address", tx});
  }
  {
    core::Transaction tx = good;
    // The proof bytes are left whole, but without a sender there is no address to hold the key in
    // them against.
    tx.sender.reset();
    bad.push_back({"no sender", tx});
  }
  {
    core::Transaction tx = good;
    tx.signature.reset();
    bad.push_back({"no proof", tx});
  }
  {
    core::Transaction tx = good;
    tx.outputs[0].amount = core::Amount{6};  // signed over 5
    bad.push_back({"changed after signing", tx});
  }
  {
    core::Transaction tx = good;
    (*tx.signature)[40] ^= 1;
    // The length is unchanged, so this refusal has to come from checking the signature and not
    // from counting its bytes.
    bad.push_back({"signature bit flipped", tx});
  }
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_sender_signature(c.tx));
  }

  // Kinds that carry no proof.
  const std::vector<TransactionType> unproven = {
      TransactionType::Coinbase{}, TransactionType::TreasuryWithdraw{filled_hash(4)},
      TransactionType::DividendDistribution{core::DividendPayload{}},
      TransactionType::StepUnlockRequest{core::StepUnlockRequestPayload{}}};
  // True means here that no proof is asked for, not that one was found. The payloads are default
  // ones, so the answer goes by the kind and not by what the payload holds.
  for (const auto& kind : unproven) {
    SCOPED_TRACE(std::string(kind.name()));
    EXPECT_TRUE(verify_sender_signature(unsigned_tx(kind, {}, {})));
  }
  // Other system kinds do need one.
  EXPECT_FALSE(verify_sender_signature(
      unsigned_tx(TransactionType::RewardUnlock{core::RewardUnlockPayload{}}, {}, {})));
  EXPECT_FALSE(verify_sender_signature(
      unsigned_tx(TransactionType::ActivityReport{core::ActivityReportPayload{}}, {}, {})));
}

// The batch must return its verdicts in the order of its input, whichever thread works them out.
// Failures are spread with periods 7 and 11, so a verdict stored at a neighbour's position shows
// up as a mismatch.
TEST(AdmissionSenderProof, CheckingOnAllCoresGivesTheVerdictsOfOneByOne) {
  std::vector<core::Transaction> txs;
  for (int i = 0; i < 203; ++i) {
    core::Transaction tx = signed_transfer(signer(static_cast<std::uint8_t>(i % 5)),
                                           {{filled_hash(1), static_cast<std::uint32_t>(i)}},
                                           {pay(account(3), 1)}, static_cast<std::uint64_t>(i));
    // At 38, 115 and 192 both changes apply. The flip comes first, though byte 50 would exist
    // after the shortening too.
    if (i % 7 == 3) (*tx.signature)[50] ^= 0x20;
    if (i % 11 == 5) tx.signature->pop_back();
    txs.push_back(std::move(tx));
  }
  const std::vector<bool> verdicts = verify_sender_signatures(txs);
  ASSERT_EQ(verdicts.size(), txs.size());
  std::size_t holding = 0;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    // Agreement with the single check is not enough, since both could be wrong in the same way.
    // The next line therefore compares with the pattern used to spoil the proofs.
    EXPECT_EQ(verdicts[i], verify_sender_signature(txs[i])) << i;
    EXPECT_EQ(verdicts[i], i % 7 != 3 && i % 11 != 5) << i;
    holding += verdicts[i];
  }
  // The count comes to 159: of 203 transactions, 29 have a flipped bit and 18 are shortened, with
  // 3 in both groups.
  EXPECT_GT(holding, 0u);
  EXPECT_TRUE(verify_sender_signatures({}).empty());
}

// The cases share one state, and the same outputs are named again and again. That works because
// asking whether a transaction is rejected spends nothing.
TEST(AdmissionRejected, SenderProofReplayOwnershipAndAmounts) {
  const Signer alice = signer(1);
  const Signer bob = signer(2);
  ChainState state;
  const OutPoint ten = place_output(state, 0x20, 0, alice.address, 10);
  const OutPoint five = place_output(state, 0x20, 1, alice.address, 5);
  const OutPoint bobs = place_output(state, 0x21, 0, bob.address, 7);
  const OutPoint spent = place_output(state, 0x22, 0, alice.address, 9);
  // A spent output stays in the map with its flag set, so the case using it tests the flag and not
  // a failed lookup.
  state.utxos.at(spent).spent = true;

  struct Case {
    const char* name;
    core::Transaction tx;
    bool rejected;
  };
  // Amounts are chosen so that one rule decides each case. Bob's 7 beside Alice's 10 pays out only
  // 1, so the coins would suffice and ownership alone refuses it. The input naming nothing has no
  // outputs to cover, so the missing output is the reason.
  std::vector<Case> cases = {
      {"inputs cover outputs exactly", signed_transfer(alice, {ten, five}, {pay(bob.address, 15)}),
       false},
      {"a remainder is a fee", signed_transfer(alice, {ten}, {pay(bob.address, 7)}), false},
      {"outputs exceed inputs", signed_transfer(alice, {ten}, {pay(bob.address, 11)}), true},
      {"an input of another owner", signed_transfer(alice, {ten, bobs}, {pay(bob.address, 1)}),
       true},
      {"an input already spent", signed_transfer(alice, {ten, spent}, {pay(bob.address, 1)}), true},
      {"an input naming nothing", signed_transfer(alice, {{filled_hash(0x66), 0}}, {}), true},
      {"no inputs, zero outputs", signed_transfer(alice, {}, {pay(bob.address, 0)}), false},
      {"no inputs, an output", signed_transfer(alice, {}, {pay(bob.address, 1)}), true},
  };
  {
    core::Transaction unsigned_spend =
        unsigned_tx(TransactionType::Transfer{}, {ten}, {pay(bob.address, 1)});
    // With the sender set, the input is the sender's own and covers the 1 paid, which leaves the
    // absent proof as the only ground for refusal.
    unsigned_spend.sender = alice.address;
    cases.push_back({"no proof", unsigned_spend, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The short form and the form given the hash and the proof verdict must agree. The second lets
    // a caller that already worked these out avoid doing it twice.
    EXPECT_EQ(is_tx_rejected(state, c.tx), c.rejected);
    EXPECT_EQ(is_tx_rejected(state, c.tx, c.tx.hash(), verify_sender_signature(c.tx)), c.rejected);
  }

  // A transaction already applied is refused even though its inputs are unspent.
  const core::Transaction again = signed_transfer(alice, {ten}, {pay(bob.address, 3)});
  EXPECT_FALSE(is_tx_rejected(state, again));
  // The same transaction passed just before, so this entry, keyed by transaction hash, is what
  // turns the answer.
  state.seen_txs.insert(again.hash());
  EXPECT_TRUE(is_tx_rejected(state, again));
  // The verdict handed in is the one used.
  const core::Transaction fine = signed_transfer(alice, {five}, {pay(bob.address, 5)});
  // The proof of this transaction is good, yet false refuses it: the verdict is not checked again.
  // A caller must therefore pass the verdict that belongs to this very transaction.
  EXPECT_TRUE(is_tx_rejected(state, fine, fine.hash(), false));
}

// A withdrawal carries no sender proof, so its inputs are what protects the treasury: each must be
// unspent, owned by the treasury address and marked by governance. One input that fails refuses
// the whole, even when the marked 40 alone would cover the 1 paid.
TEST(AdmissionRejected, TreasuryWithdrawalsSpendOnlyGovernanceMarkedTreasuryOutputs) {
  ChainState state;
  const core::Address treasury = core::treasury_address();
  const OutPoint marked_a = place_output(state, 0x30, 0, treasury, 40, governance_mark());
  const OutPoint marked_b = place_output(state, 0x30, 1, treasury, 60, governance_mark());
  const OutPoint unmarked = place_output(state, 0x31, 0, treasury, 500);
  const OutPoint fee_like = place_output(state, 0x31, 1, treasury, 500, locked_reward());
  const OutPoint someone = place_output(state, 0x32, 0, account(7), 900, governance_mark());
  const OutPoint spent = place_output(state, 0x33, 0, treasury, 10, governance_mark());
  state.utxos.at(spent).spent = true;

  auto withdraw = [&](const std::vector<OutPoint>& inputs, core::u128 paid) {
    return unsigned_tx(TransactionType::TreasuryWithdraw{filled_hash(0xAB)}, inputs,
                       {pay(account(8), paid)});
  };
  struct Case {
    const char* name;
    core::Transaction tx;
    bool rejected;
  };
  // The first case pays exactly 40 + 60 = 100, and 41 out of 40 is one too many. The cases about a
  // wrong input pay only 1, so the amount cannot be what refuses them.
  const std::vector<Case> cases = {
      {"marked treasury outputs, no proof", withdraw({marked_a, marked_b}, 100), false},
      {"paying less leaves a fee", withdraw({marked_a}, 1), false},
      {"paying more than taken", withdraw({marked_a}, 41), true},
      {"a treasury output without the marker", withdraw({marked_a, unmarked}, 1), true},
      {"a treasury output with another marker", withdraw({fee_like}, 1), true},
      {"an output of someone else", withdraw({someone}, 1), true},
      {"a spent treasury output", withdraw({spent}, 1), true},
      {"no inputs, nothing paid", withdraw({}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_tx_rejected(state, c.tx), c.rejected);
  }
}

// Each output is a different power of ten, so a sum tells which ones were counted. The 1'000 under
// the reward marker, the 10'000 already spent and another owner's 100'000 must never appear in it.
TEST(AdmissionBalance, SpendableCountsUnspentUnshieldedUnlockedCoins) {
  ChainState state;
  const core::Address owner = account(1);
  place_output(state, 0x40, 0, owner, 1);
  place_output(state, 0x40, 1, owner, 10, core::make_gov_lock(50));
  place_output(state, 0x40, 2, owner, 100, core::make_stake_lock(60));
  place_output(state, 0x40, 3, owner, 1'000, locked_reward());
  const OutPoint spent = place_output(state, 0x40, 4, owner, 10'000);
  state.utxos.at(spent).spent = true;
  place_output(state, 0x40, 5, account(2), 100'000);

  EXPECT_EQ(spendable_balance(state, owner, 49), 1u);
  // The governance lock opens at 50 and adds its 10 to the free 1. At 60 the stake lock opens too,
  // giving 111.
  EXPECT_EQ(spendable_balance(state, owner, 50), 11u);
  EXPECT_EQ(spendable_balance(state, owner, 60), 111u);
  // Collecting looks at the spent flag and the owner but not at locks: the outputs of 1, 10, 100
  // and 1'000 are all returned, so this list is wider than what can be spent.
  EXPECT_EQ(collect_unspent_outputs_of(state, owner).size(), 4u);

  // An address with locked rewards only has nothing to spend.
  ChainState rewards_only;
  place_output(rewards_only, 0x41, 0, owner, 7 * kCoin, locked_reward());
  EXPECT_EQ(spendable_balance(rewards_only, owner, 0), 0u);

  // Shielded outputs are not spendable; a contract type with a shielded flag is not shielded.
  ChainState shielded;
  core::AddressPayload payload{};
  payload.fill(0x42);
  // Both addresses share one payload, so the second argument alone decides whether an output paid
  // to them is stored as shielded.
  const core::Address shielded_owner = core::Address::make(payload, 0x04);
  const core::Address contract_flagged = core::Address::make(payload, 0x08 | 0x02);
  place_output(shielded, 0x42, 0, shielded_owner, 5);
  place_output(shielded, 0x42, 1, contract_flagged, 6);
  EXPECT_TRUE(shielded.utxos.at({filled_hash(0x42), 0}).is_shielded);
  EXPECT_FALSE(shielded.utxos.at({filled_hash(0x42), 1}).is_shielded);
  EXPECT_EQ(spendable_balance(shielded, shielded_owner, 0), 0u);
  EXPECT_EQ(spendable_balance(shielded, contract_flagged, 0), 6u);

  // The sum stops at the largest amount rather than wrapping.
  ChainState huge;
  place_output(huge, 0x43, 0, owner, core::kU128Max);
  place_output(huge, 0x43, 1, owner, 5);
  // Wrapping would turn the largest amount plus 5 into 4, making a huge balance look almost empty.
  EXPECT_EQ(spendable_balance(huge, owner, 0), core::kU128Max);
}

}  // namespace
}  // namespace orvane::storage
