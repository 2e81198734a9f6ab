/*
 * Saves a governance ledger into a real store in a temporary directory and loads it back, then
 * covers a refused write, damaged bytes and an absent store. The ledger lives under one key of the
 * governance tree, and loading either replaces the whole ledger in memory or leaves it untouched.
 */
#include "governance/ledger_store.h"

#include <gtest/gtest.h>

#include "governance_fixtures.h"
#include "storage/storage_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;
using fixtures::text_bytes;
using storage::testing::open_or_die;
using storage::testing::TempDir;

GovernanceLedger sample_ledger() {
  GovernanceLedger ledger;
  OnChainProposal p;
  p.id = filled_hash(0x31);
  p.kind = 1;
  p.title = "unit";
  p.proposer = account(1);
  p.created_height = 10;
  p.voting_end_height = 70;
  p.yes_votes = 4 * kCoin;
  p.voters = {account(2)};
  p.status = ProposalStatus::Passed;
  p.settled_height = 71;
  // A passed proposal with an encoded parameter lets the reload test check latest_passed_parameter
  // as well as plain equality.
  p.execution_data = encode_parameter_change(20'000);
  ledger.proposals.emplace(p.id, p);
  ledger.delegations[account(3)] = account(2);
  return ledger;
}

TEST(LedgerStoreTest, SavedLedgerLoadsBackAfterReopening) {
  TempDir dir;
  {
    // The inner scope closes the first store before the directory is opened again, so the load
    // must read what was written out.
    storage::Storage store = open_or_die(dir.config());
    ASSERT_TRUE(save_governance_ledger(sample_ledger(), &store));
  }
  storage::Storage store = open_or_die(dir.config());
  GovernanceLedger loaded;
  loaded.delegations[account(9)] = account(8);  // replaced wholesale
  load_governance_ledger(loaded, &store);
  EXPECT_EQ(loaded, sample_ledger());
  EXPECT_EQ(loaded.latest_passed_parameter(), 20'000u);
}

TEST(LedgerStoreTest, ARefusedWriteIsTheResult) {
  TempDir dir;
  storage::testing::FaultyEnv faulty;
  auto store = storage::open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  // Writes start failing only after the store has opened, because opening may need to write too.
  faulty.fs->fail_writes = true;
  EXPECT_FALSE(save_governance_ledger(sample_ledger(), &*store))
      << "the caller must learn that the store holds an older ledger than memory";
  faulty.fs->fail_writes = false;
}

TEST(LedgerStoreTest, DamagedLedgerIsRefusedAndTheLedgerKept) {
  TempDir dir;
  storage::Storage store = open_or_die(dir.config());
  core::Bytes damaged = sample_ledger().to_bytes();
  // Cutting one byte leaves a nearly complete encoding, which must be refused as a whole instead
  // of being loaded in part.
  damaged.resize(damaged.size() - 1);
  ASSERT_TRUE(store.tree_insert(storage::kGovernanceTree, text_bytes(kLedgerKey), damaged));

  GovernanceLedger ledger;
  ledger.delegations[account(9)] = account(8);
  const GovernanceLedger before = ledger;
  GovernanceLogs logs;
  load_governance_ledger(ledger, &store);
  EXPECT_EQ(ledger, before);
  EXPECT_EQ(logs.lines(), std::vector<LogLine>{runtime_warning(
                              "Stored governance ledger failed to decode; rebuilding from chain")});
}

TEST(LedgerStoreTest, NothingStoredOrNoStoreLeavesTheLedger) {
  TempDir dir;
  storage::Storage store = open_or_die(dir.config());
  GovernanceLedger ledger = sample_ledger();
  GovernanceLogs logs;
  load_governance_ledger(ledger, &store);
  load_governance_ledger(ledger, nullptr);
  // Without a store, saving counts as success: there is nothing that could fall behind memory.
  EXPECT_TRUE(save_governance_ledger(GovernanceLedger{}, nullptr));
  EXPECT_EQ(ledger, sample_ledger());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(store.tree_get(storage::kGovernanceTree, text_bytes(kLedgerKey))->has_value());
}

}  // namespace
}  // namespace orvane::governance
