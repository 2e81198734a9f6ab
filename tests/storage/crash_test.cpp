// Kills a process that is persisting chain states, at random moments and many times over, and
// checks after every reopening that the store holds exactly one of the states it was given,
// whole, and none older than the last one acknowledged.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kill_states.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using testing::drain_acks;

constexpr int kRounds = 10;

std::optional<std::uint64_t> stored_height(const Storage& storage) {
  auto value = storage.tree_get(kChainStateTree, testing::text_bytes(kHeightKey));
  if (!value || !value->has_value()) return std::nullopt;
  return height_of_key(**value);
}

TEST(CrashTest, EveryReopenFindsExactlyOnePersistedStateWhole) {
  testing::TempDir dir;
  const std::string db_path = dir.db_path();
  {
    ChainState state;
    state.storage = testing::open_or_die(dir.config());
    testing::fill_numbered_state(state, 0);
    ASSERT_TRUE(persist_chain_state(state));
  }

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 30'000);

  std::uint64_t stored = 0;
  int in_flight_landed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string first = std::to_string(stored + 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::execl(ORVANE_KILL_WRITER_PATH, ORVANE_KILL_WRITER_PATH, db_path.c_str(), first.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);

    // Once the first state is acknowledged the writer is in its loop; kill it somewhere in it.
    std::uint64_t first_ack = 0;
    ASSERT_EQ(::read(pipe_fds[0], &first_ack, sizeof first_ack),
              static_cast<ssize_t>(sizeof first_ack))
        << "the writer stopped before its first persist";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;
    const std::uint64_t acked = drain_acks(pipe_fds[0]).value_or(first_ack);
    ::close(pipe_fds[0]);
    EXPECT_EQ(first_ack, stored + 1);

    Storage storage = testing::open_or_die(dir.config());
    auto height = stored_height(storage);
    ASSERT_TRUE(height.has_value());
    // Nothing acknowledged is lost; at most the one persist under way when the kill came landed.
    ASSERT_GE(*height, acked);
    ASSERT_LE(*height, acked + 1);
    if (*height == acked + 1) ++in_flight_landed;
    auto trees = testing::stored_trees(storage);
    ASSERT_TRUE(trees.has_value());
    ASSERT_TRUE(*trees == testing::expected_trees(*height))
        << "the store does not hold state " << *height << " whole";
    stored = *height;
  }
  std::printf("%d rounds, states up to %llu, %d unacknowledged persists found landed\n", kRounds,
              static_cast<unsigned long long>(stored), in_flight_landed);
}

}  // namespace
}  // namespace orvane::storage
