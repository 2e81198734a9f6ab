// The chain state as the VM's state access: storage with its dirty flag, the balance contracts
// see, and transfers paid from outputs, with the exact outputs they delete and create.

#include <gtest/gtest.h>

#include "core/rules/lock_data.h"
#include "storage/contract_fixtures.h"
#include "storage/detail/chain_state_access.h"

namespace orvane::storage::testing {
namespace {

const core::Address kPayer = account(0x5E);
const core::Address kOther = account(0x60);
const core::Address kPayee = account(0x77);
const core::Address kContract = contract_at(0xC1);

// Follows the dirty flag through one key's life. The flag starts false and nothing but the test
// clears it, so the delete of an absent key has to come before the first write: after it, a true
// flag would prove nothing about the delete.
TEST(ChainStateAccessTest, StorageOperationsAndTheirDirtyFlag) {
  ChainState state;
  ChainStateAccess access(state);
  EXPECT_FALSE(access.storage_has(kContract, text_bytes("k")));
  EXPECT_EQ(access.storage_read(kContract, text_bytes("k")), std::nullopt);

  access.storage_delete(kContract, text_bytes("k"));
  EXPECT_FALSE(state.contracts_dirty) << "deleting an absent key changes nothing";

  access.storage_write(kContract, text_bytes("k"), text_bytes("one"));
  EXPECT_TRUE(state.contracts_dirty);
  access.storage_write(kContract, text_bytes("k"), text_bytes("two"));
  EXPECT_EQ(access.storage_read(kContract, text_bytes("k")), text_bytes("two"));
  EXPECT_TRUE(access.storage_has(kContract, text_bytes("k")));
  EXPECT_FALSE(access.storage_has(contract_at(0xC2), text_bytes("k")))
      << "keys belong to one contract";
  EXPECT_EQ(state.contract_storage.size(), 1u);

  // The two writes left the flag set; clearing it by hand lets the next check show that deleting a
  // present key sets it on its own.
  state.contracts_dirty = false;
  access.storage_delete(kContract, text_bytes("k"));
  EXPECT_TRUE(state.contracts_dirty);
  EXPECT_TRUE(state.contract_storage.empty());
}

TEST(ChainStateAccessTest, CodeIsACopyAndCheckpointsAreTheDefaults) {
  ChainState state;
  place_contract(state, kContract, text_bytes("(module)"), kPayer);
  ChainStateAccess access(state);
  EXPECT_EQ(access.contract_code(kContract), text_bytes("(module)"));
  EXPECT_EQ(access.contract_code(contract_at(0xC2)), std::nullopt);

  // The write comes before the checkpoint: a journal that counted changes would answer 1 here, and
  // rolling back to 0 would remove the value. ChainStateAccess gives 0 and undoes nothing.
  access.storage_write(kContract, text_bytes("k"), text_bytes("v"));
  EXPECT_EQ(access.checkpoint(), 0u);
  access.rollback_to(0);
  EXPECT_EQ(access.storage_read(kContract, text_bytes("k")), text_bytes("v"))
      << "only the VM's journal undoes";
}

// The balance is 100 + 20 + 3 + 4 = 127: a locked reward, a stake lock and a governance lock still
// count, while the spent 500, the shielded 600 and the other account's 700 do not. It can
// therefore differ from what transfer_from_outputs is able to spend, in both directions.
TEST(ChainStateAccessTest, BalanceCountsUnspentUnshieldedOutputsLockedOnesIncluded) {
  ChainState state;
  give(state, kPayer, 100, 0x01);
  give(state, kPayer, 20, 0x02, 0, text_bytes(core::ORVANE_LOCKED_REWARD));
  give(state, kPayer, 3, 0x02, 1, core::make_stake_lock(1'000'000));
  give(state, kPayer, 4, 0x02, 2, core::make_gov_lock(1'000'000));
  OutPoint spent = give(state, kPayer, 500, 0x03);
  state.utxos.at(spent).spent = true;
  OutPoint shielded = give(state, kPayer, 600, 0x04);
  state.utxos.at(shielded).is_shielded = true;
  give(state, kOther, 700, 0x05);

  ChainStateAccess access(state);
  EXPECT_EQ(state.balance(kPayer), core::Amount{127});
  EXPECT_EQ(access.balance(kPayer), core::Amount{127});
  EXPECT_EQ(state.balance(kPayee), core::Amount{0});
}

// An output that does not fit is passed over without ending the sum: max - 10, then 11 is left
// out, then 10 brings the total to the maximum. Stopping at the first overflow would give max -
// 10, and wrapping around would end at 10.
TEST(ChainStateAccessTest, BalanceSkipsTheOutputThatWouldOverflow) {
  ChainState state;
  give(state, kPayer, core::kU128Max - 10, 0x01);
  give(state, kPayer, 11, 0x02);  // would pass the maximum: skipped
  give(state, kPayer, 10, 0x03);  // exactly reaches it
  EXPECT_EQ(state.balance(kPayer), core::Amount{core::kU128Max});
}

// The outputs go in out of order, so the expected list (hash 0x03, 0x05, then 0x09 with index 0
// before 2) comes from the map's ordering and not from insertion. Unlike the balance, this
// collection keeps shielded outputs.
TEST(ChainStateAccessTest, OwnedOutputsAreTheUnspentOnesInKeyOrderShieldedIncluded) {
  ChainState state;
  give(state, kPayer, 1, 0x09, 2);
  give(state, kPayer, 2, 0x03, 7);
  give(state, kPayer, 3, 0x09, 0);
  OutPoint spent = give(state, kPayer, 4, 0x04);
  state.utxos.at(spent).spent = true;
  OutPoint shielded = give(state, kPayer, 5, 0x05);
  state.utxos.at(shielded).is_shielded = true;
  give(state, kOther, 6, 0x06);

  std::vector<std::pair<core::Hash, std::uint32_t>> keys;
  for (const core::UtxoEntry& e : collect_owned_outputs(state, kPayer))
    keys.emplace_back(e.tx_hash, e.output_index);
  const std::vector<std::pair<core::Hash, std::uint32_t>> expected = {{filled_hash(0x03), 7},
                                                                      {filled_hash(0x05), 0},
                                                                      {filled_hash(0x09), 0},
                                                                      {filled_hash(0x09), 2}};
  EXPECT_EQ(keys, expected);
}

// A lock until height h holds while the height given is below h: at 99 a lock until 100 drops the
// output and one until 99 keeps it. Lock data that only resembles a lock, by a wrong length or a
// longer marker, does not hold the output back.
TEST(ChainStateAccessTest, RetainSpendableDropsActiveLocksAndLockedRewards) {
  struct Case {
    const char* name;
    core::Bytes lock;
    bool kept_at_99;
  };
  // The lock would run until 500, so at height 99 the extra byte alone makes the output spendable.
  core::Bytes long_stake = core::make_stake_lock(500);
  long_stake.push_back(0);
  const std::vector<Case> cases = {
      {"plain", {}, true},
      {"gov lock until 100", core::make_gov_lock(100), false},
      {"gov lock until 99 is free at 99", core::make_gov_lock(99), true},
      {"stake lock until 100", core::make_stake_lock(100), false},
      {"stake lock until 99 is free at 99", core::make_stake_lock(99), true},
      {"stake tag of another length is no lock", long_stake, true},
      {"locked reward", text_bytes(core::ORVANE_LOCKED_REWARD), false},
      {"locked reward marker with a suffix is no marker", text_bytes("ORVANE_LOCKED_REWARDS"),
       true},
      {"governance marker", text_bytes(core::ORVANE_GOVERNANCE), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::UtxoEntry entry;
    entry.lock_data = c.lock;
    EXPECT_EQ(retain_spendable({entry}, 99).size(), c.kept_at_99 ? 1u : 0u);
  }
}

// Inputs of 20 + 20 = 40 pay 30 and leave 10 as change. New outputs are keyed by
// current_contract_tx and by 61,440 plus contract_output_counter, payments first and change last;
// the counter moves on by one for each, which keeps their keys apart.
TEST(TransferFromOutputsTest, PaysFromAllSpendableOutputsAndReturnsTheChange) {
  ChainState state;
  // At height 99 the governance lock until 100 still holds, which keeps the 50 out of the payment.
  state.height = 99;
  state.current_contract_tx = filled_hash(0xEE);
  state.contract_output_counter = 0;
  give(state, kPayer, 20, 0x01);
  give(state, kPayer, 20, 0x02);
  OutPoint locked = give(state, kPayer, 50, 0x03, 0, core::make_gov_lock(100));
  OutPoint foreign = give(state, kOther, 40, 0x04);

  ASSERT_TRUE(transfer_from_outputs(state, kPayer, {{kPayee, core::Amount{30}}}).has_value());

  EXPECT_FALSE(state.utxos.contains(OutPoint{filled_hash(0x01), 0})) << "deleted, not marked spent";
  EXPECT_FALSE(state.utxos.contains(OutPoint{filled_hash(0x02), 0}));
  EXPECT_TRUE(state.utxos.contains(locked));
  EXPECT_TRUE(state.utxos.contains(foreign));
  const core::UtxoEntry& paid = state.utxos.at(OutPoint{filled_hash(0xEE), 61'440});
  EXPECT_EQ(paid, (core::UtxoEntry{
                      filled_hash(0xEE), 61'440, core::Amount{30}, kPayee, {}, false, false}));
  const core::UtxoEntry& change = state.utxos.at(OutPoint{filled_hash(0xEE), 61'441});
  EXPECT_EQ(change, (core::UtxoEntry{
                        filled_hash(0xEE), 61'441, core::Amount{10}, kPayer, {}, false, false}));
  EXPECT_EQ(state.contract_output_counter, 2u);
  EXPECT_EQ(state.utxos.size(), 4u);
}

// The counter starts at 3, so the payments take the indexes 61,443 and 61,444 in the order given
// and leave it at 5. 15 + 10 uses up the 25 exactly, and no change output of amount zero is made.
TEST(TransferFromOutputsTest, SeveralPaymentsInOrderThenNoChangeWhenExact) {
  ChainState state;
  state.current_contract_tx = filled_hash(0xEE);
  state.contract_output_counter = 3;  // outputs of this transaction made earlier in its run
  OutPoint shielded = give(state, kPayer, 25, 0x01);
  state.utxos.at(shielded).is_shielded = true;  // spendable, though not in the balance

  ASSERT_TRUE(transfer_from_outputs(state, kPayer,
                                    {{kPayee, core::Amount{15}}, {kOther, core::Amount{10}}}));
  EXPECT_EQ(state.utxos.size(), 2u);
  EXPECT_EQ(state.utxos.at(OutPoint{filled_hash(0xEE), 61'443}).recipient, kPayee);
  EXPECT_EQ(state.utxos.at(OutPoint{filled_hash(0xEE), 61'443}).amount, core::Amount{15});
  EXPECT_EQ(state.utxos.at(OutPoint{filled_hash(0xEE), 61'444}).recipient, kOther);
  EXPECT_EQ(state.utxos.at(OutPoint{filled_hash(0xEE), 61'444}).amount, core::Amount{10});
  EXPECT_EQ(state.contract_output_counter, 5u);
}

// The sum of the payments, 15 + 10 = 25, is held against the spendable 20, and no part is paid
// even though the first payment alone would have fitted. The 2,000 under locks do not show in the
// message's balance.
TEST(TransferFromOutputsTest, ShortOfSpendableCoinsFailsAndChangesNothing) {
  ChainState state;
  state.height = 99;
  state.current_contract_tx = filled_hash(0xEE);
  give(state, kPayer, 20, 0x01);
  give(state, kPayer, 1'000, 0x02, 0, text_bytes(core::ORVANE_LOCKED_REWARD));
  give(state, kPayer, 1'000, 0x02, 1, core::make_stake_lock(100));
  const UtxoMap before = state.utxos;

  auto result = transfer_from_outputs(state, kPayer,
                                      {{kPayee, core::Amount{15}}, {kOther, core::Amount{10}}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), core::ErrorKind::ContractError);
  EXPECT_EQ(result.error().message(), "balance 20 < required 25");
  EXPECT_EQ(state.utxos, before);
  EXPECT_EQ(state.contract_output_counter, 0u);

  ChainStateAccess access(state);
  auto through_access = access.transfer(kPayer, kPayee, core::Amount{21});
  ASSERT_FALSE(through_access.has_value());
  EXPECT_EQ(through_access.error(), vm::SandboxError::fault("balance 20 < required 21"));
}

// A total of zero needs no inputs, so neither an empty list nor a payment of 0 consumes outputs,
// creates an empty one or moves the counter.
TEST(TransferFromOutputsTest, NothingToPaySucceedsWithoutTouchingOutputs) {
  ChainState state;
  give(state, kPayer, 20, 0x01);
  const UtxoMap before = state.utxos;
  EXPECT_TRUE(transfer_from_outputs(state, kPayer, {}).has_value());
  EXPECT_TRUE(transfer_from_outputs(state, kPayee, {{kOther, core::Amount{0}}}).has_value())
      << "a payer without outputs can pay nothing";
  EXPECT_EQ(state.utxos, before);
  EXPECT_EQ(state.contract_output_counter, 0u);
}

// The payer's output is a plain one, so the shielded flag of the new output follows from the
// recipient's address.
TEST(TransferFromOutputsTest, AShieldedRecipientGetsAShieldedOutput) {
  ChainState state;
  state.current_contract_tx = filled_hash(0xEE);
  give(state, kPayer, 5, 0x01);
  core::AddressPayload payload{};
  payload.fill(0x31);
  const core::Address shielded = core::Address::make(payload, 0x04);
  ASSERT_TRUE(transfer_from_outputs(state, kPayer, {{shielded, core::Amount{5}}}));
  EXPECT_TRUE(state.utxos.at(OutPoint{filled_hash(0xEE), 61'440}).is_shielded);
}

}  // namespace
}  // namespace orvane::storage::testing
