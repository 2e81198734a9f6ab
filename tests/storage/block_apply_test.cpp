// Block commit and replay: the first-pass rules with their exact outputs and log lines, the
// coinbase tests, the state leaf, and where commit and replay agree and differ.
#include "storage/detail/block_apply.h"

#include <functional>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "core/crypto/sha256.h"
#include "kill_states.h"
#include "ledger_fixtures.h"
#include "storage/block_reads.h"
#include "storage/detail/activity.h"
#include "storage/detail/system_tx.h"
#include "storage/persistence.h"
#include "storage_fixtures.h"
#include "system_fixtures.h"

namespace orvane::storage {
namespace {

using namespace testing;
using core::TransactionType;
using core::u128;

// Expected lines in this file are built with this log target, and LogLine compares it with the
// level and the text, so a line sent to another target fails the comparison.
constexpr std::string_view kState = kStateLogTarget;

// Formats the first four bytes of an id as two-digit hex in square brackets, so bytes 1, 2, 255
// and 0 give "[01, 02, ff, 00]". The drop messages must carry this exact form.
std::string short_id(const core::Hash& id) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", id.bytes[0], id.bytes[1], id.bytes[2],
                     id.bytes[3]);
}

// The lines logged at warn level or above, and at debug level, while `run` runs.
std::vector<LogLine> logged(const std::function<void()>& run) {
  // The capture has to exist before `run` starts, and the level has to be lowered first as well,
  // because the replay's "invalid economics" line is logged at debug. The old level is put back
  // before the lines are read, so that later tests don't run with debug logging on.
  LogCapture capture;
  const auto level = state_log()->level();
  state_log()->set_level(spdlog::level::debug);
  run();
  state_log()->set_level(level);
  return capture.lines();
}

// Two signers made from different seeds. The tests compare recipients, counters and forfeits by
// these addresses, so they must stay distinct.
const Signer kAlice = signer(1);
const Signer kBob = signer(2);

// Inputs of 6 and 4 make 10, the outputs pay 5 and 2, and the remaining 3 becomes one more output
// after the declared ones. It takes index 2 under the same transaction id and goes to the treasury
// address.
TEST(BlockCommit, ATransferSpendsItsInputsAndPaysItsRemainderToTheTreasury) {
  ChainState state;
  const OutPoint six = place_output(state, 0x10, 0, kAlice.address, 6);
  const OutPoint four = place_output(state, 0x10, 1, kAlice.address, 4);
  const core::Transaction tx =
      signed_transfer(kAlice, {six, four}, {pay(kBob.address, 5), pay(kAlice.address, 2)});
  const core::Hash id = tx.hash();
  // The coinbase stands first and the transfer second. Block 1 has a reward, so the coinbase has
  // to carry the canonical split or the whole block would be refused.
  auto outcome = state.apply_block(block_at(1, {canonical_coinbase(1), tx}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->dropped.empty());
  EXPECT_EQ(outcome->height, 1u);

  // The spent entries leave the map for the block's priors, as they stood.
  EXPECT_FALSE(state.utxos.contains(six));
  EXPECT_FALSE(state.utxos.contains(four));
  // The priors are filed under the block's height and keep the spent entries in input order, 6
  // before 4, which the two amount checks below rely on.
  const std::vector<core::UtxoEntry>& spent = state.block_priors.at(1).spent_outputs;
  ASSERT_EQ(spent.size(), 2u);
  EXPECT_EQ(spent[0].amount, core::Amount{6});
  EXPECT_EQ(spent[1].amount, core::Amount{4});
  EXPECT_EQ(state.utxos.at({id, 0}),
            (core::UtxoEntry{id, 0, core::Amount{5}, kBob.address, {}, false, false}));
  EXPECT_EQ(state.utxos.at({id, 1}),
            (core::UtxoEntry{id, 1, core::Amount{2}, kAlice.address, {}, false, false}));
  EXPECT_EQ(state.utxos.at({id, 2}),
            (core::UtxoEntry{id, 2, core::Amount{3}, core::treasury_address(), {}, false, false}));
  // The remainder makes a single extra output, so index 3 must stay empty.
  EXPECT_FALSE(state.utxos.contains({id, 3}));
  // A transaction with inputs is not remembered; the sender's transfer is counted.
  EXPECT_FALSE(state.seen_txs.contains(id));
  // The last part of the key tells the kinds of action apart: these tests use 4 for transfers, 8
  // for votes and 9 for stakes.
  EXPECT_EQ(state.activity_action_counts.at({kAlice.address, 0, 4}), 1u);
  EXPECT_EQ(state.activity_report_credited.at(id), 1u);
  EXPECT_EQ(state.height, 1u);

  // The coinbase's outputs are UTXOs at 0, 1, ...; it is not remembered either.
  const core::Transaction coinbase = canonical_coinbase(1);
  for (std::uint32_t i = 0; i < coinbase.outputs.size(); ++i) {
    EXPECT_EQ(state.utxos.at({coinbase.hash(), i}).amount, coinbase.outputs[i].amount) << i;
  }
  EXPECT_TRUE(state.utxos.at({coinbase.hash(), 1}).lock_data == governance_mark());
  EXPECT_FALSE(state.seen_txs.contains(coinbase.hash()));
}

// Alice's 100 go to Bob, who spends that new output in the next transaction of the same block: 60
// go to Alice and the remaining 40 land at index 1. The third transaction names the same output,
// finds it gone and is dropped at position 2, while the block itself still commits.
TEST(BlockCommit, OutputsOfEarlierTransactionsOfTheBlockAreSpendableOnce) {
  ChainState state;
  const OutPoint coins = place_output(state, 0x11, 0, kAlice.address, 100);
  const core::Transaction to_bob = signed_transfer(kAlice, {coins}, {pay(kBob.address, 100)});
  const OutPoint bobs{to_bob.hash(), 0};
  const core::Transaction bob_pays = signed_transfer(kBob, {bobs}, {pay(kAlice.address, 60)}, 1);
  const core::Transaction bob_again = signed_transfer(kBob, {bobs}, {pay(kAlice.address, 1)}, 2);
  std::vector<LogLine> lines;
  // The outcome sits in an optional because it is assigned inside the lambda and checked after it.
  // That is why it is dereferenced twice below, once for the optional and once for the result.
  std::optional<Result<BlockCommitOutcome>> outcome;
  lines = logged([&] { outcome = state.apply_block(block_at(0, {to_bob, bob_pays, bob_again})); });
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->dropped, (DroppedSet{2}));
  EXPECT_TRUE(lines.empty());  // a commit drops a rejected transaction silently
  EXPECT_FALSE(state.utxos.contains(bobs));
  EXPECT_EQ(state.utxos.at({bob_pays.hash(), 1}).amount, core::Amount{40});
  EXPECT_FALSE(state.utxos.contains({bob_again.hash(), 0}));
}

