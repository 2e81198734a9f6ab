// The whole-state digest: equal states digest equal, a change to any one ledger changes that
// ledger's digest and nothing else; a stopped node's directory digests as its restored runtime
// does and is left exactly as it was.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rules/activity_ledger.h"
#include "storage/outputs.h"
#include "tests/tools/tools_fixture.h"
#include "tools/devnet_seed.h"
#include "tools/miner_key.h"
#include "tools/state_digest.h"

namespace orvane::tools {
namespace {

// Builds an address from one repeated byte, so that different fills give different accounts and a
// test can name an account by a small number.
core::Address account(std::uint8_t fill) {
  core::AddressPayload payload;
  payload.fill(fill);
  return core::Address::account_from_payload(payload);
}

// The hash counterpart of account(): each ledger entry below that needs a transaction or block
// hash gets a recognisable one without hashing anything.
core::Hash filled(std::uint8_t fill) {
  core::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}

// A runtime holding two outputs, a pending step unlock and one registration.
node::NodeRuntime sample_runtime(core::u128 second_amount) {
  // Everything is built from constants on each call, so two runtimes made with the same amount
  // share no objects but must digest equal. The argument is the only thing that can set them
  // apart.
  node::NodeRuntime runtime = node::NodeRuntime::make(account(1));
  storage::ChainState state;
  storage::add_output_utxo(state, filled(0xA1), 0, {account(2), core::Amount{500}, {}});
  storage::add_output_utxo(state, filled(0xA2), 1, {account(3), core::Amount{second_amount}, {}});
  // The ledger change for this map later sets the same account to 10, which leaves the key and the
  // entry count alone; its digest must therefore cover the value too.
  state.pending_step_unlocks[account(4)] = 9;
  // The state is filled first and then moved in as a whole; from here on it is reached through
  // runtime.chain_state, as the ledger changes do.
  runtime.chain_state = std::move(state);
  runtime.consensus.register_validator(account(5), 600, 100);
  return runtime;
}

// Keys the digests by name so that two of them can be compared map by map. A name listed twice
// would be merged silently here, which is why the uniqueness check further down walks the raw list
// instead.
std::map<std::string, core::Hash> by_name(const StateDigest& digest) {
  std::map<std::string, core::Hash> out;
  for (const MapDigest& map : digest.maps) out[map.name] = map.digest;
  return out;
}

TEST(StateDigest, OneUtxoApartChangesOnlyTheUtxoDigest) {
  const auto same = by_name(digest_runtime(sample_runtime(700)));
  EXPECT_EQ(by_name(digest_runtime(sample_runtime(700))), same);

  // The second output holds 701 instead of 700, with the same key, owner and number of outputs, so
  // the smallest difference in one amount must show.
  const auto apart = by_name(digest_runtime(sample_runtime(701)));
  // With equal sizes, and at() throwing on a name that is absent, the loop below covers the names
  // of both sides.
  ASSERT_EQ(apart.size(), same.size());
  for (const auto& [name, digest] : same) {
    if (name == "utxos") {
      EXPECT_NE(apart.at(name), digest);
    } else {
      EXPECT_EQ(apart.at(name), digest) << name;
    }
  }
}

// One change to one ledger, and the digest that must follow it.
struct LedgerChange {
  // Must be spelt exactly as the digest names the map; several rows may share a name when one
  // digest covers several fields.
  const char* map;
  // Runs on a fresh sample runtime, so it may rely on the sample's contents and need not undo
  // anything.
  std::function<void(node::NodeRuntime&)> change;
};

const std::vector<LedgerChange>& ledger_changes() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const std::vector<LedgerChange> changes = {
      {"utxos",
       [](node::NodeRuntime& r) {
         storage::add_output_utxo(*r.chain_state, filled(0xA3), 0,
                                  {account(6), core::Amount{1}, {}});
       }},
      {"block_heights",
       [](node::NodeRuntime& r) { r.chain_state->block_heights[filled(0xB1)] = 3; }},
      {"outstanding_forfeits",
       [](node::NodeRuntime& r) { r.chain_state->outstanding_forfeits[account(8)] = 5; }},
      {"contracts",
       [](node::NodeRuntime& r) {
         core::ContractMeta meta;
         meta.code = {0x00, 0x61, 0x73, 0x6d};
         meta.owner = account(2);
         r.chain_state->contracts[account(9)] = meta;
       }},
      {"contracts",
       [](node::NodeRuntime& r) {
         // Only the code differs: an upgrade.
         core::ContractMeta meta;
         r.chain_state->contracts[account(10)] = meta;
         meta.code = {0x01};
         r.chain_state->contracts[account(10)] = meta;
       }},
      {"contract_storage",
       [](node::NodeRuntime& r) {
         // The key pairs the contract's account with the storage key bytes, so one map holds the
         // storage of all contracts.
         r.chain_state->contract_storage[{account(9), {1}}] = {2};
       }},
      {"contract_logs",
       [](node::NodeRuntime& r) {
         r.chain_state->contract_logs.push_back(core::ContractLog{account(9), {{7}}, {8}, 4});
       }},
      {"gas_burn_records",
       [](node::NodeRuntime& r) {
         r.chain_state->gas_burn_records.push_back({filled(0xC1), core::Amount{21}, 5});
       }},
      {"reward_unlock_deductions",
       [](node::NodeRuntime& r) { r.chain_state->reward_unlock_deductions[filled(0xC2)] = 3; }},
      {"pending_step_unlocks",
       [](node::NodeRuntime& r) { r.chain_state->pending_step_unlocks[account(4)] = 10; }},
      {"activity_ledger",
       [](node::NodeRuntime& r) { r.chain_state->activity_ledger.credit(account(11), 40, 20000); }},
      {"activity_action_counts",
       [](node::NodeRuntime& r) {
         r.chain_state->activity_action_counts[core::ActivityActionKey{account(11), 20000, 1}] = 2;
       }},
      {"activity_report_credited",
       [](node::NodeRuntime& r) { r.chain_state->activity_report_credited[filled(0xC3)] = 1; }},
      {"step_device_day",
       [](node::NodeRuntime& r) {
         r.chain_state->step_device_day.insert({"device-1", 20000});
       }},
      {"applied_step_keys",
       [](node::NodeRuntime& r) {
         r.chain_state->applied_step_keys[filled(0xC4)] = {"device-1", 20000};
       }},
      {"invite_devices",
       [](node::NodeRuntime& r) { r.chain_state->invite_devices.insert("device-2"); }},
      {"applied_invite_devices",
       [](node::NodeRuntime& r) {
         r.chain_state->applied_invite_devices[filled(0xC5)] = "device-2";
       }},
      {"seen_txs", [](node::NodeRuntime& r) { r.chain_state->seen_txs.insert(filled(0xC6)); }},
      {"staking_vault",
       [](node::NodeRuntime& r) {
         // ASSERT_TRUE returns only from this lambda, not from the test. If the stake were
         // refused, the loop would carry on and could also report that the vault's digest did not
         // change.
         ASSERT_TRUE(r.stake_ledger.vault.add_stake(account(12), 5000, 100, 1).has_value());
       }},
      {"staking_vault", [](node::NodeRuntime& r) { r.stake_ledger.vault.total_burned = 270; }},
      {"stake_ledger",
       [](node::NodeRuntime& r) { r.stake_ledger.applied_stake_txs.insert(filled(0xC7)); }},
      {"stake_ledger",
       [](node::NodeRuntime& r) {
         // The row before this one touches the applied transactions and this one the lock index,
         // so the single stake_ledger digest has to cover both containers.
         r.stake_ledger.stake_lock_index[{filled(0xC8), 0}] = {5000, account(12), 900};
       }},
      {"governance_ledger",
       [](node::NodeRuntime& r) { r.governance.delegations[account(13)] = account(14); }},
      {"reward_tracker", [](node::NodeRuntime& r) { r.rewards.locked_rewards[account(2)] = 7; }},
      {"reward_tracker", [](node::NodeRuntime& r) { r.rewards.unlocked_rewards[account(2)] = 30; }},
      {"reward_tracker", [](node::NodeRuntime& r) { r.rewards.burned_total = 32474; }},
      {"consensus_registry",
       [](node::NodeRuntime& r) { r.consensus.register_validator(account(7), 600, 100); }},
      {"consensus_registry",
       [](node::NodeRuntime& r) { r.consensus.first_seen_heights[account(15)] = 40; }},
      {"consensus_tip", [](node::NodeRuntime& r) { r.consensus.current_height = 12; }},
      {"consensus_tip", [](node::NodeRuntime& r) { r.consensus.current_epoch = 1; }},
      {"consensus_tip", [](node::NodeRuntime& r) { r.consensus.last_block_hash = filled(0xC9); }},
      {"stake_weights",
       [](node::NodeRuntime& r) {
         r.consensus.stake_weights[account(12)] = {5000, 1};
       }},
      {"offenses",
       [](node::NodeRuntime& r) {
         r.consensus.offense_log.push_back({0, 100, 10.0, account(16), 1});
       }},
      {"bans", [](node::NodeRuntime& r) { r.consensus.banned_until[account(16)] = 100; }},
      {"scores", [](node::NodeRuntime& r) { r.consensus.ensure_participant(account(17)); }},
      {"scores",
       [](node::NodeRuntime& r) {
         r.consensus.ensure_participant(account(17));
         // back() is undefined on an empty vector, so the participant has to be ensured before its
         // ratio is set.
         r.consensus.participants.back().quality_ratio = 0.5;
       }},
  };
  return changes;
}

TEST(StateDigest, EveryMapNamedOnceAndEachFollowsItsOwnMap) {
  // All rows are compared with this one unchanged runtime, which is also used at the end to list
  // the maps.
  node::NodeRuntime base = sample_runtime(700);
  const auto before = by_name(digest_runtime(base));
  EXPECT_EQ(by_name(digest_runtime(sample_runtime(700))), before);

  std::set<std::string> changed;
  for (const LedgerChange& row : ledger_changes()) {
    SCOPED_TRACE(row.map);
    // A row with a misspelt name stops the test here with its name in the trace, rather than
    // passing through the loop below without matching anything.
    ASSERT_TRUE(before.contains(row.map));
    // A new runtime for each row keeps the changes from piling up; with a shared one, the second
    // row would already differ from the base in the first row's map as well.
    node::NodeRuntime runtime = sample_runtime(700);
    row.change(runtime);
    const auto after = by_name(digest_runtime(runtime));
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, digest] : before) {
      // The named map must differ and all the others must stay equal. This catches both a field
      // that is left out of its digest and one that leaks into another map's digest.
      if (name == row.map) {
        EXPECT_NE(after.at(name), digest);
      } else {
        EXPECT_EQ(after.at(name), digest) << name;
      }
    }
    // A set, so the rows that share a name, such as the two for contracts, count once.
    changed.insert(row.map);
  }
  // Every map the digest lists has a change above that it follows, and no name comes twice.
  std::set<std::string> listed;
  for (const MapDigest& map : digest_runtime(base).maps) {
    // insert reports false in second when the name is already there, which marks a repeated name.
    EXPECT_TRUE(listed.insert(map.name).second) << map.name;
  }
  // Equality works as a completeness check: a map newly added to the digest fails here until
  // ledger_changes() has a row for it.
  EXPECT_EQ(listed, changed);

  // A spent output is history, not state.
  node::NodeRuntime spent = sample_runtime(700);
  // This is the same output as in the first ledger change, where it must alter the utxos digest;
  // once marked spent, it must leave that digest as it was.
  storage::add_output_utxo(*spent.chain_state, filled(0xA3), 0, {account(6), core::Amount{1}, {}});
  // rbegin() takes the greatest key, and the new output's hash of 0xA3 bytes is above the sample's
  // 0xA1 and 0xA2.
  spent.chain_state->utxos.rbegin()->second.spent = true;
  EXPECT_EQ(by_name(digest_runtime(spent)).at("utxos"), before.at("utxos"));
}

