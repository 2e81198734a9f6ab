// Undoing blocks whose contracts ran: deployments (one whose constructor fails), calls that write
// and delete storage and move value, an upgrade, and the gas settlement of each. Undone from the
// tip one block at a time, with restarts in between (the priors then come from the store), the
// state in memory, the store's contract trees and the state a restart loads are each time the
// state the chain below left, whole map for whole map.
#include <gtest/gtest.h>

#include "chain_builder.h"
#include "core/records/contract.h"
#include "storage/contract_fixtures.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/chain_state_access.h"
#include "storage/detail/contract_execution.h"
#include "storage/persistence.h"
#include "storage/reorg_undo.h"
#include "storage/startup_load.h"
#include "kill_states.h"
#include "storage_fixtures.h"
#include "vm/vm_fixture.h"

namespace orvane::storage::testing {
namespace {

using vm::testing::contract;
using vm::testing::data_at;

const Signer& alice() { return chain_proposer(); }
const core::Address kPayee = account(0x77);
constexpr std::uint64_t kGas = 1'000'000;
constexpr std::uint64_t kTip = 5;

core::Address contract_of(std::uint64_t nonce) {
  return core::derive_contract_address(alice().address, nonce);
}

// Deploying stores "d" = "k" and "k" = "d" and logs; a call stores its input under `key`, deletes
// "d", pays 5 to the payee from the contract's own coins and logs its input.
core::Bytes counter_code(char key) {
  const core::Bytes five = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return contract(R"((memory (export "memory") 1))" +
                  data_at(0, core::Bytes{'k', 'd', 'e', 'v', static_cast<std::uint8_t>(key)}) +
                  data_at(16, kPayee.bytes) + data_at(128, five) + R"(
    (func (export "deploy") (result i32)
      (drop (call $storage_write (i32.const 1) (i32.const 1) (i32.const 0) (i32.const 1)))
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 2) (i32.const 2) (i32.const 0) (i32.const 2)))
      (i32.const 0))
    (func (export "call") (result i32)
      (drop (call $input_read (i32.const 200)))
      (drop (call $storage_write (i32.const 4) (i32.const 1) (i32.const 200) (call $input_len)))
      (drop (call $storage_delete (i32.const 1) (i32.const 1)))
      (drop (call $transfer (i32.const 16) (i32.const 128)))
      (drop (call $emit_log (i32.const 2) (i32.const 2) (i32.const 200) (call $input_len)))
      (i32.const 0)))");
}

// A constructor that stores and logs, then traps: no contract, but gas paid and the log kept.
core::Bytes trapping_code() {
  return contract(R"((memory (export "memory") 1) (data (i32.const 0) "boom")
    (func (export "deploy") (result i32)
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 0) (i32.const 4) (i32.const 0) (i32.const 4)))
      (unreachable))
    (func (export "call") (result i32) (i32.const 0)))");
}

core::Transaction signed_contract_tx(core::Transaction tx) {
  sign_as(tx, alice());
  return tx;
}

// Genesis pays Alice; every later block has the canonical coinbase paying her and contract
// transactions of hers, whose gas she pays from every coin she holds.
core::Block contract_chain_block(std::uint64_t h) {
  if (h == 0) return chain_block(0);
  core::Block block = block_at(h, {canonical_coinbase(h, 0, alice().address)});
  block.header.proposer = alice().address;
  block.header.parent_hash.bytes[0] = static_cast<std::uint8_t>(h);
  auto& txs = block.transactions;
  const core::Address counter = contract_of(0);
  switch (h) {
    case 1: {
      // 100 for the contract to pay from, then the deployment.
      const core::Transaction genesis = chain_block(0).transactions[0];
      const core::u128 coins = genesis.outputs[0].amount.value;
      txs.push_back(signed_transfer(alice(), {{genesis.hash(), 0}},
                                    {pay(counter, 100), pay(alice().address, coins - 107)}, 10));
      txs.push_back(
          signed_contract_tx(deploy_tx(alice().address, counter_code('k'), {}, kGas, 1, 11)));
      break;
    }
    case 2:
      txs.push_back(signed_contract_tx(call_tx(alice().address, counter, {'a', '1'}, kGas, 1, 20)));
      break;
    case 3:
      txs.push_back(
          signed_contract_tx(deploy_tx(alice().address, trapping_code(), {}, kGas, 1, 30)));
      txs.push_back(
          signed_contract_tx(call_tx(alice().address, counter, {'b', '2', '2'}, kGas, 1, 31)));
      break;
    case 4:
      txs.push_back(signed_contract_tx(
          upgrade_tx(alice().address, counter, counter_code('u'), core::Bytes{'n'}, kGas, 1)));
      break;
    case 5:
      txs.push_back(signed_contract_tx(call_tx(alice().address, counter, {'c'}, kGas, 1, 50)));
      txs.push_back(
          signed_contract_tx(deploy_tx(alice().address, counter_code('k'), {}, kGas, 1, 51)));
      break;
  }
  return block;
}

