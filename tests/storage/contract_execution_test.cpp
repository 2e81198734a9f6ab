// Contract transactions run against the chain state: deployment, call and upgrade with their
// preconditions, the gas fee paid from the sender's outputs (half burned, the rest to the
// proposer) at the exact output keys, the kept events and the activity credits. Contracts are
// small text-format modules; gas figures are counted by hand from the schedule (base 1,000;
// 20 per code byte and 10 per input byte; one per executed instruction; emit_log 200 and 8 per
// byte; storage_write 10,000, 10 per byte and 100 more per byte it adds; transfer 2,000).

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/sha256.h"
#include "core/rules/lock_data.h"
#include "storage/contract_fixtures.h"
#include "storage/detail/chain_state_access.h"
#include "storage/detail/contract_changes.h"
#include "storage/detail/contract_execution.h"
#include "storage/detail/state_journal.h"
#include "vm/vm_fixture.h"

namespace orvane::storage::testing {
namespace {

using vm::testing::contract;
using vm::testing::data_at;

const core::Address kSender = account(0x5E);
const core::Address kProposer = account(0x9A);
const core::Address kPayee = account(0x77);
const core::Address kTarget = contract_at(0xC1);
// Height 51,845: a day has 17,280 blocks, so 51,845 / 17,280 gives day 3, the day under which the
// activity tests below expect their counts.
constexpr std::uint64_t kHeight = 3 * 17'280 + 5;  // day 3
constexpr std::uint64_t kGas = 1'000'000;

// "deploy" and "call" return 0 at once.
const core::Bytes kDeployable = contract(R"((memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (i32.const 0)))");

// "call" returns 0 at once: 1,000 + 1 gas with no input.
const core::Bytes kReturnsZero = contract(R"((memory (export "memory") 1)
  (func (export "call") (result i32) (i32.const 0)))");

OutPoint key(const core::Hash& tx, std::uint32_t index) { return {tx, index}; }

// The output is unspent and not shielded, and its hash and index repeat the map key, which the
// comparisons of whole maps rely on.
core::UtxoEntry entry(const core::Hash& tx, std::uint32_t index, core::u128 amount,
                      const core::Address& to, core::Bytes lock = {}) {
  return core::UtxoEntry{tx, index, core::Amount{amount}, to, std::move(lock), false, false};
}

// Gives the part of a deployment's gas that does not depend on what the constructor executes. For
// 100 bytes of code and 3 of input it is 1,000 + 2,000 + 30 = 3,030; the tests add the
// constructor's own cost to it.
core::u128 deploy_intrinsic(const core::Bytes& code, const core::Bytes& args) {
  return 1'000 + 20 * code.size() + 10 * args.size();
}

// A state at the parent height with one contract at kTarget (owned by the sender).
struct World {
  ChainState state;
  core::Block block = block_by(kHeight, kProposer);
  World(const core::Bytes& code = kReturnsZero) {
    // A block's transactions run while the state still stands at the parent height. Locks are
    // judged against this height, so one until kHeight still holds during the run and one until
    // kHeight - 1 does not.
    state.height = kHeight - 1;
    place_contract(state, kTarget, code, kSender);
  }
  // Returns the burned amount only; tests that need the outcome or the message call
  // execute_contract_transactions themselves.
  core::Amount run(const core::Transaction& tx) {
    return execute_contract_transactions(state, tx, block, kProposer).burned;
  }
};

// One row of the settlement table. The rows are written before the transaction exists, so the
// outputs in made carry an empty hash and receive the real one when the expected map is built.
struct SettlementCase {
  const char* name;
  std::vector<std::pair<core::u128, core::Bytes>> sender_outputs;  // under (0x10 + i, 0)
  bool first_output_shielded = false;
  core::u128 gas_price;
  core::u128 burned;  // the result
  std::vector<core::UtxoEntry>
      made;             // created under the call's hash; the sender's spendable outputs go
  std::string warning;  // empty: none
};

// The call uses 1,001 gas, so price 3 makes a fee of 3,003: 1,501 burned, 1,502 to the proposer,
// as the odd unit goes there, and 5,000 - 3,003 = 1,997 back. The fee is first limited to the
// sender's balance, then taken from the spendable outputs. The two differ: shielded outputs can be
// spent but are not in the balance, and locked ones are in the balance but cannot be spent.
TEST(ContractExecutionTest, GasSettlementPaysHalfToBurnAndTheRestToTheProposer) {
  const core::Bytes frozen_until_block =
      core::make_gov_lock(kHeight);  // free only from the block on
  const core::Bytes reward = text_bytes(core::ORVANE_LOCKED_REWARD);
  // In the shielded row the balance is just 1,000, so the fee drops from 3,003 to 1,000, yet both
  // outputs are consumed and 5,000 come back. In the vote lock row the balance of 6,000 covers
  // 3,003, but just 1,000 can be spent: the settlement fails with a warning and moves nothing.
  const std::vector<SettlementCase> cases = {
      {"one output covers the fee: change comes back",
       {{5'000, {}}},
       false,
       3,
       1'501,
       {entry({}, 61'440, 1'501, core::gas_burn_address()), entry({}, 61'441, 1'502, kProposer),
        entry({}, 61'442, 1'997, kSender)},
       ""},
      {"a balance short of the fee is charged whole",
       {{1'000, {}}},
       false,
       3,
       500,
       {entry({}, 61'440, 500, core::gas_burn_address()), entry({}, 61'441, 500, kProposer)},
       ""},
      {"a shielded output pays but does not count in the balance",
       {{5'000, {}}, {1'000, {}}},
       true,
       3,
       500,
       {entry({}, 61'440, 500, core::gas_burn_address()), entry({}, 61'441, 500, kProposer),
        entry({}, 61'442, 5'000, kSender)},
       ""},
      {"a lock that ends at the parent height no longer holds",
       {{4'000, core::make_stake_lock(kHeight - 1)}},
       false,
       1,
       500,
       {entry({}, 61'440, 500, core::gas_burn_address()), entry({}, 61'441, 501, kProposer),
        entry({}, 61'442, 2'999, kSender)},
       ""},
      {"locked rewards count for the fee but cannot pay it",
       {{10'000, reward}},
       false,
       2,
       0,
       {},
       "contract gas settlement failed: balance 0 < required 2002"},
      {"a vote lock counts for the fee but cannot pay it",
       {{1'000, {}}, {5'000, frozen_until_block}},
       false,
       3,
       0,
       {},
       "contract gas settlement failed: balance 1000 < required 3003"},
      {"gas price 0 moves nothing", {{5'000, {}}}, false, 0, 0, {}, ""},
  };
  for (const SettlementCase& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    for (std::size_t i = 0; i < c.sender_outputs.size(); ++i) {
      OutPoint at = give(world.state, kSender, c.sender_outputs[i].first,
                         static_cast<std::uint8_t>(0x10 + i), 0, c.sender_outputs[i].second);
      if (i == 0 && c.first_output_shielded) world.state.utxos.at(at).is_shielded = true;
    }
    const UtxoMap before = world.state.utxos;
    const core::Transaction tx = call_tx(kSender, kTarget, {}, kGas, c.gas_price);
    const core::Hash tx_hash = tx.hash();
    LogCapture logs;

    EXPECT_EQ(world.run(tx), core::Amount{c.burned});

    // Builds the expected map from the one before: when outputs are made, the spendable outputs
    // go, judged at the parent height, and the new ones come in under the transaction's hash. The
    // loop may erase without looking at the owner because only the sender has outputs in this
    // world.
    UtxoMap expected = before;
    if (!c.made.empty()) {
      for (auto it = expected.begin(); it != expected.end();) {
        bool spendable = !retain_spendable({it->second}, kHeight - 1).empty();
        it = spendable ? expected.erase(it) : std::next(it);
      }
      for (core::UtxoEntry made : c.made) {
        made.tx_hash = tx_hash;
        expected.insert_or_assign(key(tx_hash, made.output_index), made);
      }
    }
    EXPECT_EQ(world.state.utxos, expected);
    // The hash is set even in the rows that pay nothing; the counter has moved by one per output
    // made.
    EXPECT_EQ(world.state.current_contract_tx, tx_hash);
    EXPECT_EQ(world.state.contract_output_counter, c.made.size());
    if (c.burned > 0) {
      ASSERT_EQ(world.state.gas_burn_records.size(), 1u);
      EXPECT_EQ(world.state.gas_burn_records[0],
                (GasBurnRecord{tx_hash, core::Amount{c.burned}, kHeight}));
    } else {
      EXPECT_TRUE(world.state.gas_burn_records.empty())
          << "a burn that did not happen is not recorded";
    }
    std::vector<LogLine> expected_lines;
    if (!c.warning.empty()) expected_lines.push_back(warning(kStateLogTarget, c.warning));
    EXPECT_EQ(logs.lines(), expected_lines);
  }
}

// The contract's payment and the fee share one counter, so the settlement goes on where the run
// stopped: 61,440 and 61,441 for the transfer and its change, 61,442 to 61,444 for burn, proposer
// and the sender's change. A counter begun again for the settlement would reuse the key of the
// payee's output.
TEST(ContractExecutionTest, ContractTransfersAndTheSettlementNumberOnUnderTheTransaction) {
  // "call" transfers 25 from the contract to the payee, then returns `status`.
  auto transferring = [](int status) {
    // The payee's address lies at offset 0 and the amount, 25 as sixteen bytes with the lowest
    // first, at 64; transfer receives the two offsets.
    return contract(R"((memory (export "memory") 1))" + data_at(0, kPayee.bytes) +
                    data_at(64, core::Bytes{25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                    R"((func (export "call") (result i32)
                         (drop (call $transfer (i32.const 0) (i32.const 64)))
                         (i32.const )" +
                    std::to_string(status) + "))");
  };
  // Base 1,000, then two constants, the call and 2,000 for the transfer, and the final constant.
  // drop adds nothing to the count. The sum is even, so burn and proposer get 1,502 each.
  constexpr core::u128 kCallGas = 1'000 + (2 + 1 + 2'000) + 1;  // 3,004

  {
    SCOPED_TRACE("the run succeeds");
    World world(transferring(0));
    // The contract pays from outputs of its own address and the sender pays the gas, so both need
    // coins.
    give(world.state, kTarget, 100, 0x20);
    give(world.state, kSender, 10'000, 0x21);
    const core::Transaction tx = call_tx(kSender, kTarget, {}, kGas, 1);
    const core::Hash h = tx.hash();
    EXPECT_EQ(world.run(tx), core::Amount{kCallGas / 2});
    const UtxoMap expected = {
        {key(h, 61'440), entry(h, 61'440, 25, kPayee)},
        {key(h, 61'441), entry(h, 61'441, 75, kTarget)},
        {key(h, 61'442), entry(h, 61'442, 1'502, core::gas_burn_address())},
        {key(h, 61'443), entry(h, 61'443, 1'502, kProposer)},
        {key(h, 61'444), entry(h, 61'444, 10'000 - kCallGas, kSender)},
    };
    EXPECT_EQ(world.state.utxos, expected);
  }
  {
    SCOPED_TRACE(
        "the run fails: the journal sends the coins back as a new output, and gas is still paid");
    // Status 1 is a failure. Undoing does not bring back the output of 100 that was consumed: the
    // payee's 61,440 is removed and its 25 return to the contract as 61,442, beside the change of
    // 75 at 61,441. The counter is not turned back, so the settlement starts at 61,443.
    World world(transferring(1));
    give(world.state, kTarget, 100, 0x20);
    give(world.state, kSender, 10'000, 0x21);
    const core::Transaction tx = call_tx(kSender, kTarget, {}, kGas, 1);
    const core::Hash h = tx.hash();
    EXPECT_EQ(world.run(tx), core::Amount{kCallGas / 2});
    const UtxoMap expected = {
        {key(h, 61'441), entry(h, 61'441, 75, kTarget)},
        {key(h, 61'442), entry(h, 61'442, 25, kTarget)},
        {key(h, 61'443), entry(h, 61'443, 1'502, core::gas_burn_address())},
        {key(h, 61'444), entry(h, 61'444, 1'502, kProposer)},
        {key(h, 61'445), entry(h, 61'445, 10'000 - kCallGas, kSender)},
    };
    EXPECT_EQ(world.state.utxos, expected);
  }
}

// Follows one deployment through its effects: the stored meta, the constructor's storage write and
// event, and the fee. The constructor copies its input to offset 100 and emits it from there, so
// the event's data equals args.
TEST(ContractExecutionTest, DeploymentStoresTheContractAndRunsItsConstructor) {
  // The constructor stores "v" under "k" and emits its input as a log with topic "new".
  const core::Bytes code = contract(R"((memory (export "memory") 1) (data (i32.const 0) "kvnew")
    (func (export "deploy") (result i32)
      (drop (call $input_read (i32.const 100)))
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 2) (i32.const 3) (i32.const 100) (i32.const 3)))
      (i32.const 0))
    (func (export "call") (result i32) (i32.const 0)))");
  const core::Bytes args = {'a', 'r', 'g'};
  World world;  // one contract already there: the first deployment gets nonce 1
  give(world.state, kSender, 1'000'000'000, 0x30);
  const core::Transaction tx = deploy_tx(kSender, code, args, kGas, 1, 0, 77);
  const core::Hash h = tx.hash();

  const core::Amount burned = world.run(tx);

  const core::Address address = core::derive_contract_address(kSender, 1);
  // The address comes from the sender and the nonce alone, so the test can work it out without
  // asking the run.
  ASSERT_TRUE(world.state.contracts.contains(address));
  const core::ContractMeta& meta = world.state.contracts.at(address);
  EXPECT_EQ(meta.code_hash, core::sha256(code));
  EXPECT_EQ(meta.code, code);
  EXPECT_EQ(meta.abi, (core::Bytes{'a', 'b', 'i'}));
  EXPECT_EQ(meta.owner, kSender);
  EXPECT_EQ(meta.created_height, kHeight);
  EXPECT_EQ(meta.deposit, core::Amount{77});
  EXPECT_EQ(meta.nonce, 1u);
  EXPECT_EQ(meta.storage_root, core::Hash{});
  EXPECT_TRUE(world.state.contracts_dirty);
  EXPECT_EQ(world.state.contract_storage.at({address, core::Bytes{'k'}}), core::Bytes{'v'});

  ASSERT_EQ(world.state.contract_logs.size(), 1u);
  EXPECT_EQ(world.state.contract_logs[0],
            (core::ContractLog{address, {core::Bytes{'n', 'e', 'w'}}, args, kHeight}));

  // input_read of 3 bytes: 1 const + 1 call + 20 + 3; storage_write of a new key and value of 1 byte each:
  // 4 + 1 + 10,000 + 2 x (10 + 100); emit_log of 3 + 3 bytes: 4 + 1 + 200 + 6 x 8; the final const.
  const core::u128 gas =
      deploy_intrinsic(code, args) + (2 + 20 + 3) + (5 + 10'000 + 2 * 110) + (5 + 200 + 6 * 8) + 1;
  // At price 1 the fee equals the gas, so the burned half, the rest and the sender's change
  // together give back the 1,000,000,000 put in.
  EXPECT_EQ(burned, core::Amount{gas / 2});
  EXPECT_EQ(world.state.utxos.at(key(h, 61'440)),
            entry(h, 61'440, gas / 2, core::gas_burn_address()));
  EXPECT_EQ(world.state.utxos.at(key(h, 61'441)), entry(h, 61'441, gas - gas / 2, kProposer));
  EXPECT_EQ(world.state.utxos.at(key(h, 61'442)), entry(h, 61'442, 1'000'000'000 - gas, kSender));
}

// A trap undoes the contract entry and its storage, but not the fee or the event: the log stays
// under the address the contract would have had. The dirty flag is set as well, although the
// contract and its storage end up as they were.
TEST(ContractExecutionTest, AConstructorThatTrapsLeavesNoContractButPaysAndKeepsItsEvents) {
  const core::Bytes trapping = contract(R"((memory (export "memory") 1) (data (i32.const 0) "boom")
    (func (export "deploy") (result i32)
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 0) (i32.const 4) (i32.const 0) (i32.const 4)))
      (unreachable))
    (func (export "call") (result i32) (i32.const 0)))");
  World world;
  give(world.state, kSender, 1'000'000'000, 0x30);
  const core::Transaction failing = deploy_tx(kSender, trapping, {}, kGas, 2, 1);

  const core::Amount burned = world.run(failing);

  EXPECT_EQ(world.state.contracts.size(), 1u) << "only the contract placed before";
  EXPECT_FALSE(world.state.contracts.contains(core::derive_contract_address(kSender, 1)));
  EXPECT_TRUE(world.state.contracts_dirty);
  EXPECT_TRUE(world.state.contract_storage.empty()) << "the journal undid the write";
  const core::Address would_be = core::derive_contract_address(kSender, 1);
  ASSERT_EQ(world.state.contract_logs.size(), 1u);
  EXPECT_EQ(
      world.state.contract_logs[0],
      (core::ContractLog{
          would_be, {core::Bytes{'b', 'o', 'o', 'm'}}, core::Bytes{'b', 'o', 'o', 'm'}, kHeight}));
  // storage_write of a new 1-byte key and value: 5 + 10,000 + 2 x (10 + 100); emit_log of 4 + 4
  // bytes: 5 + 200 + 8 x 8; unreachable is free.
  const core::u128 fee = 2 * (deploy_intrinsic(trapping, {}) + (10'005 + 2 * 110 + 205 + 8 * 8));
  // At price 2 the burned half of the fee is exactly the gas used.
  EXPECT_EQ(burned, core::Amount{fee / 2});
  ASSERT_EQ(world.state.gas_burn_records.size(), 1u);
  EXPECT_EQ(world.state.gas_burn_records[0].amount, core::Amount{fee / 2});

  // The failed deployment did not use up nonce 1.
  world.run(deploy_tx(kSender, kDeployable, {}, kGas, 0, 2));
  // Price 0 keeps the settlement out of this second deployment; its contract lands at the address
  // the failed one would have had.
  ASSERT_TRUE(world.state.contracts.contains(would_be));
  EXPECT_EQ(world.state.contracts.at(would_be).code, kDeployable);
}

// The nonce moves on with each deployment that succeeds, so the same sender and code still give
// two addresses. Three contracts remain in all, counting the one that World placed.
TEST(ContractExecutionTest, TwoDeploymentsBySameSenderGetSuccessiveNonces) {
  World world;
  world.run(deploy_tx(kSender, kDeployable, {}, kGas, 0, 1));
  world.run(deploy_tx(kSender, kDeployable, {}, kGas, 0, 2));
  ASSERT_EQ(world.state.contracts.size(), 3u);
  EXPECT_EQ(world.state.contracts.at(core::derive_contract_address(kSender, 1)).nonce, 1u);
  EXPECT_EQ(world.state.contracts.at(core::derive_contract_address(kSender, 2)).nonce, 2u);
  EXPECT_NE(core::derive_contract_address(kSender, 1), core::derive_contract_address(kSender, 2));
}

// An upgrade runs no code, so there is no gas used to measure and the whole limit is charged:
// 1,000 at price 2 is 2,000, half burned, half to the proposer, and 8,000 of 10,000 come back.
TEST(ContractExecutionTest, UpgradeReplacesTheCodeAndPaysTheWholeGasLimit) {
  World world;
  give(world.state, kSender, 10'000, 0x30);
  // Its call returns 5, which as a run's result would be a failing status; the upgrade goes
  // through because it does not call the new code.
  const core::Bytes new_code = contract(R"((memory (export "memory") 1)
    (func (export "call") (result i32) (i32.const 5)))");
  const core::Transaction tx =
      upgrade_tx(kSender, kTarget, new_code, core::Bytes{'n', 'e', 'w'}, 1'000, 2);
  const core::Hash h = tx.hash();
  const core::ContractMeta before = world.state.contracts.at(kTarget);

  EXPECT_EQ(world.run(tx), core::Amount{1'000});

  // Starting from the copy taken before shows that code, hash and abi are all that changes; owner,
  // deposit, nonce and creation height keep their values.
  core::ContractMeta expected = before;
  expected.code = new_code;
  expected.code_hash = core::sha256(new_code);
  expected.abi = core::Bytes{'n', 'e', 'w'};
  EXPECT_EQ(world.state.contracts.at(kTarget), expected);
  EXPECT_TRUE(world.state.contracts_dirty);
  EXPECT_TRUE(world.state.contract_logs.empty());
  const UtxoMap utxos = {
      {key(h, 61'440), entry(h, 61'440, 1'000, core::gas_burn_address())},
      {key(h, 61'441), entry(h, 61'441, 1'000, kProposer)},
      {key(h, 61'442), entry(h, 61'442, 8'000, kSender)},
  };
  EXPECT_EQ(world.state.utxos, utxos);

  // Without an abi the stored one stays.
  world.run(upgrade_tx(kSender, kTarget, kReturnsZero, std::nullopt, 1'000, 0));
  EXPECT_EQ(world.state.contracts.at(kTarget).abi, (core::Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(world.state.contracts.at(kTarget).code, kReturnsZero);
}

// Contract runs share one VM and its module cache across transactions and chain states: a call
// after an upgrade runs the new code, and another state with the old code at the same address
// runs the old code again.
TEST(ContractExecutionTest, CallsRunTheCodeTheStateHoldsNow) {
  // The module passes a fixed length of 3 to emit_log, so the topic must be three bytes long.
  auto logging = [](std::string_view topic) {
    return contract(std::string(R"((memory (export "memory") 1) (data (i32.const 0) ")") +
                    std::string(topic) + R"(")
      (func (export "call") (result i32)
        (drop (call $emit_log (i32.const 0) (i32.const 3) (i32.const 0) (i32.const 0)))
        (i32.const 0)))");
  };
  // Gives an empty value when there is no log, so a call that emitted nothing fails the comparison
  // instead of reading from an empty list.
  auto topic_of_last_log = [](const World& world) {
    return world.state.contract_logs.empty() ? core::Bytes{}
                                             : world.state.contract_logs.back().topics.at(0);
  };
  World world(logging("old"));
  world.run(call_tx(kSender, kTarget, {}, 100'000, 0));
  EXPECT_EQ(topic_of_last_log(world), text_bytes("old"));
  world.run(upgrade_tx(kSender, kTarget, logging("new"), std::nullopt, 1'000, 0));
  world.run(call_tx(kSender, kTarget, {}, 100'000, 0, 2));
  EXPECT_EQ(topic_of_last_log(world), text_bytes("new"));
  // A second state with the old code at the same address, after the VM has run the new one: a
  // module cache looked up by address alone would answer "new" here.
  World other(logging("old"));
  other.run(call_tx(kSender, kTarget, {}, 100'000, 0));
  EXPECT_EQ(topic_of_last_log(other), text_bytes("old"));
}

// A call that overwrites keys 0..3 (each holding 4 KiB) and writes new keys 4..7, 4 KiB of zeros
// each, then ends as the case says. What the run undid must leave nothing behind in the commit's
// journal or in the priors the block keeps for its undo (1,200 blocks long): no entry, and so no
// copy of an old value. What it kept is there as before.
TEST(ContractExecutionTest, AnUndoneWriterLeavesNoCopiesInTheJournalOrTheBlockPriors) {
  struct Case {
    const char* name;
    std::string tail;  // after the writes; gives the status
    std::size_t saved;
  };
  // saved is the number of storage entries kept for undo: 8 when the run stands, four for the
  // overwritten keys and four for the new ones, else 0. The fourth case succeeds but restores by
  // hand: it writes the old bytes from offset 8,192 over keys 0 to 3 and deletes 4 to 7, and
  // entries whose value is back where it started have to go as well.
  const Case cases[] = {
      {"runs out of gas", "(loop $forever (br $forever)) (i32.const 0)", 0},
      {"returns a failing status", "(i32.const 1)", 0},
      {"traps", "(unreachable)", 0},
      {"puts every value back", R"((local.set $i (i32.const 0))
          (loop $back
            (i32.store8 (i32.const 0) (local.get $i))
            (if (i32.lt_u (local.get $i) (i32.const 4))
              (then (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 8192) (i32.const 4096))))
              (else (drop (call $storage_delete (i32.const 0) (i32.const 1)))))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $back (i32.lt_u (local.get $i) (i32.const 8))))
          (i32.const 0))",
       0},
      {"succeeds", "(i32.const 0)", 8},
  };
  // The module holds the same bytes at offset 8,192, clear of the zeros at 1,024 to 5,119 that the
  // first loop writes.
  const core::Bytes old_value(4'096, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(contract(R"((memory (export "memory") 1))" + data_at(8'192, old_value) + R"(
      (func (export "call") (result i32) (local $i i32)
        (loop $l
          (i32.store8 (i32.const 0) (local.get $i))
          (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1024) (i32.const 4096)))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br_if $l (i32.lt_u (local.get $i) (i32.const 8))))
        )" + c.tail + ")"));
    for (std::uint8_t k = 0; k < 4; ++k)
      world.state.contract_storage[{kTarget, core::Bytes{k}}] = old_value;
    const ContractStorageMap before = world.state.contract_storage;
    BlockPriors priors;
    // The order counts: the priors must be attached and begun and the journal open before the run,
    // since they record just what changes while they are in place.
    world.state.recording_priors = &priors;
    detail::begin_contract_priors(world.state);
    detail::StateJournal journal(world.state);
    // The eight writes need about 2,050,000 gas: each costs 10,000 + 10 x 4,097 = 50,970, and the
    // four that add a key cost 100 x 4,097 = 409,700 more. A limit of kGas would cut every case
    // short in the writes.
    world.run(call_tx(kSender, kTarget, {}, 5'000'000, 0));
    EXPECT_EQ(journal.activity().contract_storage.saved().size(), c.saved);
    ASSERT_TRUE(priors.contract.has_value());
    EXPECT_EQ(priors.contract->storage.size(), c.saved);
    if (c.saved == 0) {
      EXPECT_EQ(world.state.contract_storage, before);
    } else {
      EXPECT_NE(world.state.contract_storage, before);
      // For undo, an overwritten key keeps its old value, while a key that did not exist is kept
      // as an empty optional, which tells that undoing means removing it.
      EXPECT_EQ(priors.contract->storage.at({kTarget, core::Bytes{0}}), old_value);
      EXPECT_EQ(priors.contract->storage.at({kTarget, core::Bytes{7}}), std::nullopt);
    }
    // priors is destroyed before world, so the pointer is cleared while its target still exists.
    world.state.recording_priors = nullptr;
  }
}

// An upgrade with limit 1 at price 1 costs 1, and half of it rounds down to 0. No burn output of
// zero is made, so the proposer's output takes index 61,440 and the change 61,441.
TEST(ContractExecutionTest, AFeeOfOneBaseUnitBurnsNothingAndPaysTheProposer) {
  World world;
  give(world.state, kSender, 10, 0x30);
  const core::Transaction tx = upgrade_tx(kSender, kTarget, kReturnsZero, std::nullopt, 1, 1);
  const core::Hash h = tx.hash();
  EXPECT_EQ(world.run(tx), core::Amount{0});
  EXPECT_TRUE(world.state.gas_burn_records.empty());
  const UtxoMap utxos = {
      {key(h, 61'440), entry(h, 61'440, 1, kProposer)},
      {key(h, 61'441), entry(h, 61'441, 9, kSender)},
  };
  EXPECT_EQ(world.state.utxos, utxos);
}

// The outputs stay because the contract is exempt, not for lack of coins: the call takes 1,000 +
// 229 + 1 = 1,230 gas, and at price 5 its 6,150 would fit in the sender's 10,000.
TEST(ContractExecutionTest, TheSystemContractPaysNoFeeButKeepsItsEvents) {
  World world;
  place_contract(world.state, core::system_contract_address(),
                 contract(R"((memory (export "memory") 1)
    (data (i32.const 0) "sys")
    (func (export "call") (result i32)
      (drop (call $emit_log (i32.const 0) (i32.const 3) (i32.const 0) (i32.const 0)))
      (i32.const 0)))"),
                 kSender);
  give(world.state, kSender, 10'000, 0x30);
  const UtxoMap before = world.state.utxos;

  EXPECT_EQ(world.run(call_tx(kSender, core::system_contract_address(), {}, kGas, 5)),
            core::Amount{0});
  EXPECT_EQ(world.state.utxos, before);
  EXPECT_TRUE(world.state.gas_burn_records.empty());
  ASSERT_EQ(world.state.contract_logs.size(), 1u);
  EXPECT_EQ(world.state.contract_logs[0],
            (core::ContractLog{
                core::system_contract_address(), {core::Bytes{'s', 'y', 's'}}, {}, kHeight}));
}

// None of these gets as far as a run, so unlike a run that fails they cost no gas and leave the
// dirty flag alone. Code is checked before it is stored: the upgrade to invalid code keeps the old
// contract.
TEST(ContractExecutionTest, TransactionsThatCannotRunChangeNothingAndCostNothing) {
  struct Case {
    const char* name;
    core::Transaction tx;
    RunOutcome outcome;
  };
  const core::Bytes not_wasm = {'n', 'o', 't', ' ', 'w', 'a', 's', 'm'};
  const std::vector<Case> cases = {
      {"deployment without sender", deploy_tx(std::nullopt, kReturnsZero, {}, kGas, 1),
       RunOutcome::no_sender},
      {"deployment of invalid code", deploy_tx(kSender, not_wasm, {}, kGas, 1),
       RunOutcome::invalid_module},
      {"call without sender", call_tx(std::nullopt, kTarget, {}, kGas, 1), RunOutcome::no_sender},
      {"call of an address without contract", call_tx(kSender, contract_at(0xC9), {}, kGas, 1),
       RunOutcome::no_contract},
      {"upgrade without sender",
       upgrade_tx(std::nullopt, kTarget, kReturnsZero, std::nullopt, kGas, 1),
       RunOutcome::no_sender},
      {"upgrade by someone other than the owner",
       upgrade_tx(kPayee, kTarget, kReturnsZero, std::nullopt, kGas, 1), RunOutcome::not_owner},
      {"upgrade of an address without contract",
       upgrade_tx(kSender, contract_at(0xC9), kReturnsZero, std::nullopt, kGas, 1),
       RunOutcome::no_contract},
      {"upgrade to invalid code", upgrade_tx(kSender, kTarget, not_wasm, std::nullopt, kGas, 1),
       RunOutcome::invalid_module},
      {"a transfer", sample_transfer(3), RunOutcome::not_applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // Both accounts that send here have coins, so an unchanged map means that no fee was asked,
    // not that none could be paid.
    give(world.state, kSender, 10'000, 0x30);
    give(world.state, kPayee, 10'000, 0x31);
    const UtxoMap utxos = world.state.utxos;
    const ContractMap contracts = world.state.contracts;
    const ContractTxResult result =
        execute_contract_transactions(world.state, c.tx, world.block, kProposer);
    EXPECT_EQ(result.burned, core::Amount{0});
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(world.state.utxos, utxos);
    EXPECT_EQ(world.state.contracts, contracts);
    EXPECT_FALSE(world.state.contracts_dirty);
    EXPECT_TRUE(world.state.contract_logs.empty());
    EXPECT_TRUE(world.state.gas_burn_records.empty());
  }
}

// A missing export counts as a run and is charged, whereas invalid code in the test above is
// refused free of charge.
TEST(ContractExecutionTest, EachRunSaysWhatBecameOfIt) {
  // Used in three ways: its call traps when called, its deploy returns 0, and as upgrade code it
  // is accepted because nothing of it runs.
  const core::Bytes traps = contract(R"((memory (export "memory") 1)
    (func (export "deploy") (result i32) (i32.const 0))
    (func (export "call") (result i32) (unreachable)))");
  const core::Bytes loops = contract(R"((memory (export "memory") 1)
    (func (export "call") (result i32) (loop $again (br $again)) (i32.const 0)))");
  const core::Bytes status_three = contract(R"((memory (export "memory") 1)
    (func (export "call") (result i32) (i32.const 3)))");
  const core::Bytes reverts = contract(R"((memory (export "memory") 1) (data (i32.const 0) "no way")
    (func (export "call") (result i32) (call $revert (i32.const 0) (i32.const 6)) (i32.const 0)))");
  const core::Bytes deploy_only = contract(R"((memory (export "memory") 1)
    (func (export "deploy") (result i32) (i32.const 0)))");
  struct Case {
    const char* name;
    core::Bytes code;  // the code at kTarget
    core::Transaction tx;
    RunOutcome outcome;
    std::string message;  // empty: none; else the run's message holds it
  };
  const std::vector<Case> cases = {
      {"a call that returns 0", kReturnsZero, call_tx(kSender, kTarget, {}, kGas, 1),
       RunOutcome::succeeded, ""},
      {"a call that traps", traps, call_tx(kSender, kTarget, {}, kGas, 1), RunOutcome::fault,
       "unreachable"},
      {"a call that never ends", loops, call_tx(kSender, kTarget, {}, 5'000, 1),
       RunOutcome::out_of_gas, "out of gas: fuel exhausted"},
      {"a call that returns 3", status_three, call_tx(kSender, kTarget, {}, kGas, 1),
       RunOutcome::reverted, "contract returned status 3"},
      {"a call that reverts", reverts, call_tx(kSender, kTarget, {}, kGas, 1), RunOutcome::reverted,
       "contract revert: no way"},
      {"a module without a call export", deploy_only, call_tx(kSender, kTarget, {}, kGas, 1),
       RunOutcome::missing_export,
       "contract exports no `call` with signature () -> i32 or () -> ()"},
      {"a deployment without a deploy export", kReturnsZero,
       deploy_tx(kSender, kReturnsZero, {}, kGas, 1), RunOutcome::missing_export,
       "contract exports no `deploy` with signature () -> i32 or () -> ()"},
      {"a deployment whose deploy returns 0", kReturnsZero, deploy_tx(kSender, traps, {}, kGas, 1),
       RunOutcome::succeeded, ""},
      {"an upgrade by the owner", kReturnsZero,
       upgrade_tx(kSender, kTarget, traps, std::nullopt, kGas, 1), RunOutcome::succeeded, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.code);
    give(world.state, kSender, 10'000'000, 0x30);
    const ContractTxResult result =
        execute_contract_transactions(world.state, c.tx, world.block, kProposer);
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.message.empty()) {
      EXPECT_EQ(result.message, "");
    } else {
      // The text is searched for and not compared whole, so a message may carry more around it.
      EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    }
    // Every run that ran pays for its gas; none of these is free.
    EXPECT_GT(result.burned, core::Amount{0});
  }
}

TEST(ContractExecutionTest, LogsAndBurnRecordsKeepOnlyTheNewest) {
  const core::Bytes two_logs = contract(R"((memory (export "memory") 1) (data (i32.const 0) "ab")
    (func (export "call") (result i32)
      (drop (call $emit_log (i32.const 0) (i32.const 1) (i32.const 0) (i32.const 0)))
      (drop (call $emit_log (i32.const 1) (i32.const 1) (i32.const 0) (i32.const 0)))
      (i32.const 0)))");
  World world(two_logs);
  give(world.state, kSender, 1'000'000, 0x30);
  // One short of the bound, so the run's two logs make kMaxContractLogs + 1 and exactly one, the
  // log with height 0, has to go.
  for (std::uint64_t i = 0; i < kMaxContractLogs - 1; ++i) {
    world.state.contract_logs.push_back(core::ContractLog{kPayee, {}, {}, i});
  }
  for (std::uint8_t i = 0; i < 100; ++i) {
    // Fills the records to the bound with j from 0 in each group, so the one new burn pushes out
    // the record with amount 0 and the front becomes the one with amount 1.
    for (std::uint32_t j = 0; j < kMaxGasBurnRecords / 100; ++j) {
      world.state.gas_burn_records.push_back(GasBurnRecord{filled_hash(i), core::Amount{j}, j});
    }
  }
  const core::Transaction tx = call_tx(kSender, kTarget, {}, kGas, 2);

  world.run(tx);

  ASSERT_EQ(world.state.contract_logs.size(), kMaxContractLogs);
  EXPECT_EQ(world.state.contract_logs.front().block_height, 1u) << "the oldest log went";
  EXPECT_EQ(world.state.contract_logs[kMaxContractLogs - 2],
            (core::ContractLog{kTarget, {{'a'}}, {}, kHeight}));
  EXPECT_EQ(world.state.contract_logs.back(), (core::ContractLog{kTarget, {{'b'}}, {}, kHeight}));
  ASSERT_EQ(world.state.gas_burn_records.size(), kMaxGasBurnRecords);
  EXPECT_EQ(world.state.gas_burn_records.front(),
            (GasBurnRecord{filled_hash(0), core::Amount{1}, 1}));
  const core::u128 gas = 1'000 + 2 * (5 + 200 + 8) + 1;  // two logs of a 1-byte topic
  // 1,427 gas at price 2 is a fee of 2,854, and its burned half is again 1,427.
  EXPECT_EQ(world.state.gas_burn_records.back(),
            (GasBurnRecord{tx.hash(), core::Amount{gas}, kHeight}));
}

// "call" emits one event with the given topic and data bytes.
core::Bytes emitting(const core::Bytes& topic, const core::Bytes& data) {
  // The topic lies at 0 and the data at 100, so a topic of more than 100 bytes would run into the
  // data.
  return contract(
      R"((memory (export "memory") 1))" + data_at(0, topic) + data_at(100, data) +
      "(func (export \"call\") (result i32) (drop (call $emit_log (i32.const 0) (i32.const " +
      std::to_string(topic.size()) + ") (i32.const 100) (i32.const " + std::to_string(data.size()) +
      "))) (i32.const 0))");
}

TEST(ContractExecutionTest, EventsOfTheActivityContractCreditTheSender) {
  const core::Bytes topic = text_bytes("orvane-ap");
  // The key joins account, day and kind: day 3 comes from kHeight, kind 4 from the first data byte
  // of the event; the 0xFF after it plays no part.
  const core::ActivityActionKey transfer_out{kSender, 3, 4};
  {
    SCOPED_TRACE("the activity contract");
    World world(emitting(topic, {4, 0xFF}));
    world.state.activity_contract = kTarget;
    world.run(call_tx(kSender, kTarget, {}, kGas, 0));
    EXPECT_EQ(world.state.activity_action_counts.at(transfer_out), 1u);
    EXPECT_EQ(world.state.activity_ledger.points_of(kSender), 200u);
    EXPECT_TRUE(world.state.activity_report_credited.empty());
  }
  {
    SCOPED_TRACE("another contract with the same event");
    World world(emitting(topic, {4}));
    world.state.activity_contract = contract_at(0xAC);
    world.run(call_tx(kSender, kTarget, {}, kGas, 0));
    EXPECT_TRUE(world.state.activity_action_counts.empty());
    // The event is kept as a log all the same; just the credit depends on the emitting address.
    EXPECT_EQ(world.state.contract_logs.size(), 1u);
  }
  {
    SCOPED_TRACE("no activity contract installed");
    World world(emitting(topic, {4}));
    world.run(call_tx(kSender, kTarget, {}, kGas, 0));
    EXPECT_TRUE(world.state.activity_action_counts.empty());
  }
}

// An event counts when the activity contract emitted it, its topic is these nine bytes with none
// missing or added, and its first data byte is an accepted kind; 9 still counts and 10 does not. A
// refused event leaves no ledger entry, not one with 0 points.
TEST(ContractExecutionTest, OnlyWellFormedActivityEventsCount) {
  const core::Address activity = contract_at(0xAC);
  struct Case {
    const char* name;
    core::ContractLog log;
    bool counted;
  };
  const core::Bytes topic = text_bytes("orvane-ap");
  const std::vector<Case> cases = {
      {"kind 1", {activity, {topic}, {1}, 0}, true},
      {"kind 9 with more data", {activity, {topic}, {9, 1, 2}, 0}, true},
      {"kind 10", {activity, {topic}, {10}, 0}, false},
      {"empty data", {activity, {topic}, {}, 0}, false},
      {"no topic", {activity, {}, {1}, 0}, false},
      {"8-byte topic", {activity, {text_bytes("orvane-a")}, {1}, 0}, false},
      {"10-byte topic", {activity, {text_bytes("orvane-apx")}, {1}, 0}, false},
      {"emitted by another contract", {kTarget, {topic}, {1}, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    state.activity_contract = activity;
    credit_activity_events(state, kSender, {c.log}, 3);
    EXPECT_EQ(state.activity_action_counts.size(), c.counted ? 1u : 0u);
    EXPECT_EQ(state.activity_ledger.entries().contains(kSender), c.counted);
  }
}

// Counts go on past the cap while points stop: two check-ins earn 500 once, and three stakes earn
// 1,000 twice, together 2,500. The day is part of the key, so day 4 starts from zero and adds 500
// for 3,000.
TEST(ContractExecutionTest, ActivityEventsPastTheDailyCapCountButEarnNothing) {
  const core::Address activity = contract_at(0xAC);
  ChainState state;
  state.activity_contract = activity;
  const core::ContractLog check_in{
      activity, {text_bytes("orvane-ap")}, {1}, 0};  // CheckIn: cap 1, 500 points
  const core::ContractLog stake{
      activity, {text_bytes("orvane-ap")}, {9}, 0};  // Stake: cap 2, 1,000 points
  credit_activity_events(state, kSender, {check_in, check_in, stake, stake, stake}, 3);
  EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, 3, 1}), 2u);
  EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, 3, 9}), 3u);
  EXPECT_EQ(state.activity_ledger.points_of(kSender), 500u + 2 * 1'000u);

  // The next day counts afresh.
  credit_activity_events(state, kSender, {check_in}, 4);
  EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, 4, 1}), 1u);
  EXPECT_EQ(state.activity_ledger.points_of(kSender), 3'000u);
}

}  // namespace
}  // namespace orvane::storage::testing