// A transaction's outputs go in at the first key above its id, which may be the very entry it
// spends: that entry leaves the map first, and the outputs still land under their own keys.
TEST(BlockCommit, OutputsLandWhetherOrNotTheEntrySpentWasTheirPlace) {
  for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
    ChainState state;
    const OutPoint coins = place_output(state, fill, 0, kAlice.address, 100);
    const core::Transaction tx = signed_transfer(kAlice, {coins}, {pay(kBob.address, 60)});
    const core::Hash id = tx.hash();
    // Checks that the setup reaches both situations. With fill 0xFF the one entry sorts above the
    // new id, so the first key at or above it is that entry, which is also the beginning of the
    // map. With fill 0x00 the entry sorts below, and the search runs to the end instead.
    ASSERT_EQ(state.utxos.lower_bound(OutPoint{id, 0}) == state.utxos.begin(), fill == 0xFF);
    auto outcome = state.apply_block(block_at(0, {tx}));
    ASSERT_TRUE(outcome) << int{fill};
    EXPECT_TRUE(outcome->dropped.empty()) << int{fill};
    EXPECT_FALSE(state.utxos.contains(coins)) << int{fill};
    // The spent entry is gone and two have come in, 60 for Bob and the remaining 40, so the map
    // grows from one entry to two.
    ASSERT_EQ(state.utxos.size(), 2u) << int{fill};
    EXPECT_EQ(state.utxos.at({id, 0}).amount, core::Amount{60}) << int{fill};
    EXPECT_EQ(state.utxos.at({id, 0}).recipient, kBob.address) << int{fill};
    EXPECT_EQ(state.utxos.at({id, 1}).amount, core::Amount{40}) << int{fill};  // the fee
  }
}

