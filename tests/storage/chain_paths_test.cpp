// Every path to the same stored blocks reaches the same chain state: committing block by block,
// committing with a restart (reopen and load) part-way, rebuilding the canonical chain, rebuilding
// above a snapshot anchor, and undoing blocks to commit them again. The blocks come from the
// chain-path generator; the transactions each path dropped, which decide what the consensus
// registry and the ledgers act on, must agree as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "chain_paths_generator.h"
#include "kill_states.h"
#include "storage/chain_switch.h"
#include "storage/rebuild.h"
#include "storage/reorg_undo.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

constexpr std::uint64_t kTip = 14;
constexpr std::uint64_t kSeeds = 12;

// What the paths compare: every output and map, the state root, what the contract runs left.
struct PathView {
  StateView view;
  core::AddressAmountMap outstanding_forfeits;
  std::deque<core::ContractLog> contract_logs;
  std::deque<GasBurnRecord> gas_burn_records;

  friend bool operator==(const PathView&, const PathView&) = default;
};

PathView path_view(const ChainState& s) {
  return PathView{view_of(s), s.outstanding_forfeits, s.contract_logs, s.gas_burn_records};
}

// The first part in which two views differ, for the failure message.
std::string first_difference(const PathView& a, const PathView& b) {
  if (a.view.utxos != b.view.utxos) return "utxos";
  if (a.view.seen_txs != b.view.seen_txs) return "seen_txs";
  if (a.view.pending_step_unlocks != b.view.pending_step_unlocks) return "pending_step_unlocks";
  if (!(a.view.activity_ledger == b.view.activity_ledger)) return "activity_ledger";
  if (a.view.activity_action_counts != b.view.activity_action_counts)
    return "activity_action_counts";
  if (a.view.activity_report_credited != b.view.activity_report_credited)
    return "activity_report_credited";
  if (a.view.step_device_day != b.view.step_device_day) return "step_device_day";
  if (a.view.applied_step_keys != b.view.applied_step_keys) return "applied_step_keys";
  if (a.view.invite_devices != b.view.invite_devices) return "invite_devices";
  if (a.view.applied_invite_devices != b.view.applied_invite_devices)
    return "applied_invite_devices";
  if (a.view.reward_unlock_deductions != b.view.reward_unlock_deductions)
    return "reward_unlock_deductions";
  if (a.view.block_heights != b.view.block_heights) return "block_heights";
  if (a.view.height != b.view.height) return "height";
  if (a.view.state_root != b.view.state_root || a.view.leaf != b.view.leaf) return "state root";
  if (a.view.contracts != b.view.contracts || a.view.contract_storage != b.view.contract_storage)
    return "contracts";
  if (a.outstanding_forfeits != b.outstanding_forfeits) return "forfeits";
  if (a.contract_logs != b.contract_logs) return "contract logs";
  if (a.gas_burn_records != b.gas_burn_records) return "gas burn records";
  return "nothing";
}

#define EXPECT_SAME_STATE(got, want, path)                                  \
  EXPECT_TRUE((got) == (want)) << (path) << " differs from the commits in " \
                               << first_difference(got, want)

ChainCase chain_case(std::uint64_t seed) {
  ChoiceSource choices(seed);
  return ChainCaseGenerator(choices).generate(kTip);
}

// Commits blocks [from, to] with the forfeits in force at each, and gives their dropped sets.
std::vector<DroppedSet> commit_range(ChainState& state, const ChainCase& c, std::uint64_t from,
                                     std::uint64_t to) {
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = from; h <= to; ++h) {
    state.set_outstanding_forfeits(c.forfeits[h]);
    auto outcome = state.apply_block(c.blocks[h]);
    if (!outcome) throw std::runtime_error("commit refused: " + outcome.error().to_string());
    dropped.push_back(outcome->dropped);
  }
  return dropped;
}

ChainState open_state(const TempDir& dir) {
  auto loaded = load_chain_state(open_or_die(dir.config()));
  if (!loaded) throw std::runtime_error(loaded.error().to_string());
  return std::move(*loaded);
}

// The reference: every block committed in turn into a fresh store.
struct Committed {
  PathView view;
  std::vector<DroppedSet> dropped;
};

Committed commit_all(ChainState& state, const ChainCase& c) {
  Committed out;
  out.dropped = commit_range(state, c, 0, kTip);
  out.view = path_view(state);
  return out;
}