// Names, sizes and modification times of the directory's files.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> listing(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  // The iterator does not descend into subdirectories and promises no order; the map sorts the
  // entries, so two listings can be compared directly.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Contents are not read: a rewrite of the same length is expected to show in the modification
    // time.
    out[entry.path().filename().string()] = {entry.file_size(), entry.last_write_time()};
  }
  return out;
}

TEST(StateDigest, StoppedNodeDirectoryDigestsAsItsRestoredRuntimeAndIsOnlyRead) {
  testing::TestDir dir("digest-dir");
  const auto seeded = seed_devnet(dir.path, testing::kSeedNow);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  // Taken after seeding has finished, so that the seed's own writes are not counted against the
  // digest.
  const auto files_before = listing(dir.path);

  const auto digest = digest_data_dir(dir.path);
  ASSERT_TRUE(digest.has_value()) << digest.error().to_string();
  EXPECT_EQ(digest->height, kSeedHeight);
  // Compared before attach_storage opens the same directory below, so that whatever that call does
  // to the files cannot be blamed on the digest.
  EXPECT_EQ(listing(dir.path), files_before);

  node::NodeRuntime runtime = node::NodeRuntime::make(seeded->miner);
  // Storage has to be attached first, as restore_runtime rebuilds the state from the blocks stored
  // there.
  ASSERT_TRUE(node::attach_storage(runtime, dir.path).has_value());
  node::restore_runtime(runtime);
  const StateDigest direct = digest_runtime(runtime);
  EXPECT_EQ(direct.tip_hash, digest->tip_hash);
  EXPECT_EQ(direct.state_root, digest->state_root);
  // Comparing map by map tells more than the tip and state root above, because it also covers
  // ledgers kept outside the chain state, such as rewards and governance.
  EXPECT_EQ(by_name(direct), by_name(*digest));
  // 99 coinbases of four outputs each, none spent.
  EXPECT_EQ(digest->maps.front().entries, 4 * kSeedHeight);

  const std::string text = format_digest(*digest);
  // With kSeedHeight at 99, the text must open with the height line, followed by the tip in
  // prefixed hex.
  EXPECT_TRUE(text.starts_with("height 99\ntip 0x"));
  // The leading newline pins the name to the start of a line, so a longer name that merely ends in
  // utxos would not match.
  EXPECT_NE(text.find("\nutxos 0x"), std::string::npos);
}

TEST(StateDigest, DirectoryWithoutADatabaseIsRefused) {
  testing::TestDir dir("digest-none");
  std::filesystem::create_directories(dir.path);
  // The directory exists but is empty; the next check uses a path that does not exist. Both must
  // come back as an error, not as the digest of an empty state.
  EXPECT_FALSE(digest_data_dir(dir.path).has_value());
  EXPECT_FALSE(digest_data_dir(dir.path / "missing").has_value());
}

}  // namespace
}  // namespace orvane::tools