// With no inputs there is no spent output to stop a second application, so the transaction's hash
// in seen_txs does that job. The same vote in a second block is dropped at position 0, and the
// block is still accepted.
TEST(BlockCommit, ATransactionWithoutInputsAppliesOnlyOnce) {
  ChainState state;
  // A vote without inputs or value: remembered, and counted for its sender.
  const core::Transaction vote = signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)},
                                           kAlice, {}, {pay(kBob.address, 0)});
  auto first = state.apply_block(block_at(0, {vote}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->dropped.empty());
  EXPECT_TRUE(state.seen_txs.contains(vote.hash()));
  EXPECT_EQ(state.activity_action_counts.at({kAlice.address, 0, 8}), 1u);
  EXPECT_TRUE(state.utxos.contains({vote.hash(), 0}));
  auto second = state.apply_block(block_at(0, {vote}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dropped, (DroppedSet{0}));
}

// A sender's transfers count up to the day's cap of twenty within one block as across blocks,
// the transfers past it credit nothing, and the block's priors hold the count as it was before
// the block, a count already at its cap included, whether the block is committed or replayed.
TEST(BlockCommitAndReplay, TheDaysCapOfTransfersHoldsWithinOneBlock) {
  struct Case {
    std::uint64_t counted_before;  // Alice's transfers already counted today
    std::uint32_t transfers;       // Alice's transfers in the block, between two of Bob's
    std::uint64_t counted_after;
  };
  // Both keys differ in the address alone, so the counts below also show that one sender's cap
  // leaves another's counter untouched.
  const core::ActivityActionKey alice{kAlice.address, 0, 4};
  const core::ActivityActionKey bob{kBob.address, 0, 4};
  // The cases are below the cap (0 + 3 = 3), past it from nothing (0 + 25 stops at 20), past it
  // from a count carried in (18 + 5 stops at 20), and already at it (20 stays 20).
  for (const Case c : {Case{0, 3, 3}, Case{0, 25, 20}, Case{18, 5, 20}, Case{20, 4, 20}}) {
    SCOPED_TRACE(fmt::format("{} counted, {} transfers", c.counted_before, c.transfers));
    std::vector<core::Transaction> txs = {canonical_coinbase(1)};
    auto prepare = [&](ChainState& s) {
      // Zero is left unset on purpose of the check on the priors: a missing entry must come back
      // there as nullopt, and writing a 0 here would create an entry.
      if (c.counted_before != 0) s.activity_action_counts[alice] = c.counted_before;
      // There are two more outputs than Alice has transfers, because the first and the last belong
      // to Bob. With 3 transfers, outputs 0 and 4 are his and 1 to 3 are hers.
      for (std::uint32_t i = 0; i < c.transfers + 2; ++i) {
        place_output(s, 0x70, i, i == 0 || i == c.transfers + 1 ? kBob.address : kAlice.address,
                     10);
      }
    };
    for (std::uint32_t i = 0; i < c.transfers + 2; ++i) {
      const Signer& from = i == 0 || i == c.transfers + 1 ? kBob : kAlice;
      // The out points are rebuilt by hand with the same fill and index as in `prepare`, since the
      // block is made once, before either state exists. Fill, index and owner have to match on
      // both sides, or the transfers would find nothing to spend.
      core::Hash tx_fill;
      tx_fill.bytes.fill(0x70);
      txs.push_back(signed_transfer(from, {{tx_fill, i}}, {pay(kBob.address, 9)}, i));
    }
    const core::Block block = block_at(1, txs);
    for (bool replay : {false, true}) {
      ChainState state;
      prepare(state);
      // Replay returns the dropped set itself, while a commit returns a result that holds it. Each
      // way runs on its own freshly prepared state.
      const DroppedSet dropped =
          replay ? state.replay_block(block) : state.apply_block(block)->dropped;
      EXPECT_TRUE(dropped.empty());
      EXPECT_EQ(state.activity_action_counts.at(alice), c.counted_after) << replay;
      EXPECT_EQ(state.activity_action_counts.at(bob), 2u) << replay;
      std::uint64_t credited = 0;
      // The coinbase is at position 0 and Bob's first transfer at position 1, so Alice's transfer
      // number i is at position i + 1.
      for (std::uint32_t i = 1; i <= c.transfers; ++i) {
        credited +=
            state.activity_report_credited.contains(block.transactions[i + 1].hash()) ? 1 : 0;
        // The transfers credited are the first ones.
        EXPECT_EQ(state.activity_report_credited.contains(block.transactions[i + 1].hash()),
                  c.counted_before + i <= 20)
            << i;
      }
      EXPECT_EQ(credited, c.counted_after - c.counted_before) << replay;
      // Bob's last transfer comes after Alice has reached her cap and is still credited, so the
      // cap is kept per sender.
      EXPECT_TRUE(state.activity_report_credited.contains(block.transactions.back().hash()))
          << replay;
      // The priors must hold the count from before the block, not from before the last transfer.
      // For 18 counted and 5 transfers that is 18, although the counter passes through 19 and 20
      // while the block is applied.
      const BlockPriors& priors = state.block_priors.at(1);
      EXPECT_EQ(
          priors.action_counts.at(alice),
          c.counted_before == 0 ? std::nullopt : std::optional<std::uint64_t>(c.counted_before));
      EXPECT_EQ(priors.action_counts.at(bob), std::nullopt);
    }
  }
}

TEST(BlockCommit, StakesOfAThousandCoinsAndMoreCountAsStakeActions) {
  struct Case {
    u128 amount;
    bool counted;
  };
  // The limit is inclusive: exactly 1,000 coins count, and one smallest unit less does not. A
  // stake below the limit makes no counter entry at all, which is why the check is on presence and
  // not on a number.
  for (const Case c : {Case{1'000 * kCoin, true}, Case{1'000 * kCoin - 1, false}}) {
    ChainState state;
    const core::Transaction stake = signed_tx(
        TransactionType::Stake{core::StakePayload{core::Amount{c.amount}, 100}}, kAlice, {}, {});
    ASSERT_TRUE(state.apply_block(block_at(0, {stake})));
    EXPECT_EQ(state.activity_action_counts.contains({kAlice.address, 0, 9}), c.counted);
  }
}

// One ordinary-transaction drop: a state, the block's transaction, the warning texts of a
// commit and of a replay (none for a silent drop), with "{id}" standing for the short id.
struct DropCase {
  const char* name;
  // Fills the given state with what the case needs and returns the transaction to be dropped. It
  // runs once for each of commit and replay, on a fresh state each time.
  std::function<core::Transaction(ChainState&)> setup;
  std::uint64_t height;
  std::optional<std::string> commit_line, replay_line;
  // Applies to the replay line alone, since a commit line is always expected at warn level.
  spdlog::level::level_enum replay_level = spdlog::level::warn;
};

std::string with_id(std::string text, const core::Hash& id) {
  // Replaces the first "{id}", four characters long, and returns a text without it unchanged, as
  // the contract-call lines and others can be handled the same way.
  const auto at = text.find("{id}");
  if (at != std::string::npos) text.replace(at, 4, short_id(id));
  return text;
}

// Each case runs through commit and replay and compares the dropped set, the exact log lines and
// the state left behind. Except for the height, both paths must leave the state as it was,
// whatever check refused the transaction.
TEST(BlockCommitAndReplay, EachDropOfAnOrdinaryTransactionWithItsLine) {
  const std::vector<DropCase> cases = {
      {"gov lock",
       [](ChainState& s) {
         // A governance lock made with 8 is still frozen for a block at height 7.
         return signed_transfer(
             kAlice, {place_output(s, 0x20, 0, kAlice.address, 9, core::make_gov_lock(8))},
             {pay(kBob.address, 9)});
       },
       7, "Block 7: dropping tx {id} (spends a frozen governance lock)",
       "Replay height 7: skipping tx {id} (frozen governance lock)"},
      {"stake lock behind a free input",
       [](ChainState& s) {
         // The first input is free and the second is locked, so looking at the first input alone
         // would let this through. A stake lock is reported with the same text as a governance
         // lock.
         return signed_transfer(
             kAlice,
             {place_output(s, 0x20, 0, kAlice.address, 1),
              place_output(s, 0x20, 1, kAlice.address, 9, core::make_stake_lock(8))},
             {pay(kBob.address, 9)});
       },
       7, "Block 7: dropping tx {id} (spends a frozen governance lock)",
       "Replay height 7: skipping tx {id} (frozen governance lock)"},
      {"locked reward",
       [](ChainState& s) {
         return signed_transfer(kAlice,
                                {place_output(s, 0x20, 0, kAlice.address, 9, locked_reward())},
                                {pay(kBob.address, 9)});
       },
       7, "Block 7: dropping tx {id} (spends a frozen governance lock)",
       "Replay height 7: skipping tx {id} (frozen governance lock)"},
      {"unpaid forfeit",
       [](ChainState& s) {
         // Alice owes a forfeit of 5 and pays 4 to the burn address, one short. The outputs still
         // add up to the input, 4 + 5 = 9, so the unpaid forfeit is the one thing wrong with the
         // amounts.
         s.set_outstanding_forfeits({{kAlice.address, 5}});
         return signed_transfer(kAlice, {place_output(s, 0x20, 0, kAlice.address, 9)},
                                {pay(core::gas_burn_address(), 4), pay(kBob.address, 5)});
       },
       7, "Block 7: dropping tx {id} (unpaid slashing forfeiture)",
       "Replay height 7: skipping tx {id} (unpaid slashing forfeiture)"},
      {"outputs over inputs",
       [](ChainState& s) {
         // Outputs of 10 against an input of 9. This is the case with no commit line and with a
         // replay line at debug level.
         return signed_transfer(kAlice, {place_output(s, 0x20, 0, kAlice.address, 9)},
                                {pay(kBob.address, 10)});
       },
       7, std::nullopt, "Replay height 7: skipping tx {id} (invalid economics)",
       spdlog::level::debug},
      {"contract call that cannot prepay its gas",
       [](ChainState& s) {
         // Spendable 1,300 (the locked reward does not count); after the 300 this call spends
         // and the 50 it pays back, 1,050 remain, short of the 1,100 its gas may cost.
         place_output(s, 0x20, 0, kAlice.address, 1'000);
         const OutPoint spent_here = place_output(s, 0x20, 1, kAlice.address, 300);
         // Counting these 100 would bring the balance to 1,150, enough for the gas of 1,100, and
         // the call would wrongly pass. The case therefore depends on locked rewards being left
         // out of the sum.
         place_output(s, 0x20, 2, kAlice.address, 100, locked_reward());
         core::Transaction call =
             unsigned_tx(TransactionType::ContractExecution{core::ContractExecPayload{
                             contract_at(3), "f", {}, {}}},
                         {spent_here}, {pay(kAlice.address, 50), pay(kBob.address, 250)});
         // The gas fields are set on the unsigned call and the signature is made last, over the
         // finished transaction.
         call.gas_limit = 1'100;
         call.gas_price = 1;
         sign_as(call, kAlice);
         return call;
       },
       7, "Block 7: dropping contract tx {id} (cannot prepay gas 1100 > post-value balance 1050)",
       "Replay height 7: skipping contract tx {id} (cannot prepay gas 1100 > post-value balance 1050)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool replay : {false, true}) {
      SCOPED_TRACE(replay ? "replay" : "commit");
      ChainState state;
      const core::Transaction tx = c.setup(state);
      const core::Hash id = tx.hash();
      // The view is taken after `setup`, which has already placed outputs, so the comparison at
      // the end covers the block's effect alone.
      const StateView before = view_of(state);
      const core::Block block = block_at(c.height, {tx});
      DroppedSet dropped;
      // ASSERT_TRUE needs a function returning void, which this lambda is. A failure there leaves
      // the lambda and not the test, so the checks after it still run.
      const auto lines = logged([&] {
        if (replay) {
          dropped = state.replay_block(block);
        } else {
          auto outcome = state.apply_block(block);
          ASSERT_TRUE(outcome);
          dropped = outcome->dropped;
        }
      });
      EXPECT_EQ(dropped, (DroppedSet{0}));
      // Without a line in the case the list stays empty, and the comparison then demands that
      // nothing at all was logged.
      std::vector<LogLine> expected;
      const auto& line = replay ? c.replay_line : c.commit_line;
      if (line) {
        expected.push_back(LogLine{std::string(kState),
                                   replay ? c.replay_level : spdlog::level::warn,
                                   with_id(*line, id)});
      }
      EXPECT_EQ(lines, expected);
      // A dropped transaction leaves no trace: only the height and the block's hash moved.
      StateView after = view_of(state);
      EXPECT_EQ(after.utxos, before.utxos);
      EXPECT_EQ(after.seen_txs, before.seen_txs);
      EXPECT_EQ(after.activity_action_counts, before.activity_action_counts);
      // The height moves to the block's own, 7, although its one transaction was dropped.
      EXPECT_EQ(after.height, c.height);
    }
  }
}

// At price 0 a limit of 1,000,000 costs nothing. At price 1 the limit of 990 equals the balance
// left after the call's value, 1,000 - 1,000 + 990, so having exactly enough is accepted. One unit
// more of gas would be too much.
TEST(BlockCommit, AContractCallWithoutGasPriceNeedsNoBalanceAndAPayableOneApplies) {
  for (u128 price : {u128{0}, u128{1}}) {
    ChainState state;
    const OutPoint coins = place_output(state, 0x21, 0, kAlice.address, 1'000);
    core::Transaction call = unsigned_tx(
        TransactionType::ContractExecution{core::ContractExecPayload{contract_at(3), "f", {}, {}}},
        {coins}, {pay(kAlice.address, 990)});
    call.gas_limit = price == 0 ? 1'000'000 : 990;
    call.gas_price = price;
    sign_as(call, kAlice);
    auto outcome = state.apply_block(block_at(3, {call}));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->dropped.empty()) << static_cast<unsigned>(price);
    EXPECT_EQ(state.utxos.at({call.hash(), 1}).amount, core::Amount{10});  // the fee
  }
}

// The list of contract runs names each call by its position in the block and skips the transfer at
// position 1. A call to a contract that doesn't exist is still applied as a transaction, so
// position 0 is listed as a run but is absent from the dropped set.
TEST(BlockCommitAndReplay, NameWhatBecameOfEachContractTransactionInBlockOrder) {
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "commit");
    ChainState state;
    const OutPoint bob_coins = place_output(state, 0x21, 0, kBob.address, 1'000);
    const core::Transaction transfer = signed_transfer(
        kBob, {place_output(state, 0x21, 1, kBob.address, 9)}, {pay(kAlice.address, 9)});
    core::Transaction no_contract = unsigned_tx(
        TransactionType::ContractExecution{core::ContractExecPayload{contract_at(3), "f", {}, {}}},
        {bob_coins}, {pay(kBob.address, 1'000)});
    // At price 0 there is no gas to prepay, so this call gets past the balance check and goes on
    // to the lookup of its contract.
    no_contract.gas_price = 0;
    sign_as(no_contract, kBob);
    // Alice cannot prepay this call's gas, so the block carries it without applying it.
    const OutPoint alice_coins = place_output(state, 0x20, 0, kAlice.address, 300);
    core::Transaction unpaid = unsigned_tx(
        TransactionType::ContractExecution{core::ContractExecPayload{contract_at(3), "f", {}, {}}},
        {alice_coins}, {pay(kAlice.address, 300)});
    // Alice spends her 300 and pays them back to herself, so 300 remain against a gas cost of up
    // to 1,100.
    unpaid.gas_limit = 1'100;
    unpaid.gas_price = 1;
    sign_as(unpaid, kAlice);
    const core::Block block = block_at(7, {no_contract, transfer, unpaid});

    BlockCommitOutcome outcome;
    // This form of replay returns the whole outcome, with the contract runs, where replay_block
    // returns the dropped set alone.
    if (replay) {
      outcome = state.replay_block_outcome(block);
    } else {
      auto applied = state.apply_block(block);
      ASSERT_TRUE(applied);
      outcome = std::move(*applied);
    }
    EXPECT_EQ(outcome.dropped, (DroppedSet{2}));
    EXPECT_EQ(outcome.contract_runs,
              (ContractRuns{{0, RunOutcome::no_contract, ""}, {2, RunOutcome::not_applied, ""}}));
  }
}

// Where replay skips a bad coinbase and goes on, a commit refuses the whole block. Each case must
// leave the state equal to the view taken before and the store without a block or a height.
TEST(BlockCommit, CoinbaseRulesRefuseTheBlockWithoutChangingAnything) {
  const u128 reward = core::block_reward(1).value;
  core::Transaction over = canonical_coinbase(1);
  // One unit more on a single output puts the sum at the reward plus 1, the smallest possible
  // excess.
  over.outputs[3].amount.value += 1;
  core::Transaction off_split = canonical_coinbase(1);
  // Moving one unit from output 2 to output 3 keeps the sum at the reward, so the limit on the
  // total passes and the split check has to catch it.
  off_split.outputs[2].amount.value -= 1;
  off_split.outputs[3].amount.value += 1;
  // The second argument sets this coinbase apart from the first. Each is correct by itself, and it
  // is the two together that mint twice the reward. The error prints the amount of the coinbase
  // being refused, not the running total, so it reads as the reward being greater than itself.
  core::Transaction second = canonical_coinbase(1, 9);

  struct Case {
    const char* name;
    std::vector<core::Transaction> txs;
    std::string error;
  };
  const std::string sum_text = core::format_amount(core::Amount{reward + 1});
  const std::string reward_text = core::format_amount(core::Amount{reward});
  const std::vector<Case> cases = {
      {"over the reward",
       {over},
       "Invalid block: coinbase over-mint " + sum_text + " > max reward " + reward_text +
           " at height 1"},
      {"off the split",
       {off_split},
       "Invalid block: coinbase at height 1 does not match the canonical reward split"},
      {"two coinbases minting twice",
       {canonical_coinbase(1), second},
       "Invalid block: coinbase over-mint " + reward_text + " > max reward " + reward_text +
           " at height 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChainState state;
    state.storage = open_or_die(dir.config());
    const OutPoint coins = place_output(state, 0x30, 0, kAlice.address, 5);
    std::vector<core::Transaction> txs = c.txs;
    // A transfer that would apply by itself follows the bad coinbases, so an unchanged view also
    // shows that none of the block's ordinary transactions went through.
    txs.push_back(signed_transfer(kAlice, {coins}, {pay(kBob.address, 5)}));
    const StateView before = view_of(state);
    auto outcome = state.apply_block(block_at(1, txs));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), c.error);
    EXPECT_EQ(view_of(state), before);
    // Neither the block nor any state reached the store.
    EXPECT_FALSE(state.get_block(1).has_value());
    // The read has to succeed and find nothing. A failed read would be an error in the outer
    // result, which the next check tells apart from a missing height.
    auto height = state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey));
    ASSERT_TRUE(height);
    EXPECT_FALSE(height->has_value());
  }
  // Height 0 mints any amount.
  ChainState genesis;
  // The reward limit and the split are not applied at height 0, so even the largest 128-bit amount
  // in one output passes.
  core::Transaction huge =
      unsigned_tx(TransactionType::Coinbase{}, {}, {pay(kAlice.address, core::kU128Max)});
  ASSERT_TRUE(genesis.apply_block(block_at(0, {huge})));
  EXPECT_EQ(genesis.utxos.at({huge.hash(), 0}).amount.value, core::kU128Max);
}

// Replay judges coinbases one at a time and drops the bad ones with a warning, while the transfer
// at position 2 still applies and the height still moves to 1.
TEST(BlockReplay, SkipsTheCoinbasesACommitRefusesAndGoesOn) {
  const u128 reward = core::block_reward(1).value;
  core::Transaction over = canonical_coinbase(1);
  over.outputs[3].amount.value += 1;
  core::Transaction off_split = canonical_coinbase(1, 1);
  off_split.outputs[2].amount.value -= 1;
  off_split.outputs[3].amount.value += 1;
  const std::string reward_text = core::format_amount(core::Amount{reward});

  ChainState state;
  const OutPoint coins = place_output(state, 0x31, 0, kAlice.address, 5);
  const core::Transaction transfer = signed_transfer(kAlice, {coins}, {pay(kBob.address, 5)});
  // The over-minted coinbase adds nothing to what is minted, so the canonical one after it
  // still fits; the split is judged on the block's first coinbase, so every one fails it here.
  DroppedSet dropped;
  const auto lines = logged([&] {
    dropped = state.replay_block(block_at(1, {over, off_split, transfer}));
  });
  const std::vector<LogLine> expected = {
      warning(kState, "Replay height 1: skipping over-minted coinbase (mint " +
                          core::format_amount(core::Amount{reward + 1}) + " > max " + reward_text +
                          ")"),
      warning(kState, "Replay height 1: skipping coinbase with invalid reward split"),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(dropped, (DroppedSet{0, 1}));
  EXPECT_FALSE(state.utxos.contains({over.hash(), 0}));
  EXPECT_FALSE(state.utxos.contains({off_split.hash(), 0}));
  EXPECT_TRUE(state.utxos.contains({transfer.hash(), 0}));
  EXPECT_EQ(state.height, 1u);

  // A split failure keeps its sum minted: a second good coinbase then mints over the reward.
  ChainState twice;
  core::Transaction first = canonical_coinbase(1, 2);
  // The sum is the reward minus 1, which passes the limit, so this coinbase fails on the split but
  // stays counted as minted. The next one adds a full reward, making twice the reward minus 1, and
  // is refused although it is canonical.
  first.outputs[0].amount.value -= 1;  // off the split, within the reward
  const core::Transaction second = canonical_coinbase(1, 3);
  const auto second_lines = logged([&] {
    dropped = twice.replay_block(block_at(1, {first, second}));
  });
  EXPECT_EQ(dropped, (DroppedSet{0, 1}));
  // The first line is the split warning and the second the over-mint. The size is asserted first
  // because the next check indexes the second line.
  ASSERT_EQ(second_lines.size(), 2u);
  EXPECT_EQ(second_lines[1].text, "Replay height 1: skipping over-minted coinbase (mint " +
                                      reward_text + " > max " + reward_text + ")");
}

// A zelvance proof of `participant` with two proof bytes.
core::ZelvanceProof proof_of(std::uint8_t participant) {
  return core::ZelvanceProof{core::ZelvanceActivity::BlockAttestation, account(participant), 77,
                             core::Bytes{0xAB, 0xCD}};
}

// Rebuilds the hashed bytes by hand, so a change of field order, integer width or length prefix in
// the encoding shows up here as a different root.
TEST(BlockCommit, TheStateRootIsTheDigestOfTheLatestBlocksProofs) {
  ChainState state;
  core::Block with_proofs = block_at(5, {});
  with_proofs.zelvance_proofs = {proof_of(3)};
  ASSERT_TRUE(state.apply_block(with_proofs));

  // By hand: u64 length 10, "zelvance/5", u64 length of the list, then the list: u64 count 1,
  // activity tag 1 as u32, the address (u64 42 and its bytes), quality 77 as u32, the proof
  // bytes (u64 2, AB CD).
  core::Bytes list = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0};
  const core::Address participant = account(3);
  list.insert(list.end(), participant.bytes.begin(), participant.bytes.end());
  for (std::uint8_t b : {77, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}) list.push_back(b);
  core::Bytes leaf = {10, 0, 0, 0, 0, 0, 0, 0};
  const core::Bytes key = text_bytes("zelvance/5");
  leaf.insert(leaf.end(), key.begin(), key.end());
  // The length is 76 and fits in one byte, so that byte and seven zeros make the little-endian
  // u64. A list longer than 255 bytes would need the higher bytes too.
  leaf.push_back(static_cast<std::uint8_t>(list.size()));
  for (int i = 0; i < 7; ++i) leaf.push_back(0);
  leaf.insert(leaf.end(), list.begin(), list.end());
  const core::Hash expected_root = core::sha256(leaf);
  EXPECT_EQ(state.state_root, expected_root);
  ASSERT_TRUE(state.zelvance_accumulator.has_value());
  // The accumulator keeps the bare key and list, while the length prefixes belong to the hashed
  // leaf alone.
  EXPECT_EQ(state.zelvance_accumulator->key, key);
  EXPECT_EQ(state.zelvance_accumulator->value, list);

  // A block without proofs leaves the root; the same proofs at another height give another.
  ASSERT_TRUE(state.apply_block(block_at(6, {})));
  EXPECT_EQ(state.state_root, expected_root);
  core::Block again = block_at(7, {});
  // The proofs are the same as at height 5, but the height is part of the key, "zelvance/7" in
  // place of "zelvance/5", so the leaf and its digest differ.
  again.zelvance_proofs = {proof_of(3)};
  auto outcome = state.apply_block(again);
  ASSERT_TRUE(outcome);
  EXPECT_NE(state.state_root, expected_root);
  EXPECT_EQ(outcome->state_root, state.state_root);
  EXPECT_EQ(state.block_heights.at(again.header.hash()), 7u);
  EXPECT_EQ(state.block_heights.at(with_proofs.header.hash()), 5u);
}

TEST(BlockCommit, StoresTheBlockWithTheStateItLedTo) {
  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  const core::Block block = block_at(1, {canonical_coinbase(1)});
  ASSERT_TRUE(state.apply_block(block));
  EXPECT_EQ(state.get_block(1), block);
  auto height = state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey));
  // The read gives a result around an optional: the first test is that the read worked, the second
  // that the key was there. The value below is dereferenced twice for the same reason.
  ASSERT_TRUE(height && height->has_value());
  EXPECT_EQ(**height, height_key(1));

  // Without storage nothing is written and the outcome still comes back.
  ChainState bare;
  auto outcome = bare.apply_block(block);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->height, 1u);
  EXPECT_FALSE(bare.get_block(1).has_value());
}

