// What the tools' tests share: a fresh directory per test, a runtime set up as a mining devnet
// node sets itself up over a data directory, and views that record nothing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "node/production/runtime_host.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime_fixture.h"
#include "tools/devnet_seed.h"

namespace orvane::tools::testing {

// The seed clock: block 99 lands at kSeedNow - 5.
inline constexpr std::uint64_t kSeedNow = 1'750'000'000;

// Removes the directory when the test ends, whatever its outcome.
struct TestDir {
  std::filesystem::path path;
  explicit TestDir(std::string_view prefix) : path(node::testing::fresh_test_dir(prefix)) {}
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Counts the reorganisations production asks for, making none.
struct CountingSwitch final : node::ForkSwitch {
  void reorg_to_tip(node::NodeRuntime&, const core::Hash&) override { ++reorgs; }
  int reorgs = 0;
};

// A runtime for `miner` whose clock reads `now`, with the identity and the one-validator set a
// devnet node mining without --validators installs, attached to `dir`.
inline node::NodeRuntime mining_runtime(const core::Address& miner,
                                        const std::filesystem::path& dir, std::uint64_t now) {
  node::NodeRuntime runtime = node::NodeRuntime::make(miner, [now] { return now; });
  runtime.consensus.set_local_validator(miner, election_keypair_of(miner));
  runtime.consensus.set_validators({consensus::Participant{miner, 1}});
  EXPECT_TRUE(node::attach_storage(runtime, dir).has_value());
  return runtime;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace orvane::tools::testing