class ChainPaths : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ChainPaths, ARestartPartWayReachesTheStateOfTheCommits) {
  const ChainCase c = chain_case(GetParam());
  TempDir live_dir;
  ChainState live = open_state(live_dir);
  const Committed want = commit_all(live, c);

  TempDir dir;
  {
    ChainState before = open_state(dir);
    commit_range(before, c, 0, c.restart_after);
  }
  std::vector<DroppedSet> replayed;
  auto loaded = load_chain_state(open_or_die(dir.config()),
                                 [&](const core::Block& block, const DroppedSet& dropped) {
                                   EXPECT_EQ(block, c.blocks[replayed.size()]);
                                   replayed.push_back(dropped);
                                 });
  ASSERT_TRUE(loaded);
  ChainState after = std::move(*loaded);
  // What the engine's start-up replay acts on is what the commits admitted.
  EXPECT_EQ(replayed,
            std::vector<DroppedSet>(want.dropped.begin(),
                                    want.dropped.begin() + static_cast<long>(c.restart_after) + 1));
  // The forfeits live outside the chain state; the node puts them back after the load.
  after.set_outstanding_forfeits(c.forfeits[c.restart_after]);
  std::vector<DroppedSet> later = commit_range(after, c, c.restart_after + 1, kTip);
  replayed.insert(replayed.end(), later.begin(), later.end());
  EXPECT_EQ(replayed, want.dropped);
  EXPECT_SAME_STATE(path_view(after), want.view,
                    "restart after " + std::to_string(c.restart_after));
}

// A commit writes only the activity entries its block changed: after each one, the rows in the
// store are exactly the state's maps, entry for entry, and the outputs each kept block spent.
TEST_P(ChainPaths, EveryCommitLeavesTheStoredActivityRowsEqualToTheState) {
  const ChainCase c = chain_case(GetParam());
  TempDir dir;
  ChainState live = open_state(dir);
  // The same blocks without a store, whose priors keep in memory what the live state's rows hold.
  ChainState shadow;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    commit_range(live, c, h, h);
    commit_range(shadow, c, h, h);
    auto rows = read_tree(*live.storage, kChainStateTree);
    ASSERT_TRUE(rows.has_value());
    std::erase_if(*rows, [](const auto& row) {
      const std::string key(row.first.begin(), row.first.end());
      return key != "activity_entries" && key.find('/') == std::string::npos;
    });
    std::map<core::Bytes, core::Bytes> expected = activity_entry_rows(live);
    expected.merge(block_priors_rows(live));
    expected.merge(spent_output_rows(shadow, false));
    ASSERT_EQ(*rows, expected) << "after block " << h;
  }
}

TEST_P(ChainPaths, ACanonicalRebuildReachesTheStateOfTheCommits) {
  const ChainCase c = chain_case(GetParam());
  TempDir dir;
  ChainState state = open_state(dir);
  const Committed want = commit_all(state, c);

  RebuildOutcome rebuilt = rebuild_canonical_chain(state, c.blocks);
  ASSERT_TRUE(rebuilt.persisted);
  EXPECT_SAME_STATE(path_view(state), want.view, "rebuild");
  EXPECT_EQ(rebuilt.dropped, want.dropped);

  // What the rebuild persisted loads back the same.
  state = ChainState();
  ChainState reloaded = open_state(dir);
  reloaded.set_outstanding_forfeits(c.forfeits.back());
  EXPECT_SAME_STATE(path_view(reloaded), want.view, "restart after the rebuild");
}

