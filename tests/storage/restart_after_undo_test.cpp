// Undoing committed blocks one by one from the tip, with a restart after every undo and the next
// undo made on the state the restart loaded: at every height the state in memory, the state a
// restart loads and the chain below committed afresh are one and the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chain_builder.h"
#include "storage/persistence.h"
#include "storage/reorg_undo.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

constexpr std::uint64_t kTip = 40;
constexpr std::uint64_t kLowest =
    24;  // undone down to here: three blocks with zelvance proofs among them

// chain_block(h) with a coinbase of its own: the fixture chain's coinbases are one and the same
// transaction at every height, and an undo, which removes a transaction's outputs by its id,
// cannot tell one block's copy from another's (named in the revert tests).
core::Block distinct_block(std::uint64_t h) {
  core::Block block = chain_block(h);
  if (h == 0) return block;
  const auto coinbase_at = [](std::uint64_t height) {
    return canonical_coinbase(height, static_cast<std::uint8_t>(height), chain_proposer().address);
  };
  block.transactions[0] = coinbase_at(h);
  core::Transaction& transfer = block.transactions[1];
  if (h > 1) transfer.inputs[0].prev_tx_hash = coinbase_at(h - 1).hash();
  sign_as(transfer, chain_proposer());
  return block;
}

// The names of the parts in which two views differ, for the failure message.
std::string differing_parts(const StateView& a, const StateView& b) {
  std::string out;
  auto check = [&out](bool same, const char* name) {
    if (!same) out += std::string(out.empty() ? "" : ", ") + name;
  };
  check(a.utxos == b.utxos, "utxos");
  check(a.block_heights == b.block_heights, "block_heights");
  check(a.seen_txs == b.seen_txs, "seen_txs");
  check(a.pending_step_unlocks == b.pending_step_unlocks, "pending_step_unlocks");
  check(a.activity_ledger == b.activity_ledger, "activity_ledger");
  check(a.activity_action_counts == b.activity_action_counts, "activity_action_counts");
  check(a.activity_report_credited == b.activity_report_credited, "activity_report_credited");
  check(a.step_device_day == b.step_device_day && a.applied_step_keys == b.applied_step_keys,
        "step keys");
  check(
      a.invite_devices == b.invite_devices && a.applied_invite_devices == b.applied_invite_devices,
      "invites");
  check(a.reward_unlock_deductions == b.reward_unlock_deductions, "reward_unlock_deductions");
  check(a.height == b.height, "height");
  check(a.state_root == b.state_root && a.leaf == b.leaf, "state root and leaf");
  check(a.contracts == b.contracts && a.contract_storage == b.contract_storage, "contracts");
  return out;
}

TEST(RestartAfterUndo, MemoryTheReloadAndTheLowerChainCommittedAfreshAgreeAtEveryHeight) {
  // The chain committed afresh, as a node that never saw the undone blocks holds it.
  std::vector<StateView> afresh;
  {
    ChainState fresh;
    for (std::uint64_t h = 0; h <= kTip; ++h) {
      ASSERT_TRUE(fresh.apply_block(distinct_block(h)));
      afresh.push_back(view_of(fresh));
    }
  }

  TempDir dir;
  std::vector<DroppedSet> dropped;
  auto state = std::make_unique<ChainState>();
  state->storage = open_or_die(dir.config());
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    auto outcome = state->apply_block(distinct_block(h));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    dropped.push_back(outcome->dropped);
  }

  for (std::uint64_t h = kTip; h > kLowest; --h) {
    SCOPED_TRACE(h);
    ASSERT_TRUE(revert_block(*state, distinct_block(h), dropped[h]));
    const StateView in_memory = view_of(*state);
    EXPECT_TRUE(in_memory == afresh[h - 1]) << differing_parts(in_memory, afresh[h - 1]);

    state.reset();  // the store is opened by one handle at a time
    auto loaded = load_chain_state(open_or_die(dir.config()));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(view_of(*loaded) == in_memory) << differing_parts(view_of(*loaded), in_memory);
    state = std::make_unique<ChainState>(std::move(*loaded));
  }
}

core::ByteSpan text(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

bool spent_rows_marked(const Storage& storage) {
  auto mark = storage.tree_get(kChainStateTree, text(kBlockSpentKey));
  return mark && mark->has_value();
}

// The chain of distinct blocks committed to the store at `dir`, each synced; what each dropped.
std::vector<DroppedSet> commit_chain(const TempDir& dir) {
  ChainState state;
  state.storage = open_or_die(dir.config());
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    auto outcome = state.apply_block(distinct_block(h));
    if (!outcome) throw std::runtime_error(outcome.error().to_string());
    dropped.push_back(outcome->dropped);
  }
  return dropped;
}

