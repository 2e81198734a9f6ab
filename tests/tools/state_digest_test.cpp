// The whole-state digest: one UTXO apart changes the UTXO digest and nothing else; a stopped
// node's directory digests as its restored runtime does and is left exactly as it was.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/rules/activity_ledger.h"
#include "storage/outputs.h"
#include "tests/tools/tools_fixture.h"
#include "tools/devnet_seed.h"
#include "tools/miner_key.h"
#include "tools/state_digest.h"

namespace orvane::tools {
namespace {

core::Address account(std::uint8_t fill) {
  core::AddressPayload payload;
  payload.fill(fill);
  return core::Address::account_from_payload(payload);
}

core::Hash filled(std::uint8_t fill) {
  core::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}

// A runtime holding two outputs, a pending step unlock and one registration.
node::NodeRuntime sample_runtime(core::u128 second_amount) {
  node::NodeRuntime runtime = node::NodeRuntime::make(account(1));
  storage::ChainState state;
  storage::add_output_utxo(state, filled(0xA1), 0, {account(2), core::Amount{500}, {}});
  storage::add_output_utxo(state, filled(0xA2), 1, {account(3), core::Amount{second_amount}, {}});
  state.pending_step_unlocks[account(4)] = 9;
  runtime.chain_state = std::move(state);
  runtime.consensus.register_validator(account(5), 600, 100);
  return runtime;
}

std::map<std::string, core::Hash> by_name(const StateDigest& digest) {
  std::map<std::string, core::Hash> out;
  for (const MapDigest& map : digest.maps) out[map.name] = map.digest;
  return out;
}

TEST(StateDigest, OneUtxoApartChangesOnlyTheUtxoDigest) {
  const auto same = by_name(digest_runtime(sample_runtime(700)));
  EXPECT_EQ(by_name(digest_runtime(sample_runtime(700))), same);

  const auto apart = by_name(digest_runtime(sample_runtime(701)));
  ASSERT_EQ(apart.size(), same.size());
  for (const auto& [name, digest] : same) {
    if (name == "utxos") {
      EXPECT_NE(apart.at(name), digest);
    } else {
      EXPECT_EQ(apart.at(name), digest) << name;
    }
  }
}

TEST(StateDigest, EveryMapNamedOnceAndEachFollowsItsOwnMap) {
  node::NodeRuntime base = sample_runtime(700);
  const auto before = by_name(digest_runtime(base));
  for (const char* name : {"utxos", "pending_step_unlocks", "activity_ledger",
                           "activity_action_counts", "activity_report_credited",
                           "step_device_day", "applied_step_keys", "invite_devices",
                           "applied_invite_devices", "seen_txs", "staking_vault",
                           "governance_ledger", "consensus_registry"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }
  EXPECT_EQ(before.size(), 13u);

  // A spent output is history, not state; a new registration is state.
  node::NodeRuntime spent = sample_runtime(700);
  storage::add_output_utxo(*spent.chain_state, filled(0xA3), 0, {account(6), core::Amount{1}, {}});
  spent.chain_state->utxos.rbegin()->second.spent = true;
  EXPECT_EQ(by_name(digest_runtime(spent)).at("utxos"), before.at("utxos"));

  node::NodeRuntime registered = sample_runtime(700);
  registered.consensus.register_validator(account(7), 600, 100);
  const auto after = by_name(digest_runtime(registered));
  EXPECT_NE(after.at("consensus_registry"), before.at("consensus_registry"));
  EXPECT_EQ(after.at("utxos"), before.at("utxos"));

  node::NodeRuntime devices = sample_runtime(700);
  devices.chain_state->step_device_day.insert({"device-1", 20000});
  EXPECT_NE(by_name(digest_runtime(devices)).at("step_device_day"), before.at("step_device_day"));
}

// Names, sizes and modification times of the directory's files.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> listing(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out[entry.path().filename().string()] = {entry.file_size(), entry.last_write_time()};
  }
  return out;
}

TEST(StateDigest, StoppedNodeDirectoryDigestsAsItsRestoredRuntimeAndIsOnlyRead) {
  testing::TestDir dir("digest-dir");
  const auto seeded = seed_devnet(dir.path, testing::kSeedNow);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  const auto files_before = listing(dir.path);

  const auto digest = digest_data_dir(dir.path);
  ASSERT_TRUE(digest.has_value()) << digest.error().to_string();
  EXPECT_EQ(digest->height, kSeedHeight);
  EXPECT_EQ(listing(dir.path), files_before);

  node::NodeRuntime runtime = node::NodeRuntime::make(seeded->miner);
  ASSERT_TRUE(node::attach_storage(runtime, dir.path).has_value());
  node::restore_runtime(runtime);
  const StateDigest direct = digest_runtime(runtime);
  EXPECT_EQ(direct.tip_hash, digest->tip_hash);
  EXPECT_EQ(direct.state_root, digest->state_root);
  EXPECT_EQ(by_name(direct), by_name(*digest));
  // 99 coinbases of four outputs each, none spent.
  EXPECT_EQ(digest->maps.front().entries, 4 * kSeedHeight);

  const std::string text = format_digest(*digest);
  EXPECT_TRUE(text.starts_with("height 99\ntip 0x"));
  EXPECT_NE(text.find("\nutxos 0x"), std::string::npos);
}

TEST(StateDigest, DirectoryWithoutADatabaseIsRefused) {
  testing::TestDir dir("digest-none");
  std::filesystem::create_directories(dir.path);
  EXPECT_FALSE(digest_data_dir(dir.path).has_value());
  EXPECT_FALSE(digest_data_dir(dir.path / "missing").has_value());
}

}  // namespace
}  // namespace orvane::tools