// The stored block is the block's own encoding byte for byte, whatever it carries: a commit
// makes it from the encodings it hashes the transactions from, on as many threads as a block of
// hundreds of transactions takes.
TEST(BlockCommit, StoresExactlyTheEncodingOfTheBlock) {
  core::Attestation attestation;
  attestation.attester = account(5);
  attestation.signature = core::Bytes(64, 0x5A);
  attestation.timestamp = 1'700'000'001;
  attestation.pubkey.fill(0x3C);
  std::vector<core::Transaction> transfers = {canonical_coinbase(1)};
  for (std::uint32_t i = 0; i < 300; ++i) {
    core::Hash funding;
    // The byte wraps after 255, so transfers 0 and 256 have the same funding hash. Their output
    // index is i and keeps the out points apart. No state below holds these outputs: the stored
    // block must match its encoding whatever becomes of its transfers.
    funding.bytes.fill(static_cast<std::uint8_t>(i));
    funding.bytes[0] = 0x40;
    transfers.push_back(signed_transfer(kAlice, {{funding, i}}, {pay(kBob.address, 6 + i)}, i));
  }
  struct Case {
    std::string_view name;
    core::Block block;
  };
  std::vector<Case> cases;
  cases.push_back({"no transaction", block_at(1, {})});
  cases.push_back({"a coinbase", block_at(1, {canonical_coinbase(1)})});
  cases.push_back(
      {"a coinbase and a transfer", block_at(1, {canonical_coinbase(1), transfers[1]})});
  core::Block carrying = block_at(1, {canonical_coinbase(1), transfers[1], transfers[2]});
  carrying.zelvance_proofs = {proof_of(3), proof_of(4)};
  carrying.attestations = {attestation, attestation};
  cases.push_back({"proofs and attestations", carrying});
  core::Block large = block_at(1, transfers);
  large.zelvance_proofs = {proof_of(6)};
  large.attestations = {attestation};
  cases.push_back({"hundreds of transfers", large});
  for (const Case& c : cases) {
    // All the cases are blocks at height 1 and would share one key, so each gets a directory and a
    // state of its own.
    TempDir dir;
    ChainState state;
    state.storage = open_or_die(dir.config());
    ASSERT_TRUE(state.apply_block(c.block)) << c.name;
    auto stored = state.storage->tree_get(kBlocksTree, height_key(1));
    ASSERT_TRUE(stored && stored->has_value()) << c.name;
    // The comparison is on raw bytes rather than on a decoded block, so two encodings that decode
    // alike would still fail here.
    EXPECT_EQ(**stored, c.block.to_bytes()) << c.name;
  }
}

