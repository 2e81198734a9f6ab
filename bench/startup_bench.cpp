// Start-up on stores of 1,000, 10,000 and 100,000 blocks: the node started as the daemon starts
// it (store attached, chain restored, fork-choice tree seeded) on a store holding the state
// checkpoints a running node leaves (it starts from the one at least kStateCheckpointDepth blocks
// below the tip, so the 1,000-block store replays from genesis), beside the same start on the
// same store without them (the replay of every block from genesis, as a store of an older node
// starts), measured in the same run, with the time the tree's seeding takes beside that of a seeding
// with every stored block. And the start of a node on an empty data directory, up to
// where its main loop sends its first block request, beside the same start on an existing store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "node/runtime/chain_anchor.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/state_checkpoint.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime_chain_fixture.h"
#include "storage/startup_load.h"
#include "support/scratch_dir.h"

using namespace orvane;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of each step of a start.
struct StartSteps {
  double attach = 0;  // the store opened, the chain state loaded (or installed from the checkpoint)
  double restore = 0;  // the ledgers restored, the blocks above replayed
  double tree = 0;     // the fork-choice tree seeded from the stored blocks
};

// A node electing the chain's proposer, started on the store at `path` as the daemon starts it
// (restore_chain_at_start's steps for a store without a snapshot anchor, each timed).
node::NodeRuntime start_on(const std::string& path, StartSteps* steps = nullptr,
                           std::uint64_t tree_seed_depth = node::kTreeSeedDepth) {
  node::NodeRuntime runtime = node::testing::make_runtime();
  runtime.tree_seed_depth = tree_seed_depth;
  const core::Address& proposer = node::testing::chain_proposer().address;
  runtime.consensus.set_local_validator(proposer, fixtures::vrf_key_of(proposer));
  auto start = Clock::now();
  if (!node::attach_storage(runtime, path)) std::abort();
  const double attach = seconds_since(start);
  start = Clock::now();
  auto anchored = node::restore_from_snapshot_column(runtime);
  if (!anchored || *anchored) std::abort();
  if (node::restore_runtime(runtime) > 0) runtime.chain_synced = true;
  const double restore = seconds_since(start);
  start = Clock::now();
  node::rebuild_chain_anchor(runtime);
  if (steps != nullptr) *steps = StartSteps{attach, restore, seconds_since(start)};
  return runtime;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Every state checkpoint key removed from the store at `path`: the store of an older node.
void remove_checkpoints(const std::string& path) {
  auto store = storage::open_storage(storage::StorageConfig{path, 8});
  if (!store) std::abort();
  auto tree = store->lookup_tree(storage::kChainStateTree);
  if (!tree) std::abort();
  storage::WriteBatch batch;
  for (std::string_view key : node::kStateCheckpointKeys) {
    batch.remove(*tree,
                 core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  if (!store->write(batch, storage::Durability::kSynced)) std::abort();
}

// A store as a running node leaves it at `blocks` sealed coinbase-only blocks: all but the last
// kStateCheckpointDepth committed straight to the store, the node started on them and given the
// checkpoint it would have written there, then the last ones applied by the node itself, which
// writes the checkpoint at the tip. The reference is the start of a copy without checkpoints,
// which replays every block from genesis, timed once.
struct StoredChain {
  explicit StoredChain(std::uint64_t blocks) : height(blocks) {
    const std::uint64_t below = blocks - node::kStateCheckpointDepth;
    core::Block last = core::Block::genesis();
    {
      auto store = storage::open_storage(storage::StorageConfig{dir.db(), 8});
      auto state = storage::load_chain_state(*store);
      // Synced once at the end, not per block: the figures measure the start, not the making.
      state->commit_durability = storage::Durability::kLogged;
      (void)state->apply_block(last);
      for (std::uint64_t h = 1; h <= below; ++h) {
        last = node::testing::block_after(last);
        if (!state->apply_block(last)) std::abort();
      }
      if (!store->sync()) std::abort();
    }
    {
      node::NodeRuntime runtime = start_on(dir.db());
      if (runtime.height != below) fail("the start did not reach the stored tip");
      if (below > 0 && !node::write_state_checkpoint(runtime))
        fail("the checkpoint was not written");
      // The node's clock stands just after each block it takes, however long the chain.
      runtime.clock = [&last] { return last.header.timestamp + 1; };
      while (runtime.height < blocks) {
        last = node::testing::block_after(last);
        if (node::handle_network_block(runtime, last, "bench").outcome !=
            node::BlockOutcome::applied) {
          fail("the node refused a block of the chain");
        }
      }
    }
    const bench::ScratchDir copy;
    std::filesystem::copy(dir.db(), copy.db(), std::filesystem::copy_options::recursive);
    remove_checkpoints(copy.db());
    const auto start = Clock::now();
    node::NodeRuntime replayed = start_on(copy.db());
    full_replay_seconds = seconds_since(start);
    if (replayed.height != blocks) fail("the replay from genesis did not reach the stored tip");
  }
  bench::ScratchDir dir;
  std::uint64_t height;
  double full_replay_seconds = 0;
};

const StoredChain& stored_chain(std::uint64_t blocks) {
  static std::map<std::uint64_t, std::unique_ptr<StoredChain>> chains;
  auto& chain = chains[blocks];
  if (!chain) chain = std::make_unique<StoredChain>(blocks);
  return *chain;
}

void BM_StartUpFromCheckpoint(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const std::uint64_t blocks = static_cast<std::uint64_t>(state.range(0));
  const StoredChain& chain = stored_chain(blocks);
  double total = 0;
  StartSteps sum;
  for (auto _ : state) {
    StartSteps steps;
    const auto start = Clock::now();
    node::NodeRuntime runtime = start_on(chain.dir.db(), &steps);
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    total += seconds;
    sum.attach += steps.attach;
    sum.restore += steps.restore;
    sum.tree += steps.tree;
    if (runtime.height != blocks) {
      state.SkipWithError("the start did not reach the stored tip");
      return;
    }
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["from_checkpoint_s"] = mean;
  state.counters["ref_full_replay_s"] = chain.full_replay_seconds;
  state.counters["full_replay_over_checkpoint"] = chain.full_replay_seconds / mean;
  const double n = static_cast<double>(state.iterations());
  state.counters["attach_s"] = sum.attach / n;
  state.counters["restore_s"] = sum.restore / n;
  state.counters["tree_seed_s"] = sum.tree / n;
  // What the start installs and what it seeds the tree with: the first follows the live state
  // (here every coinbase of the chain stays unspent), the second is bounded by the reorganisation
  // window whatever the chain's length.
  {
    node::NodeRuntime started = start_on(chain.dir.db());
    state.counters["live_outputs"] =
        static_cast<double>(started.chain_state->unspent_utxos().size());
    state.counters["tree_blocks"] = static_cast<double>(started.block_tree->size());
  }
  // The reference: the same start seeding the tree with every stored block, as a start did
  // before the tree was seeded from near the tip.
  StartSteps whole;
  node::NodeRuntime whole_tree = start_on(chain.dir.db(), &whole, UINT64_MAX);
  state.counters["ref_whole_tree_seed_s"] = whole.tree;
  state.counters["ref_whole_tree_blocks"] = static_cast<double>(whole_tree.block_tree->size());
}
BENCHMARK(BM_StartUpFromCheckpoint)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A fresh node's start on an empty data directory (the store created, genesis applied), up to
// where its main loop sends the first block request, beside the same start on the 1,000-block
// store.
void BM_FreshStartBesideExisting(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const StoredChain& chain = stored_chain(1'000);
  double fresh_total = 0;
  double existing_total = 0;
  for (auto _ : state) {
    const bench::ScratchDir empty;
    auto start = Clock::now();
    std::optional<node::NodeRuntime> fresh(start_on(empty.db()));
    const double fresh_seconds = seconds_since(start);
    fresh.reset();
    start = Clock::now();
    std::optional<node::NodeRuntime> existing(start_on(chain.dir.db()));
    const double existing_seconds = seconds_since(start);
    existing.reset();
    state.SetIterationTime(fresh_seconds);
    fresh_total += fresh_seconds;
    existing_total += existing_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fresh_s"] = fresh_total / n;
  state.counters["ref_existing_1k_s"] = existing_total / n;
}
BENCHMARK(BM_FreshStartBesideExisting)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