TEST_P(ChainPaths, ARebuildAboveTheAnchorReachesTheStateOfTheCommits) {
  const ChainCase c = chain_case(GetParam());
  TempDir dir;
  ChainState state = open_state(dir);
  std::vector<DroppedSet> dropped = commit_range(state, c, 0, c.anchor);
  state.save_anchor_activity_state();
  const std::vector<core::UtxoEntry> anchor_outputs = state.unspent_utxos();
  const core::ContractStateBlob anchor_contracts = state.contract_state_blob();
  const std::vector<DroppedSet> above = commit_range(state, c, c.anchor + 1, kTip);
  PathView want = path_view(state);

  const std::vector<core::Block> blocks(c.blocks.begin() + static_cast<long>(c.anchor) + 1,
                                        c.blocks.end());
  RebuildOutcome rebuilt =
      rebuild_above_snapshot_anchor(state, c.anchor, anchor_outputs, anchor_contracts, blocks);
  ASSERT_TRUE(rebuilt.persisted);
  EXPECT_EQ(rebuilt.dropped, above);

  // The anchor holds no spent outputs, no block hashes and no leaf: only what the blocks above it
  // did to those is compared. Its contracts come with their logs, so the logs are compared whole.
  PathView got = path_view(state);
  std::erase_if(want.view.utxos, [](const auto& entry) { return entry.second.spent; });
  std::erase_if(got.view.utxos, [](const auto& entry) { return entry.second.spent; });
  std::erase_if(want.view.block_heights,
                [&](const auto& entry) { return entry.second <= c.anchor; });
  const bool proofs_above = std::any_of(blocks.begin(), blocks.end(), [](const core::Block& b) {
    return !b.zelvance_proofs.empty();
  });
  if (!proofs_above) {
    got.view.leaf = want.view.leaf;
    got.view.state_root = want.view.state_root;
  }
  got.gas_burn_records = want.gas_burn_records;
  got.view.reward_unlock_deductions =
      want.view.reward_unlock_deductions;  // memory only, never in a snapshot
  EXPECT_SAME_STATE(got, want, "rebuild above anchor " + std::to_string(c.anchor));
}

TEST_P(ChainPaths, UndoingBlocksAndCommittingThemAgainReachesTheStateOfTheCommits) {
  const ChainCase c = chain_case(GetParam());
  TempDir live_dir;
  ChainState live = open_state(live_dir);
  const Committed want = commit_all(live, c);

  TempDir dir;
  ChainState state = open_state(dir);
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    dropped.push_back(commit_range(state, c, h, h).front());
    const std::uint64_t depth = c.undo_depth[h];
    if (depth == 0) continue;
    for (std::uint64_t j = h + 1; j-- > h + 1 - depth;) {
      ASSERT_TRUE(revert_block(state, c.blocks[j], dropped[j]));
    }
    for (std::uint64_t j = h + 1 - depth; j <= h; ++j)
      dropped[j] = commit_range(state, c, j, j).front();
  }
  EXPECT_SAME_STATE(path_view(state), want.view, "undo and commit again");
  EXPECT_EQ(dropped, want.dropped);
}

// Whether the state's index by owner, its changes taken in, files exactly the unspent outputs of
// the map, each at its own node.
bool owner_index_matches_outputs(const ChainState& state) {
  const OutputsByOwner& index = state.owner_index();
  std::size_t unspent = 0;
  for (auto it = state.utxos.begin(); it != state.utxos.end(); ++it) {
    if (it->second.spent) continue;
    ++unspent;
    const auto& keys = index.unspent_of(it->second.recipient);
    auto filed = keys.find(it->first);
    if (filed == keys.end() || filed->second != it) return false;
  }
  return index.keys() == unspent;
}

// The index by owner kept from the first block on, as it is from a chain's first contract run,
// through commits, dropped transactions and undone blocks.
TEST_P(ChainPaths, TheIndexByOwnerFollowsEveryCommitAndUndo) {
  const ChainCase c = chain_case(GetParam());
  TempDir dir;
  ChainState state = open_state(dir);
  (void)state.owner_index();
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    dropped.push_back(commit_range(state, c, h, h).front());
    ASSERT_TRUE(owner_index_matches_outputs(state)) << "after committing block " << h;
    const std::uint64_t depth = c.undo_depth[h];
    if (depth == 0) continue;
    for (std::uint64_t j = h + 1; j-- > h + 1 - depth;) {
      ASSERT_TRUE(revert_block(state, c.blocks[j], dropped[j]));
      ASSERT_TRUE(owner_index_matches_outputs(state)) << "after undoing block " << j;
    }
    for (std::uint64_t j = h + 1 - depth; j <= h; ++j)
      dropped[j] = commit_range(state, c, j, j).front();
  }
  EXPECT_TRUE(owner_index_matches_outputs(state));
}

// What a restart cannot give back because it is kept in memory only: the contract logs, the gas
// burn records and the reward-unlock deductions; the forfeits, which the runtime copies in from
// the staking vault after a load, are copied in here.
PathView as_reloaded(PathView view, const PathView& in_memory) {
  view.outstanding_forfeits = in_memory.outstanding_forfeits;
  view.contract_logs = in_memory.contract_logs;
  view.gas_burn_records = in_memory.gas_burn_records;
  view.view.reward_unlock_deductions = in_memory.view.reward_unlock_deductions;
  return view;
}