TEST(BlockCommit, AFailedWriteFailsTheCommitAndStoresNeitherBlockNorState) {
  TempDir dir;
  FaultyEnv faulty;
  auto storage = open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(storage);
  {
    // The state owns the store, and the inner scope ends its life before the same directory is
    // opened again below.
    ChainState state;
    state.storage = std::move(*storage);
    faulty.fs->fail_writes = true;
    auto outcome = state.apply_block(block_at(1, {canonical_coinbase(1)}));
    // The fault is lifted before the first assertion, so a failing check doesn't leave the test
    // with the fault still on during cleanup.
    faulty.fs->fail_writes = false;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), core::ErrorKind::StorageError);
  }
  // Opened without the faulty environment, so what is read back is what reached the directory.
  Storage reopened = open_or_die(dir.config());
  auto block = reopened.tree_get(kBlocksTree, height_key(1));
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->has_value());
}

// Whether the state's index by owner, its changes taken in, files exactly the unspent outputs of
// the map, each at its own node.
bool owner_index_matches_outputs(const ChainState& state) {
  const OutputsByOwner& index = state.owner_index();
  std::size_t unspent = 0;
  for (auto it = state.utxos.begin(); it != state.utxos.end(); ++it) {
    // An entry marked as spent may still be in the map and must not be counted, since the index
    // files unspent outputs alone.
    if (it->second.spent) continue;
    ++unspent;
    const auto& keys = index.unspent_of(it->second.recipient);
    auto filed = keys.find(it->first);
    // Compares positions in the map, not values: an index entry that points to an equal output at
    // another node fails.
    if (filed == keys.end() || filed->second != it) return false;
  }
  // The loop shows that each unspent output is filed but can't notice a stale key left behind.
  // With 3 outputs and 4 keys the loop passes and this comparison fails.
  return index.keys() == unspent;
}