// The whole state a block's undo has to give back: every map, and the lists kept in memory.
struct Whole {
  StateView view;
  std::deque<core::ContractLog> logs;
  std::deque<GasBurnRecord> burns;
  friend bool operator==(const Whole&, const Whole&) = default;
};

Whole whole_of(const ChainState& s) {
  return Whole{view_of(s), s.contract_logs, s.gas_burn_records};
}

// The store's contract trees hold exactly the rows of the maps in memory.
void expect_trees_hold_the_maps(const ChainState& state) {
  std::map<core::Bytes, core::Bytes> contracts, rows;
  for (const auto& [address, meta] : state.contracts)
    contracts.emplace(contract_key(address), core::to_bytes(meta));
  for (const auto& [row, value] : state.contract_storage) {
    rows.emplace(core::encode_contract_storage_row(row.first, row.second), value);
  }
  EXPECT_EQ(read_tree(*state.storage, kContractsTree), contracts) << "the contracts tree";
  EXPECT_EQ(read_tree(*state.storage, kContractStorageTree), rows) << "the contract storage tree";
}

TEST(ContractUndo, UndoingContractBlocksGivesBackTheStateBelowInMemoryInTheStoreAndAfterARestart) {
  TempDir dir;
  auto state = std::make_unique<ChainState>();
  state->storage = open_or_die(dir.config());
  std::vector<Whole> below;  // the state after each height
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    SCOPED_TRACE(h);
    auto outcome = state->apply_block(contract_chain_block(h));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(outcome->dropped.empty());
    dropped.push_back(outcome->dropped);
    below.push_back(whole_of(*state));
    expect_trees_hold_the_maps(*state);
    if (h > 0) {
      EXPECT_TRUE(state->block_priors.at(h).contract) << "a contract block keeps contract priors";
    }
  }
  // What the runs did, so that the undo has something to take back.
  ASSERT_EQ(state->contracts.size(), 2u);
  EXPECT_EQ(state->contracts.at(contract_of(0)).code, counter_code('u'));
  EXPECT_EQ(state->contract_storage.at({contract_of(0), {'k'}}), (core::Bytes{'b', '2', '2'}));
  EXPECT_EQ(state->contract_storage.at({contract_of(0), {'u'}}), core::Bytes{'c'});
  EXPECT_FALSE(state->contract_storage.contains({contract_of(0), {'d'}}));
  EXPECT_TRUE(state->contract_storage.contains({contract_of(1), {'d'}}));
  EXPECT_EQ(state->contract_logs.size(), 6u);  // two deployments, one failed, and three calls
  EXPECT_EQ(state->gas_burn_records.size(), 7u);
  const core::Hash first_call = contract_chain_block(2).transactions[1].hash();
  EXPECT_EQ(state->utxos.at({first_call, kContractOutputIndexBase}).recipient, kPayee);

  for (std::uint64_t h = kTip; h > 0; --h) {
    SCOPED_TRACE(h);
    ASSERT_TRUE(revert_block(*state, contract_chain_block(h), dropped[h]));
    EXPECT_TRUE(whole_of(*state) == below[h - 1])
        << "the undo left a state the chain below does not give";
    expect_trees_hold_the_maps(*state);
    // Every other undo is made on the state a restart loaded, with the priors read from the store.
    if (h % 2 == 1) continue;
    state.reset();
    auto loaded = load_chain_state(open_or_die(dir.config()));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(whole_of(*loaded) == below[h - 1]) << "the restart loaded another state";
    state = std::make_unique<ChainState>(std::move(*loaded));
  }
}