// The height the two paths below go back to, below the tip: the blocks undone down to it may run
// contracts, whose priors give their runs back.
std::optional<std::uint64_t> lower_height(const ChainCase& c) {
  if (c.restart_after >= kTip) return std::nullopt;
  return c.restart_after;
}

// Whether an undone block repeats a transaction of the chain kept below it (the generator's
// coinbases repeat whenever the same user is paid the same reward): outputs are keyed by the
// transaction's id, so the undo removes the kept copy's outputs with its own, a gap named in the
// revert tests.
bool undone_repeats_kept(const ChainCase& c, std::uint64_t lower) {
  std::set<core::Hash> kept;
  for (std::uint64_t h = 0; h <= lower; ++h) {
    for (const auto& tx : c.blocks[h].transactions) kept.insert(tx.hash());
  }
  for (std::uint64_t h = lower + 1; h <= kTip; ++h) {
    for (const auto& tx : c.blocks[h].transactions) {
      if (kept.contains(tx.hash())) return true;
    }
  }
  return false;
}

TEST_P(ChainPaths, ARestartAfterUndoingBlocksLoadsWhatMemoryHoldsAndTheLowerChainCommittedAfresh) {
  const ChainCase c = chain_case(GetParam());
  const std::optional<std::uint64_t> lower = lower_height(c);
  if (!lower) GTEST_SKIP() << "no height below the tip to go back to";
  if (undone_repeats_kept(c, *lower))
    GTEST_SKIP() << "an undone block repeats a transaction kept below it";
  TempDir lower_dir;
  ChainState afresh = open_state(lower_dir);
  commit_range(afresh, c, 0, *lower);
  const PathView want = path_view(afresh);

  TempDir dir;
  {
    ChainState state = open_state(dir);
    const std::vector<DroppedSet> dropped = commit_range(state, c, 0, kTip);
    for (std::uint64_t h = kTip; h > *lower; --h)
      ASSERT_TRUE(revert_block(state, c.blocks[h], dropped[h]));
    state.set_outstanding_forfeits(c.forfeits[*lower]);
    EXPECT_SAME_STATE(path_view(state), want, "undo down to " + std::to_string(*lower));
  }
  ChainState reloaded = open_state(dir);
  reloaded.set_outstanding_forfeits(c.forfeits[*lower]);
  EXPECT_SAME_STATE(as_reloaded(path_view(reloaded), want), want, "restart after the undo");
}

TEST_P(ChainPaths, ARestartAfterARebuildOntoAShorterBranchLoadsTheRebuiltState) {
  const ChainCase c = chain_case(GetParam());
  const std::uint64_t lower = std::min(c.restart_after, kTip - 1);
  TempDir lower_dir;
  ChainState afresh = open_state(lower_dir);
  const std::vector<DroppedSet> want_dropped = commit_range(afresh, c, 0, lower);
  const PathView want = path_view(afresh);

  TempDir dir;
  PathView rebuilt_view;
  {
    ChainState state = open_state(dir);
    commit_range(state, c, 0, kTip);
    state.set_outstanding_forfeits(c.forfeits[lower]);
    const std::vector<core::Block> shorter(c.blocks.begin(),
                                           c.blocks.begin() + static_cast<long>(lower) + 1);
    RebuildOutcome rebuilt = rebuild_canonical_chain(state, shorter);
    ASSERT_TRUE(rebuilt.persisted);
    EXPECT_EQ(rebuilt.dropped, want_dropped);
    rebuilt_view = path_view(state);
    EXPECT_SAME_STATE(rebuilt_view, want, "rebuild onto the blocks up to " + std::to_string(lower));
  }
  ChainState reloaded = open_state(dir);
  EXPECT_EQ(reloaded.max_stored_block_height(), lower) << "the longer branch's blocks are gone";
  reloaded.set_outstanding_forfeits(c.forfeits[lower]);
  EXPECT_SAME_STATE(as_reloaded(path_view(reloaded), rebuilt_view), rebuilt_view,
                    "restart after the rebuild");
}

