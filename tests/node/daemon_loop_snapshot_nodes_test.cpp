// Two real nodes on loopback with the same snapshot secret: a fresh node asks its bootnode for the
// chain-state snapshot over P2P, or pulls it from the bootnode's HTTP endpoints, and ends with the
// same state root.
#include <string>

#include <gtest/gtest.h>

#include "daemon_net_support.h"
#include "daemon_process.h"
#include "daemon_test_support.h"
#include "fixtures/values.h"
#include "node/daemon/snapshot_export_command.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::node::testing {
namespace {

constexpr const char* kSecret = "0707070707070707070707070707070707070707070707070707070707070707";

const Environment& secret_env() {
  static const Environment env{{"ORVANE_SNAPSHOT_SECRET", kSecret}};
  return env;
}

std::vector<std::string> node_args(const std::filesystem::path& dir, std::uint16_t p2p,
                                   std::uint16_t rpc) {
  return {"start",
          "--data-dir",
          dir.string(),
          "--rpc-listen",
          loopback(rpc),
          "--p2p-listen",
          "/ip4/127.0.0.1/tcp/" + std::to_string(p2p)};
}

// What a data directory holds, exported after its node was killed: its height, tip and state
// root.
struct StoredState {
  std::uint64_t height = 0;
  core::Hash tip_hash;
  core::Hash state_root;
  friend bool operator==(const StoredState&, const StoredState&) = default;
};

StoredState stored_state(const std::filesystem::path& dir) {
  const std::string path = (dir / "export.snap").string();
  std::string out;
  const CommandResult exported =
      export_snapshot_command(dir.string(), path, fixtures::account(9), out);
  EXPECT_TRUE(exported.has_value()) << out;
  auto snapshot = read_snapshot_file(path);
  EXPECT_TRUE(snapshot.has_value());
  if (!snapshot) return {};
  return StoredState{snapshot->height, snapshot->tip_hash, snapshot->state_root};
}

struct SnapshotNodes : ::testing::Test {
  void SetUp() override {
    dir = fresh_directory("snapshot-nodes");
    store_chain(dir / "a", 120);
    std::vector<std::string> a_args = node_args(dir / "a", a_p2p, a_rpc);
    a_args.push_back("--allow-private-inbound");
    a.emplace(a_args, secret_env());
    ASSERT_TRUE(a->wait_for("Node initialized, entering main loop...")) << a->err();
    ASSERT_TRUE(a->wait_for("Snapshot cache warmed at height 120 (")) << a->err();
  }

  std::filesystem::path dir;
  std::uint16_t a_p2p = free_port();
  std::uint16_t a_rpc = free_port();
  std::optional<RunningNode> a;
};

TEST_F(SnapshotNodes, AFreshFollowerInstallsItsBootnodesSnapshotOverP2p) {
  std::vector<std::string> b_args = node_args(dir / "b", free_port(), free_port());
  b_args.insert(b_args.end(), {"--bootnode", loopback(a_p2p)});
  RunningNode b(b_args, secret_env());
  // B learns A's height from A's height announcement, which goes out every sixth pass.
  ASSERT_TRUE(b.wait_for("Requesting chain-state snapshot (peer best 120, gap 120, cold_start=true",
                         std::chrono::seconds(45)))
      << b.err();
  EXPECT_TRUE(a->wait_for("Responded to snapshot request at height 120")) << a->err();
  ASSERT_TRUE(b.wait_for("Applied P2P snapshot (chunked) at height 120")) << b.err();
  b.stop();
  a->stop();
  const StoredState b_state = stored_state(dir / "b");
  EXPECT_EQ(b_state.height, 120u);
  EXPECT_EQ(b_state, stored_state(dir / "a"));
}

TEST_F(SnapshotNodes, AFreshNodeInstallsTheSnapshotItPullsOverHttp) {
  std::vector<std::string> b_args = node_args(dir / "b", free_port(), free_port());
  b_args.insert(b_args.end(), {"--no-p2p", "--http-sync-peers", "http://" + loopback(a_rpc)});
  RunningNode b(b_args, secret_env());
  ASSERT_TRUE(b.wait_for("Applied P2P snapshot (chunked) at height 120", std::chrono::seconds(40)))
      << b.err();
  b.stop();
  a->stop();
  const StoredState b_state = stored_state(dir / "b");
  EXPECT_EQ(b_state.height, 120u);
  EXPECT_EQ(b_state, stored_state(dir / "a"));
}

}  // namespace
}  // namespace orvane::node::testing