// A block large enough that the index by owner takes in its changes while the store writes them:
// a write that fails leaves the index filing the state put back, and the same block committed
// afterwards leaves it filing the state the block led to.
TEST(BlockCommit, TheIndexByOwnerTakesInALargeBlockBesideItsWriteWhetherTheWriteFailsOrNot) {
  TempDir dir;
  // Declared before the state, so it is destroyed after it: the store held by the state uses this
  // environment until it closes.
  FaultyEnv faulty;
  ChainState state;
  {
    auto storage = open_storage_in_env(dir.config(), faulty.env.get());
    ASSERT_TRUE(storage);
    state.storage = std::move(*storage);
  }
  std::vector<core::Transaction> txs = {canonical_coinbase(1)};
  for (std::uint32_t i = 0; i < 300; ++i) {
    // Each output of 10 pays 6 to Bob and 3 back to Alice and leaves 1 over, so every transfer
    // both removes an entry from the index and adds new ones.
    const OutPoint funding = place_output(state, 0x30, i, kAlice.address, 10);
    txs.push_back(
        signed_transfer(kAlice, {funding}, {pay(kBob.address, 6), pay(kAlice.address, 3)}, i));
  }
  const core::Block block = block_at(1, txs);
  ASSERT_TRUE(owner_index_matches_outputs(state));  // built: from here it is told of every change
  const StateView before = view_of(state);

  faulty.fs->fail_writes = true;
  auto failed = state.apply_block(block);
  faulty.fs->fail_writes = false;
  ASSERT_FALSE(failed);
  // A failed commit has to undo its changes in memory as well. By the time the write fails the
  // block may already be applied, and outputs left spent here would make the second commit drop
  // transfers.
  EXPECT_TRUE(view_of(state) == before);
  EXPECT_TRUE(owner_index_matches_outputs(state)) << "after the failed write";

  // The store refuses writes after the fault until it is opened again.
  state.storage.reset();
  state.storage = open_or_die(dir.config());
  auto outcome = state.apply_block(block);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->dropped.empty());
  EXPECT_EQ(state.owner_index().unspent_of(kBob.address).size(), 300u);
  EXPECT_TRUE(owner_index_matches_outputs(state)) << "after the commit";
}

