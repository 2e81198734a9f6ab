// Every path a node can take to the tip of a generated chain leaves it with the whole state of a
// node that applied only that chain, block by block: equal full-state digests at the same tip.
// CTest runs a few seeds; ORVANE_LEDGER_PATHS_SEEDS=N runs N more from the first.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ledger_paths.h"
#include "fixtures/log_capture.h"
#include "runtime_fixture.h"
#include "storage/log.h"

namespace orvane::node {
namespace {

using testing::LedgerPath;
using testing::LedgerPathsCase;
using testing::PathChoices;

// Long enough for votes to open, proposals to settle and the last blocks to be produced.
constexpr std::uint64_t kTip = 112;

// The ledgers every generated chain leaves non-empty.
const std::set<std::string> kReachedLedgers = {"utxos",
                                               "block_heights",
                                               "contracts",
                                               "contract_storage",
                                               "contract_logs",
                                               "gas_burn_records",
                                               "pending_step_unlocks",
                                               "activity_ledger",
                                               "activity_action_counts",
                                               "seen_txs",
                                               "stake_ledger",
                                               "governance_ledger",
                                               "consensus_registry",
                                               "offenses",
                                               "bans",
                                               "scores",
                                               "outstanding_forfeits"};

std::vector<std::uint64_t> seeds() {
  std::vector<std::uint64_t> out = {1, 2, 3};
  if (const char* more = std::getenv("ORVANE_LEDGER_PATHS_SEEDS")) {
    const std::uint64_t n = std::strtoull(more, nullptr, 10);
    for (std::uint64_t s = 4; s < 4 + n; ++s) out.push_back(s);
  }
  return out;
}

class LedgerPaths : public ::testing::TestWithParam<LedgerPath> {};

TEST_P(LedgerPaths, EndsWithTheStateOfANodeThatAppliedOnlyTheChain) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  std::uint64_t contract_branches = 0;
  std::uint64_t checkpoint_starts = 0;
  std::uint64_t windowed_trees = 0;
  for (std::uint64_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    PathChoices choices(seed);
    LedgerPathsCase chain(choices, testing::fresh_test_dir("ledger-paths"), kTip);
    const auto built = chain.build();
    ASSERT_FALSE(built.has_value()) << *built;
    // Three validators took turns, one now and then in a fallback slot; blocks carried work proofs
    // under their zelvance root, and two headers an offender signed convicted it.
    const testing::ChainReach& reach = chain.reach();
    EXPECT_GE(reach.proposers, 3u);
    EXPECT_GT(reach.fallback_blocks, 0u);
    EXPECT_GT(reach.proof_blocks, 0u);
    EXPECT_GT(reach.header_slashes, 0u);
    // The chain reaches every ledger, or the comparison would prove less than it says.
    for (const tools::MapDigest& map : chain.follower_digest().maps) {
      if (kReachedLedgers.contains(map.name)) {
        EXPECT_NE(map.entries, 0u) << map.name;
      }
      // Every node holds its own entry; the chain's work proofs add participants of their own.
      if (map.name == "scores") {
        EXPECT_GT(map.entries, 1u);
      }
    }
    for (int run = 0; run < 2; ++run) {
      fixtures::LogCapture replays({testing::runtime_logger()}, spdlog::level::debug);
      const testing::PathOutcome outcome = chain.run(GetParam());
      EXPECT_TRUE(outcome.agrees()) << outcome.describe();
      for (const std::string& text : replays.texts()) {
        if (text.starts_with("Chain state restored from the state checkpoint")) ++checkpoint_starts;
        // A tree of fewer blocks than the chain holds stops short of genesis.
        std::uint64_t blocks = 0;
        std::uint64_t height = 0;
        if (std::sscanf(text.c_str(),
                        "Fork-choice tree seeded: %" SCNu64 " block(s), canonical height %" SCNu64,
                        &blocks, &height) == 2 &&
            blocks < height + 1) {
          ++windowed_trees;
        }
      }
      if (GetParam() != LedgerPath::reorg_undo && GetParam() != LedgerPath::reorg_replay) continue;
      if (outcome.contract_blocks_abandoned > 0) ++contract_branches;
      // The node followed the chain live up to the fork, so it holds a ledger checkpoint there,
      // and every block it undoes kept what an exact undo needs, contract runs included: the
      // switch starts at that checkpoint, never with a replay from genesis.
      for (const std::string& text : replays.texts()) {
        if (!text.starts_with("Reorg replays")) continue;
        EXPECT_FALSE(text.ends_with("from height 0")) << text << "; " << outcome.describe();
      }
    }
  }
  // The branches with transactions abandon contract runs, or the check above would prove less.
  RecordProperty("contract_branches", std::to_string(contract_branches));
  if (GetParam() == LedgerPath::reorg_replay) {
    EXPECT_GT(contract_branches, 0u);
  }
  // Restarts start from the stored state checkpoint, or the restart path would prove only the
  // replay from genesis.
  RecordProperty("checkpoint_starts", std::to_string(checkpoint_starts));
  if (GetParam() == LedgerPath::restart) {
    EXPECT_GT(checkpoint_starts, 0u);
  }
  // And the restarted nodes went on from a tree seeded only near the tip.
  RecordProperty("windowed_trees", std::to_string(windowed_trees));
  if (GetParam() == LedgerPath::restart) {
    EXPECT_GT(windowed_trees, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LedgerPaths,
                         ::testing::Values(LedgerPath::production, LedgerPath::reorg_undo,
                                           LedgerPath::reorg_replay, LedgerPath::restart,
                                           LedgerPath::snapshot, LedgerPath::resync,
                                           LedgerPath::snapshot_switch, LedgerPath::snapshot_below),
                         [](const auto& info) {
                           switch (info.param) {
                             case LedgerPath::production: return "Production";
                             case LedgerPath::reorg_undo: return "ReorgFromCoinbaseBranch";
                             case LedgerPath::reorg_replay:
                               return "ReorgFromBranchWithTransactions";
                             case LedgerPath::restart: return "Restart";
                             case LedgerPath::snapshot: return "SnapshotImportRestart";
                             case LedgerPath::resync: return "ForcedResync";
                             case LedgerPath::snapshot_switch:
                               return "SnapshotNodeSwitchesAtOrAboveItsAnchor";
                             case LedgerPath::snapshot_below:
                               return "SnapshotNodeOnABranchBelowItsAnchor";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace orvane::node