// After a restart memory holds no spent output, neither in the map nor in the priors; the undo of
// each block reads what it spent from the block's row and gives it back.
TEST(RestartAfterUndo, TheOutputsABlockSpentComeBackFromItsRowAndNotFromMemory) {
  std::vector<StateView> afresh;
  // What the tip spent, as a state without a store keeps it in the tip's priors.
  std::vector<core::UtxoEntry> spent_by_tip;
  {
    ChainState fresh;
    for (std::uint64_t h = 0; h <= kTip; ++h) {
      ASSERT_TRUE(fresh.apply_block(distinct_block(h)));
      afresh.push_back(view_of(fresh));
    }
    spent_by_tip = fresh.block_priors.at(kTip).spent_outputs;
  }
  ASSERT_FALSE(spent_by_tip.empty());
  TempDir dir;
  const std::vector<DroppedSet> dropped = commit_chain(dir);
  auto loaded = load_chain_state(open_or_die(dir.config()));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(spent_rows_marked(*loaded->storage));
  EXPECT_TRUE(std::ranges::none_of(loaded->utxos, [](const auto& e) { return e.second.spent; }));
  ASSERT_FALSE(loaded->block_priors.empty());
  for (const auto& [h, priors] : loaded->block_priors) {
    EXPECT_TRUE(priors.spent_outputs_stored) << h;
    EXPECT_TRUE(priors.spent_outputs.empty()) << h;
  }
  for (const core::UtxoEntry& entry : spent_by_tip)
    ASSERT_FALSE(loaded->utxos.contains({entry.tx_hash, entry.output_index}));

  ASSERT_TRUE(revert_block(*loaded, distinct_block(kTip), dropped[kTip]));
  for (const core::UtxoEntry& entry : spent_by_tip) {
    const auto back = loaded->utxos.find({entry.tx_hash, entry.output_index});
    ASSERT_NE(back, loaded->utxos.end());
    EXPECT_EQ(back->second, entry);
  }
  EXPECT_TRUE(view_of(*loaded) == afresh[kTip - 1])
      << differing_parts(view_of(*loaded), afresh[kTip - 1]);
}

// A store written before the spent outputs had rows of their own holds the same priors rows and
// none of theirs: its load keeps what the replay recorded, its next write puts every row and the
// mark, and from then on it loads as any other.
TEST(RestartAfterUndo, AStoreWithoutRowsOfSpentOutputsUpgradesInPlace) {
  std::vector<StateView> afresh;
  {
    ChainState fresh;
    for (std::uint64_t h = 0; h <= kTip; ++h) {
      ASSERT_TRUE(fresh.apply_block(distinct_block(h)));
      afresh.push_back(view_of(fresh));
    }
  }
  TempDir dir;
  const std::vector<DroppedSet> dropped = commit_chain(dir);
  {
    const Storage storage = open_or_die(dir.config());
    auto tree = storage.lookup_tree(kChainStateTree);
    ASSERT_TRUE(tree);
    WriteBatch strip;
    strip.remove(*tree, text(kBlockSpentKey));
    const std::string first = std::string(kBlockSpentKey) + "/";
    const std::string last = std::string(kBlockSpentKey) + "0";
    strip.remove_range(*tree, text(first), text(last));
    ASSERT_TRUE(storage.write(strip, Durability::kSynced));
    auto rows = storage.scan_entries(kChainStateTree, text(first));
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->empty());
  }

  auto state = std::make_unique<ChainState>();
  {
    auto loaded = load_chain_state(open_or_die(dir.config()));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    state = std::make_unique<ChainState>(std::move(*loaded));
  }
  EXPECT_FALSE(state->block_priors_stored);
  for (std::uint64_t h = 2; h <= kTip; ++h) {
    const BlockPriors& priors = state->block_priors.at(h);
    EXPECT_FALSE(priors.spent_outputs_stored) << h;
    EXPECT_FALSE(priors.spent_outputs.empty()) << "the replay's spent outputs of block " << h;
  }
  ASSERT_TRUE(revert_block(*state, distinct_block(kTip), dropped[kTip]));
  EXPECT_TRUE(view_of(*state) == afresh[kTip - 1])
      << differing_parts(view_of(*state), afresh[kTip - 1]);
  EXPECT_TRUE(spent_rows_marked(*state->storage)) << "the undo's write upgraded the store";
  for (const auto& [h, priors] : state->block_priors) EXPECT_TRUE(priors.spent_outputs_stored) << h;

  for (std::uint64_t h = kTip - 1; h > kLowest; --h) {
    SCOPED_TRACE(h);
    state.reset();
    auto loaded = load_chain_state(open_or_die(dir.config()));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(loaded->block_priors_stored);
    ASSERT_TRUE(revert_block(*loaded, distinct_block(h), dropped[h]));
    EXPECT_TRUE(view_of(*loaded) == afresh[h - 1])
        << differing_parts(view_of(*loaded), afresh[h - 1]);
    state = std::make_unique<ChainState>(std::move(*loaded));
  }
}

}  // namespace
}  // namespace orvane::storage::testing