// Full logs and burn records: each block's entries push the oldest out, and its undo puts those
// back in front and takes its own off the back.
TEST(ContractUndo, TheEntriesTheCapsDroppedComeBackInOrder) {
  ChainState state;
  std::vector<Whole> below;
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    if (h == 1) {
      for (std::size_t i = 0; i < kMaxContractLogs; ++i) {
        state.contract_logs.push_back(
            core::ContractLog{account(0x60), {}, {static_cast<std::uint8_t>(i)}, 0});
      }
      for (std::size_t i = 0; i < kMaxGasBurnRecords; ++i) {
        state.gas_burn_records.push_back(
            GasBurnRecord{filled_hash(static_cast<std::uint8_t>(i)), core::Amount{i}, 0});
      }
    }
    auto outcome = state.apply_block(contract_chain_block(h));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    dropped.push_back(outcome->dropped);
    below.push_back(whole_of(state));
  }
  ASSERT_EQ(state.contract_logs.size(), kMaxContractLogs);
  EXPECT_EQ(state.contract_logs.back().block_height, kTip);
  EXPECT_EQ(state.block_priors.at(3).contract->logs.dropped.size(), 2u);
  for (std::uint64_t h = kTip; h > 1; --h) {
    SCOPED_TRACE(h);
    undo_block(state, contract_chain_block(h), dropped[h]);
    EXPECT_EQ(state.contract_logs, below[h - 1].logs);
    EXPECT_EQ(state.gas_burn_records, below[h - 1].burns);
    EXPECT_TRUE(whole_of(state) == below[h - 1]);
  }
}

// Rows written before contract priors were kept end after the earlier fields: they read as priors
// without them, and a row that goes on past them must read whole.
TEST(ContractUndo, StoredPriorsRowsOfEitherLayoutRead) {
  BlockPriors old;
  old.pending_step_unlocks[account(0x11)] = 4;
  old.state_root = filled_hash(0x22);
  const core::Bytes old_row = core::encode_value(old);  // the earlier fields alone
  const std::optional<BlockPriors> read_old = detail::decode_block_priors_row(old_row);
  ASSERT_TRUE(read_old);
  EXPECT_EQ(*read_old, old);
  EXPECT_FALSE(read_old->contract);

  BlockPriors with = old;
  with.contract.emplace();
  with.contract->contracts[contract_of(0)] = std::nullopt;
  with.contract->storage[{contract_of(0), {'k'}}] = core::Bytes{'v'};
  with.contract->outputs[{filled_hash(0x33), 61'440}] = std::nullopt;
  with.contract->logs = {3, {core::ContractLog{contract_of(0), {{'t'}}, {'d'}, 2}}};
  with.contract->burns = {1, {GasBurnRecord{filled_hash(0x44), core::Amount{9}, 2}}};
  const core::Bytes row = detail::encode_block_priors_row(with);
  ASSERT_GT(row.size(), old_row.size());
  EXPECT_TRUE(std::equal(old_row.begin(), old_row.end(), row.begin())) << "the earlier fields lead";
  EXPECT_EQ(detail::decode_block_priors_row(row), with);

  core::Bytes cut(row.begin(), row.end() - 1);
  EXPECT_FALSE(detail::decode_block_priors_row(cut));
  core::Bytes longer = row;
  longer.push_back(0);
  EXPECT_FALSE(detail::decode_block_priors_row(longer));
}

}  // namespace
}  // namespace orvane::storage::testing
