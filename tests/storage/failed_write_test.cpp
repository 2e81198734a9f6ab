// A write path whose one atomic write fails must leave the in-memory chain state exactly as it was
// before the call, equal to what the store still holds, so that a node that goes on after the
// error neither answers from nor stores a state that never reached the disk.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "kill_states.h"
#include "storage/contract_fixtures.h"
#include "storage/persistence.h"
#include "storage/rebuild.h"
#include "storage/reorg_undo.h"
#include "storage/snapshot_install.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"
#include "vm/vm_fixture.h"

namespace orvane::storage::testing {
namespace {

using Trees = std::map<std::string, std::map<core::Bytes, core::Bytes>>;

// Every standard tree of the store, key by key.
Trees stored_trees(const Storage& storage) {
  Trees trees;
  for (std::string_view name : kStandardTrees) {
    auto tree = read_tree(storage, name);
    if (!tree) throw std::runtime_error("cannot read tree " + std::string(name));
    trees.emplace(std::string(name), std::move(*tree));
  }
  return trees;
}

void commit(ChainState& state, const core::Block& block) {
  auto outcome = state.apply_block(block);
  if (!outcome) throw std::runtime_error(outcome.error().to_string());
}

void commit_chain(ChainState& state, std::uint64_t first, std::uint64_t last,
                  std::uint64_t branch = 0) {
  for (std::uint64_t h = first; h <= last; ++h) commit(state, chain_block(h, branch));
}

// What only memory holds, so that a rollback that forgot it would show.
void add_memory_only_parts(ChainState& state) {
  state.contract_logs.push_back(core::ContractLog{contract_at(0xC1), {}, {'l'}, 3});
  state.gas_burn_records.push_back(GasBurnRecord{filled_hash(0x03), core::Amount{2}, 3});
  state.outstanding_forfeits[account(0x97)] = 9;
  state.save_anchor_activity_state();
}

// The contract block: a deployment whose constructor stores and logs, and a call to a contract
// already there that overwrites its stored value and logs, both paying gas from Alice's coins;
// the first such block's call also spends her placed output and pays it back to her.
const Signer& alice() {
  static const Signer s = signer(0x31);
  return s;
}
const core::Address kPlaced = contract_at(0xC1);
constexpr std::uint64_t kContractHeight = 40;
constexpr core::u128 kAliceCoins = 10'000'000;

const core::Bytes& storing_code() {
  static const core::Bytes code =
      vm::testing::contract(R"((memory (export "memory") 1) (data (i32.const 0) "kvnew")
    (func $store (result i32)
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 2) (i32.const 3) (i32.const 0) (i32.const 1)))
      (i32.const 0))
    (func (export "deploy") (result i32) (call $store))
    (func (export "call") (result i32) (call $store)))");
  return code;
}

void prepare_contracts(ChainState& state) {
  state.height = kContractHeight - 1;
  place_contract(state, kPlaced, storing_code(), alice().address);
  state.contract_storage[{kPlaced, {'k'}}] = {'o', 'l', 'd'};
  state.contracts_dirty = true;
  place_output(state, 0x44, 0, alice().address, kAliceCoins);
  add_memory_only_parts(state);
  if (auto persisted = persist_chain_state(state); !persisted)
    throw std::runtime_error("persist failed");
}