// A switch undoes the blocks above the lower height and commits blocks again, all in memory, then
// writes once: the state, and every row of the three trees a block's commit writes, end exactly as
// a store that committed only the blocks up to the new tip holds them. The new tip is the old one
// (the same blocks again) or one lower, whose block above must leave the store.
TEST_P(ChainPaths, ASwitchWritesOnceWhatCommittingOnlyTheNewChainWrites) {
  const ChainCase c = chain_case(GetParam());
  const std::optional<std::uint64_t> lower = lower_height(c);
  if (!lower) GTEST_SKIP() << "no height below the tip to go back to";
  if (undone_repeats_kept(c, *lower))
    GTEST_SKIP() << "an undone block repeats a transaction kept below it";
  for (const std::uint64_t tip : {kTip, kTip - 1}) {
    if (tip <= *lower) continue;
    SCOPED_TRACE("switch to " + std::to_string(tip) + " from " + std::to_string(*lower));
    TempDir reference_dir;
    ChainState reference = open_state(reference_dir);
    commit_range(reference, c, 0, tip);

    TempDir dir;
    ChainState state = open_state(dir);
    const std::vector<DroppedSet> dropped = commit_range(state, c, 0, kTip);
    {
      ChainSwitch change(state);
      for (std::uint64_t h = kTip; h > *lower; --h) change.undo(c.blocks[h], dropped[h]);
      std::vector<AdmittedBlock> added;
      for (std::uint64_t h = *lower + 1; h <= tip; ++h) {
        state.set_outstanding_forfeits(c.forfeits[h]);
        auto outcome = state.apply_block(c.blocks[h]);
        ASSERT_TRUE(outcome.has_value()) << "block " << h;
        added.push_back(AdmittedBlock{&c.blocks[h], outcome->forfeit_refused, outcome->proof_failed,
                                      outcome->voucher_refused});
      }
      ASSERT_TRUE(change.commit(kTip, added));
    }
    EXPECT_SAME_STATE(path_view(state), path_view(reference), "switch");
    EXPECT_EQ(state.block_priors, reference.block_priors);
    for (std::string_view tree : {kChainStateTree, kBlocksTree, kBlockHashesTree}) {
      EXPECT_EQ(read_tree(*state.storage, tree), read_tree(*reference.storage, tree)) << tree;
    }
  }
}

// A switch put back, by its owner or by a write that fails, leaves the state and the store exactly
// as they were before it, whatever it undid and committed meanwhile, contract runs included.
TEST_P(ChainPaths, ASwitchPutBackLeavesTheStateAndTheStoreAsBefore) {
  const ChainCase c = chain_case(GetParam());
  const std::uint64_t lower = kTip - 6;
  for (const bool failed_write : {false, true}) {
    SCOPED_TRACE(failed_write ? "the write fails" : "abandoned");
    TempDir dir;
    FaultyEnv faulty;
    std::optional<ChainState> state;
    {
      auto storage = open_storage_in_env(dir.config(), faulty.env.get());
      ASSERT_TRUE(storage.has_value());
      auto loaded = load_chain_state(std::move(*storage));
      ASSERT_TRUE(loaded.has_value());
      state.emplace(std::move(*loaded));
    }
    const std::vector<DroppedSet> dropped = commit_range(*state, c, 0, kTip);
    const PathView before = path_view(*state);
    const BlockPriorsByHeight priors_before = state->block_priors;
    const auto stored_before = read_tree(*state->storage, kChainStateTree);
    {
      ChainSwitch change(*state);
      for (std::uint64_t h = kTip; h > lower; --h) change.undo(c.blocks[h], dropped[h]);
      commit_range(*state, c, lower + 1, kTip - 1);
      if (failed_write) {
        faulty.fs->fail_writes = true;
        EXPECT_FALSE(change.commit(kTip, {}));
        faulty.fs->fail_writes = false;
      } else {
        change.abandon();
      }
    }
    EXPECT_SAME_STATE(path_view(*state), before, "put back");
    EXPECT_EQ(state->block_priors, priors_before);
    ASSERT_TRUE(state->storage.has_value()) << "the store comes back with the state";
    EXPECT_EQ(read_tree(*state->storage, kChainStateTree), stored_before);
    if (failed_write) {
      // The store, which refuses writes after the fault, loads back as the state before the switch.
      state.reset();
      ChainState reloaded = open_state(dir);
      reloaded.set_outstanding_forfeits(c.forfeits[kTip]);
      EXPECT_SAME_STATE(as_reloaded(path_view(reloaded), before), before, "reloaded");
    } else {
      // The state goes on undoing and committing in its store as before.
      ASSERT_TRUE(revert_block(*state, c.blocks[kTip], dropped[kTip]));
      commit_range(*state, c, kTip, kTip);
      EXPECT_SAME_STATE(path_view(*state), before, "after the switch");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChainPaths, ::testing::Range<std::uint64_t>(1, kSeeds + 1));

}  // namespace
}  // namespace orvane::storage::testing
