// The second pass of block application: the contracts of the contract transactions that the
// first pass kept run after it, a dropped one never runs, and the commit sums the gas burned.
#include <gtest/gtest.h>

#include "ledger_fixtures.h"
#include "storage/contract_fixtures.h"
#include "storage/detail/block_apply.h"
#include "vm/vm_fixture.h"

namespace orvane::storage {
namespace {

using namespace testing;

// "call" returns 0 at once: 1,000 + 1 gas with no input.
const core::Bytes kReturnsZero = vm::testing::contract(R"((memory (export "memory") 1)
  (func (export "call") (result i32) (i32.const 0)))");
const core::Address kTarget = fixtures::contract_at(0xC1);
constexpr std::uint64_t kHeight = 40;

struct Scene {
  Signer alice = signer(0x31);
  core::Transaction kept, dropped_call;
  core::Block block;

  Scene() {
    ChainState probe;
    const OutPoint coins = prepare(probe);
    // Pays its 10,000 back to the sender; prepays up to 5,000 gas at 2.
    kept = call_tx(alice.address, kTarget, {}, 5'000, 2, 1);
    kept.inputs.push_back(spend(coins));
    kept.outputs.push_back(pay(alice.address, 10'000));
    sign_as(kept, alice);
    // Spends the same coins again: refused by the first pass.
    dropped_call = call_tx(alice.address, kTarget, {}, 5'000, 2, 2);
    dropped_call.inputs.push_back(spend(coins));
    dropped_call.outputs.push_back(pay(alice.address, 10'000));
    sign_as(dropped_call, alice);
    block = block_at(kHeight, {kept, dropped_call});
  }

  OutPoint prepare(ChainState& state) const {
    state.height = kHeight - 1;
    place_contract(state, kTarget, kReturnsZero, alice.address);
    return place_output(state, 0x44, 0, alice.address, 10'000);
  }
};

TEST(BlockContractPass, OnlyKeptContractTransactionsRunAndTheCommitSumsTheirBurn) {
  Scene scene;
  ChainState state;
  scene.prepare(state);
  auto outcome = state.apply_block(scene.block);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->dropped, (DroppedSet{1}));
  // 1,001 gas at 2 is 2,002: 1,001 burned, 1,001 to the proposer, the sender's 10,000 output
  // taken whole and 7,998 given back, all under the kept call's id from index 61,440.
  EXPECT_EQ(outcome->gas_burned, core::Amount{1'001});
  const core::Hash id = scene.kept.hash();
  EXPECT_FALSE(state.utxos.contains({id, 0}));
  EXPECT_EQ(state.utxos.at({id, 61'440}).recipient, core::gas_burn_address());
  EXPECT_EQ(state.utxos.at({id, 61'440}).amount, core::Amount{1'001});
  EXPECT_EQ(state.utxos.at({id, 61'441}).recipient, test_proposer());
  EXPECT_EQ(state.utxos.at({id, 61'441}).amount, core::Amount{1'001});
  EXPECT_EQ(state.utxos.at({id, 61'442}).amount, core::Amount{7'998});
  ASSERT_EQ(state.gas_burn_records.size(), 1u);
  EXPECT_EQ(state.gas_burn_records[0], (GasBurnRecord{id, core::Amount{1'001}, kHeight}));
  for (const auto& [outpoint, entry] : state.utxos) {
    EXPECT_NE(outpoint.first, scene.dropped_call.hash()) << "the dropped call left an output";
  }

  // A replay runs the same contracts to the same state; only the burned sum goes unreported.
  ChainState replayed;
  scene.prepare(replayed);
  EXPECT_EQ(replayed.replay_block(scene.block), outcome->dropped);
  EXPECT_TRUE(view_of(replayed) == view_of(state));
  EXPECT_EQ(replayed.gas_burn_records, state.gas_burn_records);
}

// A block carrying the same call twice applies the first copy and drops the repeat: the applied
// copy runs and pays its gas even though its id is the dropped one's too.
TEST(BlockContractPass, TheAppliedCopyOfARepeatedCallRuns) {
  Scene scene;
  ChainState state;
  scene.prepare(state);
  auto outcome = state.apply_block(block_at(kHeight, {scene.kept, scene.kept}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->dropped, (DroppedSet{1}));
  EXPECT_EQ(outcome->gas_burned, core::Amount{1'001});
  EXPECT_EQ(state.gas_burn_records.size(), 1u);
}

// The prepayment is held for the settlement: a transfer after the call that spends the coins it
// prepaid from is dropped, so the run is paid for; and a lock that ends at the block's height,
// which binds the settlement (judged at the parent's), does not count towards the prepayment.
TEST(BlockContractPass, ThePrepaymentIsHeldForTheSettlementAtTheSettlementsHeight) {
  Scene scene;
  ChainState state;
  const OutPoint coins = scene.prepare(state);
  // The call pays its 10,000 back to the sender; the transfer then takes them to Bob.
  const core::Transaction take_back = signed_transfer(scene.alice, {{scene.kept.hash(), 0}},
                                                      {pay(fixtures::account(0x52), 10'000)}, 9);
  auto outcome = state.apply_block(block_at(kHeight, {scene.kept, take_back}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->dropped, (DroppedSet{1}));
  EXPECT_EQ(outcome->gas_burned, core::Amount{1'001});
  EXPECT_FALSE(state.utxos.contains({take_back.hash(), 0}));
  EXPECT_EQ(state.utxos.at({scene.kept.hash(), 61'442}).amount, core::Amount{7'998});
  (void)coins;

  ChainState locked;
  locked.height = kHeight - 1;
  place_contract(locked, kTarget, kReturnsZero, scene.alice.address);
  place_output(locked, 0x45, 0, scene.alice.address, 10'000, core::make_stake_lock(kHeight));
  core::Transaction call = call_tx(scene.alice.address, kTarget, {}, 5'000, 2, 3);
  sign_as(call, scene.alice);
  auto refused = locked.apply_block(block_at(kHeight, {call}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dropped, (DroppedSet{0}));
  EXPECT_EQ(refused->gas_burned, core::Amount{0});
}

}  // namespace
}  // namespace orvane::storage
