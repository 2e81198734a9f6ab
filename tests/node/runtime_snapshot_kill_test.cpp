// An import killed at any moment: the next start finds either the old chain or the whole snapshot,
// the state and the snapshot column together, never one without the other. An export killed at
// any moment leaves at its path the file that was there or a whole new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "runtime_fixture.h"
#include "storage/outputs.h"
#include "storage/persistence.h"
#include "storage/startup_load.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

constexpr std::uint64_t kSnapshotOutputs = 20'000;

core::Hash numbered_hash(std::uint64_t n) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  h.bytes[31] = 0x5C;
  return h;
}

// The operator's key both sides run with.
core::Keypair operator_key() {
  return *snapshot_key_from_text(
      "7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e");
}

// A signed snapshot at height 2 with kSnapshotOutputs outputs.
ChainSnapshot big_snapshot() {
  const core::Block tip = child_of(child_of(core::Block::genesis()));
  ChainSnapshot s;
  s.height = 2;
  s.tip_block = tip.to_bytes();
  s.tip_hash = tip.header.hash();
  s.state_root.bytes.fill(0x02);
  const std::string owner = fixtures::account(0x31).to_string();
  for (std::uint64_t i = 0; i < kSnapshotOutputs; ++i) {
    s.utxos.push_back(SnapshotUtxo{numbered_hash(i), 0, i + 1, owner, {}, false});
  }
  sign_snapshot(s, operator_key().secret);
  return s;
}

TEST(SnapshotKill, EveryRestartSeesTheOldChainOrTheWholeSnapshot) {
  const ChainSnapshot snapshot = big_snapshot();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("runtime-snapshot-kill-" + std::to_string(::getpid()));
  std::mt19937 random(0x5eed);
  int saw_old = 0;
  int saw_snapshot = 0;
  std::chrono::microseconds full_run{0};
  // Round -1 lets the importer finish, to learn how long a whole import takes here; the kills then
  // fall anywhere from before the store is opened to after the import is done.
  for (int round = -1; round < 12; ++round) {
    std::filesystem::remove_all(dir);
    {
      // The old chain: a persisted state at height 1 with a root of its own. (Outputs are not
      // persisted: a start rebuilds them from the stored blocks, or from the snapshot column.)
      auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
      ASSERT_TRUE(store.has_value()) << store.error().to_string();
      storage::ChainState old;
      old.storage = *store;
      old.height = 1;
      old.state_root.bytes.fill(0x01);
      ASSERT_TRUE(storage::persist_chain_state(old).has_value());
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
      if (!store) ::_exit(2);
      auto loaded = storage::load_chain_state(*store);
      if (!loaded) ::_exit(3);
      NodeRuntime runtime = make_runtime();
      runtime.snapshot_key = operator_key();
      runtime.store = *store;
      runtime.chain_state = std::move(*loaded);
      if (!import_snapshot(runtime, snapshot)) ::_exit(4);
      persist_snapshot_column(runtime);
      if (round < 0) ::_exit(0);
      for (;;) ::pause();  // done: wait for the kill like an interrupted import would
    }
    int status = 0;
    if (round < 0) {
      const auto start = std::chrono::steady_clock::now();
      ::waitpid(child, &status, 0);
      full_run = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      continue;
    }
    const auto span = static_cast<int>(full_run.count() * 3 / 2);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, span)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the importer ended by itself, status " << status;

    auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto state = storage::load_chain_state(*store);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    NodeRuntime restarted = make_runtime();
    restarted.store = *store;
    restarted.chain_state = std::move(*state);
    const std::uint64_t stored_height = restarted.chain_state->height;
    const core::Hash stored_root = restarted.chain_state->state_root;
    auto restored = restore_from_snapshot_column(restarted);
    ASSERT_TRUE(restored.has_value());
    if (*restored) {
      ++saw_snapshot;
      EXPECT_EQ(stored_height, 2u) << "round " << round;
      EXPECT_EQ(stored_root, snapshot.state_root) << "round " << round;
      EXPECT_EQ(restarted.chain_state->unspent_utxos().size(), kSnapshotOutputs)
          << "round " << round;
      EXPECT_EQ(restarted.height, 2u);
      EXPECT_TRUE(restarted.chain_state->get_block(2).has_value()) << "round " << round;
    } else {
      ++saw_old;
      EXPECT_EQ(stored_height, 1u) << "round " << round;
      EXPECT_EQ(stored_root.bytes[0], 0x01) << "round " << round;
      EXPECT_FALSE(restarted.chain_state->get_block(2).has_value()) << "round " << round;
    }
  }
  std::filesystem::remove_all(dir);
  // Both outcomes were seen, or the kills all fell on one side and showed nothing.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_snapshot, 0);
}

// The child exports over and over to one path, from its own store: a kill falls before the
// first export is done, or during a later one, replacing a whole file with another.
[[noreturn]] void export_until_killed(const std::filesystem::path& dir,
                                      const std::filesystem::path& path, bool once) {
  auto store = storage::open_storage(storage::StorageConfig{(dir / "store").string(), 8});
  if (!store) ::_exit(2);
  NodeRuntime runtime = make_runtime();
  runtime.snapshot_key = operator_key();
  runtime.chain_state.emplace();
  runtime.chain_state->storage = *store;
  const core::Block tip = child_of(core::Block::genesis());
  if (!runtime.chain_state->put_block(tip)) ::_exit(3);
  for (std::uint64_t i = 0; i < kSnapshotOutputs; ++i) {
    core::TxOutput output;
    output.recipient = fixtures::account(static_cast<std::uint8_t>(i));
    output.amount = core::Amount{i + 1};
    storage::add_output_utxo(*runtime.chain_state, numbered_hash(i), 0, output);
  }
  runtime.height = 1;
  runtime.tip_hash = tip.header.hash();
  do {
    if (!export_snapshot_to_file(runtime, path)) ::_exit(4);
  } while (!once);
  ::_exit(0);
}

TEST(SnapshotKill, AnExportLeavesTheOldFileOrAWholeNewOne) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("runtime-snapshot-export-kill-" + std::to_string(::getpid()));
  const auto path = dir / "chain.snap";
  const core::Bytes old_file{'o', 'l', 'd'};
  std::mt19937 random(0xe4b0);
  int saw_old = 0;
  int saw_new = 0;
  std::chrono::microseconds full_run{0};
  for (int round = -1; round < 16; ++round) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(write_snapshot_file(old_file, path).has_value());
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) export_until_killed(dir, path, round < 0);
    int status = 0;
    if (round < 0) {
      ::waitpid(child, &status, 0);
      full_run = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      continue;
    }
    // From before the store is opened to a few exports after the first is done.
    const auto span = static_cast<int>(full_run.count() * 2);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, span)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the exporter ended by itself, status " << status;

    auto bytes = read_snapshot_file_bytes(path);
    ASSERT_TRUE(bytes.has_value()) << "round " << round << ": " << bytes.error().message();
    if (*bytes == old_file) {
      ++saw_old;
      continue;
    }
    ++saw_new;
    auto decoded = decode_snapshot_file(*bytes);
    ASSERT_TRUE(decoded.has_value()) << "round " << round << ": " << decoded.error().message();
    EXPECT_EQ(decoded->utxos.size(), kSnapshotOutputs) << "round " << round;
    EXPECT_EQ(verify_snapshot_signature(*decoded, operator_key().public_key),
              SnapshotSignatureStatus::Valid)
        << "round " << round;
  }
  std::filesystem::remove_all(dir);
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

}  // namespace
}  // namespace orvane::node