TEST(BlockCommitAndReplay, SystemTransactionsApplyByTheirPayloads) {
  SystemFixture f;
  ChainState state;
  f.prepare(state);
  const core::Transaction unlock = f.reward_unlock();
  const core::Transaction step = f.step_request();
  const core::Transaction report = f.report();
  const core::Transaction activity_unlock = f.activity_unlock();
  const core::Transaction dividend = f.dividend(state, 100);
  // The order in the block matters to the amounts checked below. The state starts with 4 coins
  // pending, the reward unlock takes them, and the step request then adds 300. A step request
  // without the unlock ends at 304, as a later test has it.
  auto outcome =
      state.apply_block(block_at(1'440, {dividend, unlock, step, report, activity_unlock}));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->dropped.empty());

  // Dividend: the vault output spent, the payout under the dividend's id; not remembered.
  EXPECT_FALSE(state.utxos.contains({filled_hash(0x51), 0}));
  EXPECT_EQ(state.utxos.at({dividend.hash(), 0}).amount, core::Amount{100});
  EXPECT_FALSE(state.seen_txs.contains(dividend.hash()));
  // Reward unlock: 5 and 2 free, 3 locked again; 4 pending coins taken.
  const core::Hash unlock_id = unlock.hash();
  EXPECT_EQ(state.utxos.at({unlock_id, 0}).amount.value, 5 * kCoin);
  EXPECT_EQ(state.utxos.at({unlock_id, 1}).amount.value, 2 * kCoin);
  EXPECT_EQ(state.utxos.at({unlock_id, 2}).amount.value, 3 * kCoin);
  EXPECT_EQ(state.utxos.at({unlock_id, 2}).lock_data, locked_reward());
  EXPECT_EQ(state.reward_unlock_deductions.at(unlock_id), 4 * kCoin);
  // Step request: 300 coins pending (the 4 were taken by the unlock before it).
  EXPECT_EQ(state.pending_step_unlock_of(f.miner.address), 300 * kCoin);
  // Report: three posts of 500 points each.
  EXPECT_EQ(state.activity_report_credited.at(report.hash()), 3u);
  // Activity unlock: 2 coins cost 2 points of the 10 + 1,500.
  EXPECT_EQ(state.activity_ledger.points_of(f.miner.address), 10u + 1'500u - 2u);
  for (const auto& tx : {unlock, step, report, activity_unlock})
    EXPECT_TRUE(state.seen_txs.contains(tx.hash()));

  // A commit refuses them once remembered, silently.
  const DroppedSet again_positions = {0, 1, 2};
  DroppedSet dropped;
  const auto lines = logged([&] {
    // These three have no output whose spending could stop a repeat, so their remembered hashes
    // do. The new block is at another height, which makes no difference, and the pending amount
    // stays at 300.
    auto again = state.apply_block(block_at(1'441, {step, report, activity_unlock}));
    ASSERT_TRUE(again);
    dropped = again->dropped;
  });
  EXPECT_EQ(dropped, again_positions);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(state.pending_step_unlock_of(f.miner.address), 300 * kCoin);
}

TEST(BlockCommitAndReplay, InvalidSystemTransactionsAreDroppedWithTheirLines) {
  SystemFixture f;
  struct Case {
    const char* name;
    std::function<core::Transaction(const ChainState&)> make;
    std::string commit_line, replay_line;
  };
  const std::vector<Case> cases = {
      {"dividend over the vault", [&](const ChainState& s) { return f.dividend(s, 101); },
       "Block 1440: dropping invalid dividend (not a vault-owned epoch-boundary payout)",
       "Replay height 1440: skipping invalid dividend (not a vault-owned epoch-boundary payout)"},
      {"reward unlock of another's rewards",
       [&](const ChainState&) {
         // The payload is built correctly and then points to Bob, while the rewards it names
         // belong to the miner.
         core::Transaction tx = f.reward_unlock();
         tx.tx_type.get_if<TransactionType::RewardUnlock>()->payload->address = kBob.address;
         return tx;
       },
       "Block 1440: dropping invalid reward-unlock (not beneficiary's LOCK_MARKER)",
       "Replay height 1440: skipping invalid reward-unlock (not beneficiary's LOCK_MARKER)"},
      {"step voucher with changed steps",
       [&](const ChainState&) {
         // The voucher was made for the original step count, so changing the count afterwards
         // breaks the proof.
         core::Transaction tx = f.step_request();
         tx.tx_type.get_if<TransactionType::StepUnlockRequest>()->payload->steps = 301;
         return tx;
       },
       "Block 1440: dropping invalid step-unlock request (bad voucher)",
       "Replay height 1440: skipping invalid step-unlock request (bad voucher)"},
      // A sound proof by a key that is no validator's: anyone could credit anyone otherwise.
      {"step voucher by a key no validator holds",
       [&](const ChainState&) { return f.step_request_by(f.miner); },
       "Block 1440: dropping invalid step-unlock request (bad voucher)",
       "Replay height 1440: skipping invalid step-unlock request (bad voucher)"},
      {"report without points",
       [&](const ChainState&) {
         core::Transaction tx = f.report();
         tx.tx_type.get_if<TransactionType::ActivityReport>()->payload->ap = 0;
         return tx;
       },
       "Block 1440: dropping invalid activity-report (bad attestation)",
       "Replay height 1440: skipping invalid activity-report (bad attestation)"},
      {"unlock beyond the points",
       [&](const ChainState&) {
         // One coin costs one point and the prepared state has 10 points, so 11 coins are just
         // past what it can pay for.
         core::Transaction tx = f.activity_unlock();
         tx.tx_type.get_if<TransactionType::ActivityUnlock>()->payload->amount = 11 * kCoin;
         return tx;
       },
       "Block 1440: dropping invalid activity-unlock (insufficient AP)",
       "Replay height 1440: skipping invalid activity-unlock (insufficient AP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool replay : {false, true}) {
      ChainState state;
      f.prepare(state);
      // Made after `prepare`, since the dividend is built from the state's contents.
      const core::Transaction tx = c.make(state);
      const StateView before = view_of(state);
      DroppedSet dropped;
      const auto lines = logged([&] {
        const core::Block block = block_at(1'440, {tx});
        if (replay) {
          dropped = state.replay_block(block);
        } else {
          dropped = state.apply_block(block)->dropped;
        }
      });
      EXPECT_EQ(dropped, (DroppedSet{0}));
      EXPECT_EQ(lines,
                (std::vector<LogLine>{warning(kState, replay ? c.replay_line : c.commit_line)}));
      // The fields are compared one by one because the height moves even when the block's one
      // transaction is dropped, so the whole views would differ.
      EXPECT_EQ(view_of(state).utxos, before.utxos);
      EXPECT_EQ(view_of(state).pending_step_unlocks, before.pending_step_unlocks);
      EXPECT_EQ(view_of(state).seen_txs, before.seen_txs);
    }
  }
}

// Applies the block by commit to one state and by replay to another, both made by `prepare`.
std::pair<StateView, StateView> commit_and_replay(const std::function<void(ChainState&)>& prepare,
                                                  const core::Block& block) {
  ChainState committed, replayed;
  prepare(committed);
  prepare(replayed);
  auto outcome = committed.apply_block(block);
  // The function returns a value, and ASSERT_TRUE works in void functions alone. So this check
  // carries on after a failure, and the next line guards the access to the outcome.
  EXPECT_TRUE(outcome);
  const DroppedSet dropped = replayed.replay_block(block);
  if (outcome) {
    EXPECT_EQ(outcome->dropped, dropped);
  }
  return {view_of(committed), view_of(replayed)};
}

TEST(BlockCommitAndReplay, AgreeOnOrdinaryBlocks) {
  SystemFixture f;
  auto prepare = [&](ChainState& s) {
    f.prepare(s);
    place_output(s, 0x60, 0, kAlice.address, 1'000);
    place_output(s, 0x60, 1, kAlice.address, 50, core::make_gov_lock(5'000));
  };
  // Exists so that the dividend can be built from a prepared state. The two states compared later
  // are prepared the same way, so the dividend fits them too.
  ChainState probe;
  prepare(probe);
  const core::Transaction spend =
      signed_transfer(kAlice, {{filled_hash(0x60), 0}}, {pay(kBob.address, 600)});
  // Spends the output that `spend` creates in the same block, so the two must stay in this order:
  // 600 reach Bob, and 100 of them go back to Alice.
  const core::Transaction change =
      signed_transfer(kBob, {{spend.hash(), 0}}, {pay(kAlice.address, 100)}, 1);
  // The lock was made with 5,000 and the block is at 1,440, so both paths have to drop this at the
  // same position.
  const core::Transaction frozen =
      signed_transfer(kAlice, {{filled_hash(0x60), 1}}, {pay(kBob.address, 50)}, 2);
  const core::Transaction vote =
      signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 1)}, kAlice, {}, {}, 3);
  core::Block proofs = block_at(1'440, {canonical_coinbase(1'440), f.dividend(probe, 100)});
  proofs.zelvance_proofs = {proof_of(1)};
  const std::vector<std::pair<const char*, core::Block>> blocks = {
      {"empty", block_at(1'440, {})},
      {"coinbase and dividend with proofs", proofs},
      {"transfers with a drop",
       block_at(1'440, {canonical_coinbase(1'440), spend, change, frozen})},
      {"a vote", block_at(1'440, {vote})},
  };
  for (const auto& [name, block] : blocks) {
    SCOPED_TRACE(name);
    auto [committed, replayed] = commit_and_replay(prepare, block);
    EXPECT_EQ(committed, replayed);
  }
}

TEST(BlockCommitAndReplay, AgreeOnTheAppMinerKindsWithOutputsAndRepeats) {
  SystemFixture f;
  auto prepare = [&](ChainState& s) { f.prepare(s); };
  ChainState probe;
  prepare(probe);  // fixes the outputs the reward unlock names
  // An output no commit creates: a replay that added it would pay two million coins.
  const core::TxOutput extra = pay(f.miner.address, 2'000'000 * kCoin);
  const std::vector<core::Transaction> txs = {f.reward_unlock({extra}), f.step_request({extra}),
                                              f.report({extra}), f.activity_unlock({extra})};
  const core::Block block = block_at(1'440, txs);
  auto [committed, replayed] = commit_and_replay(prepare, block);
  ChainState check;
  prepare(check);
  // Equal views would also come from both paths dropping everything, so this first makes sure that
  // the commit applied all four.
  EXPECT_TRUE(check.apply_block(block)->dropped.empty());
  EXPECT_EQ(replayed, committed);
  // Output 0 is the unlock's own payout of 5 coins, not the extra output of two million that the
  // transaction declares.
  EXPECT_EQ(committed.utxos.at({txs[0].hash(), 0}).amount.value, 5 * kCoin);
  for (const auto& tx : txs) EXPECT_TRUE(replayed.seen_txs.contains(tx.hash()));

  // A repeat is refused by a replay as by the commit, in the same block or a later one.
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "commit");
    ChainState state;
    f.prepare(state);
    // The fixture builds the same transaction at both calls, so the copies at positions 1 and 3
    // have the hashes of those at 0 and 2. Refusing them means that a hash is remembered as soon
    // as its transaction applies, not at the end of the block.
    const core::Block twice =
        block_at(1'440, {f.step_request(), f.step_request(), f.report(), f.report()});
    const DroppedSet dropped =
        replay ? state.replay_block(twice) : state.apply_block(twice)->dropped;
    EXPECT_EQ(dropped, (DroppedSet{1, 3}));
    // The 4 coins pending from the start plus 300 from the one request that applied. A repeat that
    // got through would make it 604.
    EXPECT_EQ(state.pending_step_unlock_of(f.miner.address), 304 * kCoin);
    const DroppedSet later = replay
                                 ? state.replay_block(block_at(1'441, {f.step_request()}))
                                 : state.apply_block(block_at(1'441, {f.step_request()}))->dropped;
    EXPECT_EQ(later, (DroppedSet{0}));
    EXPECT_EQ(state.pending_step_unlock_of(f.miner.address), 304 * kCoin);
  }
}

}  // namespace
}  // namespace orvane::storage
