// Catching up over the network beside the node's own start-up replay, in one run: a serving node
// holding a chain of 2,000 or 10,000 blocks on loopback, a fresh follower over P2P block sync, a fresh follower
// over HTTP sync, and the start-up replay of a copy of the same store as the reference. The nodes
// are started as the daemon starts them (RPC server, P2P layer, HTTP sync client, main loop) on
// one multi-threaded I/O context; each follower's figure is the chain's blocks over the time from
// its start to its RPC height reaching the serving node's tip. Beside them: the same chain fed to
// a runtime as sync answers are, without the transports, and a P2P follower's memory once it
// caught up beside the start-up load's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "support/scratch_dir.h"
#include "fixtures/allocations.h"
#include "node/daemon/main_loop.h"
#include "node/daemon/service_start.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "node/runtime_chain_fixture.h"
#include "rpc/rpc_state.h"
#include "rpc/server.h"
#include "storage/startup_load.h"

using namespace orvane;

namespace {

namespace asio = boost::asio;

// The longest chain measured; the chain of each length is built once and kept for the run.
constexpr std::uint64_t kChainBlocks = 10'000;
constexpr auto kCatchUpBound = std::chrono::minutes(10);

// The chain, sealed coinbase-only blocks committed straight to a store, and kept in memory too.
struct StoredChain {
  explicit StoredChain(std::uint64_t length) {
    auto store = storage::open_storage(storage::StorageConfig{dir.db(), 8});
    auto state = storage::load_chain_state(*store);
    core::Block last = core::Block::genesis();
    (void)state->apply_block(last);
    blocks.reserve(length);
    for (std::uint64_t h = 1; h <= length; ++h) {
      last = node::testing::block_after(last);
      if (!state->apply_block(last)) std::abort();
      blocks.push_back(last);
    }
  }
  std::uint64_t tip() const { return blocks.size(); }
  bench::ScratchDir dir;
  std::vector<core::Block> blocks;  // heights 1 to the tip
};

const StoredChain& stored_chain(std::uint64_t length = kChainBlocks) {
  static std::map<std::uint64_t, std::unique_ptr<StoredChain>> chains;
  auto& chain = chains[length];
  if (!chain) chain = std::make_unique<StoredChain>(length);
  return *chain;
}

// A runtime that elects the chain's proposer, restored from the store at `path` as the node
// restores at start-up.
node::NodeRuntime runtime_on(const std::string& path) {
  node::NodeRuntime runtime = node::testing::make_runtime();
  const core::Address& proposer = node::testing::chain_proposer().address;
  runtime.consensus.set_local_validator(proposer, fixtures::vrf_key_of(proposer));
  if (!node::attach_storage(runtime, path)) std::abort();
  node::restore_runtime(runtime);
  node::rebuild_chain_anchor(runtime);
  return runtime;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

node::NodeConfig node_config(const std::string& data_dir) {
  node::NodeConfig config;
  config.data_dir = data_dir;
  config.p2p_listen = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port());
  config.rpc_listen = loopback(free_port());
  config.no_snapshot = true;
  return config;
}

// What the daemon's start-up does after the chain restore, then its main loop, forever.
asio::awaitable<void> run_node(node::NodeRuntime runtime, node::NodeConfig config) {
  auto server = node::bind_rpc_server(*runtime.rpc, config.rpc_listen);
  if (!server) std::abort();
  node::set_consensus_inputs(runtime);
  node::publish_staking_views(runtime);
  co_await node::start_network(runtime, config);
  runtime.rpc->set_chain_height(runtime.height);
  node::spawn_rpc_server(std::move(*server));
  node::HttpSyncStart http =
      node::start_http_sync_services(runtime, config, co_await asio::this_coro::executor);
  // A named local: g++ 12 mishandles temporaries built in a co_await's arguments.
  node::LoopInputs inputs{
      std::move(runtime), std::move(config), {}, std::move(http.peers), std::move(http.cells)};
  co_await node::run_main_loop(std::move(inputs));
}

// The nodes' tasks: one I/O context, run by as many threads as the daemon would use.
class Nodes {
 public:
  Nodes() : work_(asio::make_work_guard(io_)) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Nodes() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  // Starts the node; its RPC height view stays readable after the loop took the runtime.
  rpc::Shared<std::uint64_t> start(node::NodeRuntime runtime, node::NodeConfig config) {
    auto height = runtime.rpc->chain_height;
    asio::co_spawn(io_, run_node(std::move(runtime), std::move(config)), asio::detached);
    return height;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Seconds from the follower's start until its height reaches the chain's tip; 0 past the bound.
double catch_up_seconds(Nodes& nodes, node::NodeConfig config, std::uint64_t tip) {
  const auto started = std::chrono::steady_clock::now();
  node::NodeRuntime runtime = runtime_on(config.data_dir);
  const auto height = nodes.start(std::move(runtime), std::move(config));
  while (height->get() < tip) {
    if (std::chrono::steady_clock::now() - started > kCatchUpBound) return 0.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Seconds of the start-up replay of a copy of the chain's store: the reference of the benchmarks.
double replay_seconds(const StoredChain& chain) {
  const bench::ScratchDir copy;
  std::filesystem::copy(chain.dir.db(), copy.db(), std::filesystem::copy_options::recursive);
  const auto started = std::chrono::steady_clock::now();
  node::NodeRuntime replayed = runtime_on(copy.db());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return replayed.height == chain.tip() ? seconds : 0.0;
}

// Where followers reach a serving node.
struct Serving {
  std::string p2p;  // host:port
  std::string rpc;  // host:port
};

// Starts a node serving the chain's store at `db` and waits until it stands at the tip.
Serving start_serving(Nodes& nodes, const std::string& db, std::uint64_t tip) {
  node::NodeConfig config = node_config(db);
  config.allow_private_inbound = true;
  Serving at{loopback(static_cast<std::uint16_t>(
                 std::stoul(config.p2p_listen.substr(config.p2p_listen.rfind('/') + 1)))),
             config.rpc_listen};
  const auto height = nodes.start(runtime_on(db), std::move(config));
  while (height->get() < tip) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return at;
}

void BM_SyncBesideStartUpReplay(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const StoredChain& chain = stored_chain(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    const double replay = replay_seconds(chain);
    if (replay == 0.0) {
      state.SkipWithError("the start-up replay did not reach the tip");
      return;
    }

    // The followers' stores outlive the nodes that write them.
    const bench::ScratchDir p2p_dir;
    const bench::ScratchDir http_dir;
    Nodes nodes;
    const Serving serving = start_serving(nodes, chain.dir.db(), chain.tip());

    node::NodeConfig p2p = node_config(p2p_dir.db());
    p2p.bootnodes = {serving.p2p};
    const double p2p_seconds = catch_up_seconds(nodes, p2p, chain.tip());

    node::NodeConfig http = node_config(http_dir.db());
    http.p2p_enabled = false;
    http.http_sync_peers = {"http://" + serving.rpc};
    const double http_seconds = catch_up_seconds(nodes, http, chain.tip());
    if (p2p_seconds == 0.0 || http_seconds == 0.0) {
      state.SkipWithError("a follower did not catch up within ten minutes");
      return;
    }

    const double blocks = static_cast<double>(chain.tip());
    const double replay_rate = blocks / replay;
    state.counters["ref_replay_blocks_per_s"] = replay_rate;
    state.counters["p2p_blocks_per_s"] = blocks / p2p_seconds;
    state.counters["http_blocks_per_s"] = blocks / http_seconds;
    state.counters["p2p_over_replay"] = blocks / p2p_seconds / replay_rate;
    state.counters["http_over_replay"] = blocks / http_seconds / replay_rate;
  }
}
// What a syncing follower does with the blocks once they are in, without the transports: the
// chain fed in batches of 100 into a fresh runtime as block-sync responses are, beside the
// start-up replay of the same chain. Its ratio is the ceiling of both sync figures above.
void BM_FeedBesideStartUpReplay(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const StoredChain& chain = stored_chain();
  constexpr std::size_t kBatch = 100;
  for (auto _ : state) {
    const double replay = replay_seconds(chain);
    const bench::ScratchDir dir;
    node::NodeRuntime runtime = runtime_on(dir.db());
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < chain.blocks.size(); at += kBatch) {
      const auto first = chain.blocks.begin() + static_cast<std::ptrdiff_t>(at);
      std::vector<core::Block> batch(
          first, first + static_cast<std::ptrdiff_t>(std::min(kBatch, chain.blocks.size() - at)));
      node::feed_sync_batch(runtime, std::move(batch), "bench-peer");
    }
    const double fed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (replay == 0.0 || runtime.height != chain.tip()) {
      state.SkipWithError("the chain was not replayed or not fed whole");
      return;
    }
    const double blocks = static_cast<double>(chain.tip());
    state.counters["ref_replay_blocks_per_s"] = blocks / replay;
    state.counters["fed_blocks_per_s"] = blocks / fed;
    state.counters["fed_over_replay"] = replay / fed;
  }
}
BENCHMARK(BM_FeedBesideStartUpReplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The memory a follower holds once it caught up over P2P, the daemon's way (its runtime, store,
// download and network), beside what the start-up load of the same chain holds: both the growth
// of the process's live allocations, the serving node already running before either is measured.
void BM_FollowerMemoryBesideLoaded(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const StoredChain& chain = stored_chain();
  for (auto _ : state) {
    const bench::ScratchDir copy;
    std::filesystem::copy(chain.dir.db(), copy.db(), std::filesystem::copy_options::recursive);
    std::size_t loaded = 0;
    {
      const std::size_t before = fixtures::allocated_bytes();
      node::NodeRuntime runtime = runtime_on(copy.db());
      loaded = fixtures::allocated_bytes() - before;
    }

    // The serving node's RPC thread outlives the run and keeps its store open: it serves a copy,
    // so the chain's own store stays free for the benchmark that follows.
    const bench::ScratchDir p2p_dir;
    const bench::ScratchDir serving_dir;
    std::filesystem::copy(chain.dir.db(), serving_dir.db(),
                          std::filesystem::copy_options::recursive);
    Nodes nodes;
    const Serving serving = start_serving(nodes, serving_dir.db(), chain.tip());
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::size_t before = fixtures::allocated_bytes();
    node::NodeConfig p2p = node_config(p2p_dir.db());
    p2p.bootnodes = {serving.p2p};
    if (catch_up_seconds(nodes, p2p, chain.tip()) == 0.0) {
      state.SkipWithError("the follower did not catch up within ten minutes");
      return;
    }
    // What a download leaves once its answers are taken in and its requests served.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t followed = fixtures::allocated_bytes() - before;
    state.counters["p2p_follower_bytes"] = static_cast<double>(followed);
    state.counters["ref_loaded_bytes"] = static_cast<double>(loaded);
    state.counters["follower_over_loaded"] =
        static_cast<double>(followed) / static_cast<double>(loaded);
  }
}
BENCHMARK(BM_FollowerMemoryBesideLoaded)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The followers at each length are fresh nodes; each length replays its own chain as the reference.
BENCHMARK(BM_SyncBesideStartUpReplay)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