core::Block contract_block(std::uint64_t height) {
  core::Transaction deploy = deploy_tx(alice().address, storing_code(), {}, 200'000, 1, height);
  sign_as(deploy, alice());
  core::Transaction call = call_tx(alice().address, kPlaced, {}, 200'000, 1, height + 1);
  if (height == kContractHeight) {
    ChainState probe;
    call.inputs.push_back(spend(place_output(probe, 0x44, 0, alice().address, kAliceCoins)));
    call.outputs.push_back(pay(alice().address, kAliceCoins));
  }
  sign_as(call, alice());
  return block_at(height, {deploy, call});
}

// A snapshot of the chain at height 9, as a peer would hand it over.
SnapshotChainState chain_snapshot() {
  ChainState source;
  commit_chain(source, 0, 9);
  SnapshotChainState s;
  s.height = source.height;
  s.state_root = source.state_root;
  s.outputs = source.unspent_utxos();
  s.tip_block = chain_block(9);
  s.contracts = source.contract_state_blob();
  s.pending_step_unlocks = source.pending_step_unlocks;
  s.activity_ledger = source.activity_ledger;
  s.activity_action_counts = source.activity_action_counts;
  s.activity_report_credited = source.activity_report_credited;
  s.step_device_day = source.step_device_day;
  s.seen_txs = source.seen_txs;
  s.invite_devices = source.invite_devices;
  return s;
}

Result<void> as_void(const Result<BlockCommitOutcome>& outcome) {
  if (!outcome) return core::fail(outcome.error());
  return {};
}

// One write path: the state it starts from, the call that writes, and what a node does next.
struct WritePath {
  std::string name;
  std::function<void(ChainState&)> setup;
  std::function<Result<void>(ChainState&)> write;
  std::function<void(ChainState&)> next;
  // Whether the state it starts from is all in blocks and persisted parts, so that a load gives
  // it back.
  bool loads_back = true;
};

// What a rebuild above the anchor at 12 needs, saved while the chain passes it.
struct Anchor {
  std::vector<core::UtxoEntry> outputs;
  core::ContractStateBlob contracts;
};

std::vector<WritePath> write_paths() {
  auto anchor = std::make_shared<Anchor>();
  auto reverted_drops = std::make_shared<DroppedSet>();
  return {
      {"apply",
       [](ChainState& s) {
         commit_chain(s, 0, 5);
         add_memory_only_parts(s);
       },
       [](ChainState& s) { return as_void(s.apply_block(chain_block(6))); },
       [](ChainState& s) { commit(s, chain_block(7)); }},
      // Its commit files the block's priors and lets go of those too deep to keep.
      {"apply past the kept priors",
       [](ChainState& s) {
         commit_chain(s, 0, kKeptBlockPriors);
         add_memory_only_parts(s);
       },
       [](ChainState& s) { return as_void(s.apply_block(chain_block(kKeptBlockPriors + 1))); },
       [](ChainState& s) { commit(s, chain_block(kKeptBlockPriors + 2)); }},
      {"apply with contract runs", prepare_contracts,
       [](ChainState& s) { return as_void(s.apply_block(contract_block(kContractHeight))); },
       [](ChainState& s) { commit(s, contract_block(kContractHeight + 1)); }, false},
      // Its undo puts back, entry by entry, what the block's contract runs changed.
      {"revert with contract runs",
       [reverted_drops](ChainState& s) {
         prepare_contracts(s);
         auto outcome = s.apply_block(contract_block(kContractHeight));
         if (!outcome) throw std::runtime_error(outcome.error().to_string());
         *reverted_drops = outcome->dropped;
       },
       [reverted_drops](ChainState& s) {
         return revert_block(s, contract_block(kContractHeight), *reverted_drops);
       },
       [](ChainState& s) { commit(s, contract_block(kContractHeight + 1)); }, false},
      {"revert",
       [reverted_drops](ChainState& s) {
         commit_chain(s, 0, 5);
         auto outcome = s.apply_block(chain_block(6));
         if (!outcome) throw std::runtime_error(outcome.error().to_string());
         *reverted_drops = outcome->dropped;
         add_memory_only_parts(s);
         // The undo drops the burn records of the block it undoes.
         s.gas_burn_records.push_back(GasBurnRecord{filled_hash(0x06), core::Amount{4}, 6});
       },
       [reverted_drops](ChainState& s) { return revert_block(s, chain_block(6), *reverted_drops); },
       [](ChainState& s) { commit(s, chain_block(6, 1)); }},
      {"rebuild canonical chain",
       [](ChainState& s) {
         commit_chain(s, 0, 8, 1);
         add_memory_only_parts(s);
       },
       [](ChainState& s) { return rebuild_canonical_chain(s, branch_blocks(0, 10)).persisted; },
       [](ChainState& s) { commit(s, chain_block(11)); }},
      {"rebuild above snapshot anchor",
       [anchor](ChainState& s) {
         commit_chain(s, 0, 12);
         s.save_anchor_activity_state();
         anchor->outputs = s.unspent_utxos();
         anchor->contracts = s.contract_state_blob();
         commit_chain(s, 13, 16);
         add_memory_only_parts(s);
       },
       [anchor](ChainState& s) {
         return rebuild_above_snapshot_anchor(s, 12, anchor->outputs, anchor->contracts,
                                              {chain_block(13, 1), chain_block(14, 1)})
             .persisted;
       },
       [](ChainState& s) { commit(s, chain_block(15, 1)); }},
      {"snapshot install",
       [](ChainState& s) {
         commit_chain(s, 0, 5);
         add_memory_only_parts(s);
       },
       [](ChainState& s) { return install_snapshot(s, chain_snapshot()); },
       [](ChainState& s) { commit(s, chain_block(10)); }},
      {"clear chain storage",
       [](ChainState& s) {
         commit_chain(s, 0, 5);
         add_memory_only_parts(s);
       },
       [](ChainState& s) { return clear_chain_storage(s); },
       [](ChainState& s) { commit(s, chain_block(0)); }},
  };
}

TEST(FailedWrite, LeavesTheStateAsBeforeTheCallAndTheNodeGoesOnAsIfItNeverFailed) {
  for (const WritePath& path : write_paths()) {
    SCOPED_TRACE(path.name);

    // The same steps on a store that never fails: the write succeeds, then the next step.
    TempDir reference_dir;
    ChainState reference;
    reference.storage = open_or_die(reference_dir.config());
    path.setup(reference);
    ASSERT_TRUE(path.write(reference));
    path.next(reference);

    TempDir dir;
    FaultyEnv faulty;
    ChainState state;
    {
      auto storage = open_storage_in_env(dir.config(), faulty.env.get());
      ASSERT_TRUE(storage) << storage.error().to_string();
      state.storage = std::move(*storage);
    }
    path.setup(state);
    const WholeStateView before = whole_view_of(state);
    const Trees stored_before = stored_trees(*state.storage);
    ASSERT_NE(before, whole_view_of(reference)) << "the write path changes nothing";

    faulty.fs->fail_writes = true;
    const Result<void> failed = path.write(state);
    faulty.fs->fail_writes = false;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), core::ErrorKind::StorageError) << failed.error().to_string();
    EXPECT_TRUE(whole_view_of(state) == before)
        << "the failed write left a changed state in memory";

    // The store holds what it held, and it loads back as the state in memory.
    state.storage.reset();
    Storage reopened = open_or_die(dir.config());
    EXPECT_TRUE(stored_trees(reopened) == stored_before) << "the failed write changed the store";
    if (path.loads_back) {
      auto loaded = load_chain_state(reopened);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_TRUE(view_of(*loaded) == view_of(state)) << "memory and disk tell different states";
    }

    // Going on from there, the write and the next step end where the store that never failed is.
    state.storage = std::move(reopened);
    ASSERT_TRUE(path.write(state));
    path.next(state);
    EXPECT_TRUE(whole_view_of(state) == whole_view_of(reference));
    EXPECT_TRUE(stored_trees(*state.storage) == stored_trees(*reference.storage))
        << "the stores differ";
  }
}

}  // namespace
}  // namespace orvane::storage::testing
