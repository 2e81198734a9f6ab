// Reorganisations on a stored chain of 10,010 blocks: a one-block switch to a smaller sibling of the
// tip and a 100-block switch to a longer branch, each beside the extension of the same chain by
// one block, measured in the same run. A switch undoes the abandoned branch in place and replays
// from the ledger checkpoint at or below the fork (one for each of the last 128 blocks and one
// every 64 heights below them, by extension or by the start-up replay) when the undo is exact;
// otherwise it replays the winning chain from genesis, and its figure over the extension is what
// that replay costs. Then the memory a runtime holds once it has loaded the chain, and that of its
// block tree beside the same tree holding every body (the reference) and the bytes of the chain's
// blocks. The extension is also measured on a chain of 1,010 blocks in the same run, fresh and
// after live blocks, so that the share of a block's cost that grows with the history below it
// shows beside the full chain's. Then the memory of a runtime that followed both chains from
// genesis beside the same runtime loading each from its store. Last, switches of 1 to 300 blocks
// on both chains, freshly restarted and after live blocks, each beside a raw synced store write of
// the same run: a switch's cost should follow its depth and not the chain's length. And switches
// of 1 and 100 blocks over blocks whose contracts ran (a deployment, then calls that store, log
// and pay gas), on both chains, beside the same switch once the undone blocks' contract priors are
// taken away, which sends it down the replay of the winning chain from genesis: the way every
// switch over contract runs went before their undo was exact.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "consensus/header_proofs.h"
#include "fixtures/allocations.h"
#include "fixtures/log_capture.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime_chain_fixture.h"
#include "storage/block_reads.h"
#include "storage/log.h"
#include "storage/startup_load.h"
#include "storage/storage.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "vm/vm_fixture.h"
#include "support/scratch_dir.h"

using namespace orvane;

namespace {

// Both chains end ten blocks above a multiple of 1,000, the stake ledger's checkpoint interval, so
// that a switch of up to ten blocks stays above it and a switch of 100 blocks crosses it; a chain
// ending on that grid would have every switch cross it.
constexpr std::uint64_t kChainBlocks = 10'010;

// The stored chain, built once: sealed coinbase-only blocks committed straight to a store.
struct StoredChain {
  explicit StoredChain(std::uint64_t length) {
    auto store = storage::open_storage(storage::StorageConfig{dir.db(), 8});
    auto state = storage::load_chain_state(*store);
    (void)state->apply_block(core::Block::genesis());
    blocks.push_back(core::Block::genesis());
    for (std::uint64_t h = 1; h <= length; ++h) {
      blocks.push_back(node::testing::block_after(blocks.back()));
      if (!state->apply_block(blocks.back())) std::abort();
      block_bytes += blocks.back().encoded_size();
    }
  }

  // A runtime restarted on a copy of the store in `copy`, as the node comes up: restore, then the
  // seeded tree. Each run switches its own copy, so every run starts from the same chain.
  node::NodeRuntime restart(const bench::ScratchDir& copy) const {
    std::filesystem::copy(dir.db(), copy.db(), std::filesystem::copy_options::recursive);
    return reopen(copy);
  }

  // A runtime started on the store in `at`, whatever it holds (an empty directory: a fresh node).
  node::NodeRuntime reopen(const bench::ScratchDir& at) const {
    node::NodeRuntime runtime = node::testing::make_runtime();
    const core::Address& proposer = node::testing::chain_proposer().address;
    runtime.consensus.set_local_validator(proposer, fixtures::vrf_key_of(proposer));
    if (!node::attach_storage(runtime, at.db())) std::abort();
    node::restore_runtime(runtime);
    node::rebuild_chain_anchor(runtime);
    return runtime;
  }

  bench::ScratchDir dir;
  std::vector<core::Block> blocks;
  std::uint64_t block_bytes = 0;
};

const StoredChain& chain() {
  static const StoredChain stored(kChainBlocks);
  return stored;
}

// About a tenth of the length: the extension's cost on it beside that on the full chain shows how
// much of a block's cost grows with the history below it.
constexpr std::uint64_t kShortChainBlocks = 1'010;

const StoredChain& short_chain() {
  static const StoredChain stored(kShortChainBlocks);
  return stored;
}

struct Quiet {
  fixtures::LogCapture capture{{node::runtime_log(), storage::state_log()}, spdlog::level::warn};
};

// Feeds `last` after `before` (untimed) and times `last` alone; stops with an error unless the
// runtime applied it.
void time_block(benchmark::State& state, const std::vector<core::Block>& before,
                const core::Block& last, const StoredChain& on = chain()) {
  Quiet quiet;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchDir copy;
    std::optional<node::NodeRuntime> runtime(on.restart(copy));
    for (const core::Block& block : before)
      (void)node::handle_network_block(*runtime, block, "peer");
    state.ResumeTiming();
    const auto result = node::handle_network_block(*runtime, last, "peer");
    state.PauseTiming();
    const std::uint64_t height = runtime->height;
    runtime.reset();
    state.ResumeTiming();
    if (result.outcome != node::BlockOutcome::applied) {
      const std::string why =
          "block #" + std::to_string(last.header.height) + " not applied: outcome " +
          std::to_string(static_cast<int>(result.outcome)) + " at height " + std::to_string(height);
      state.SkipWithError(why.c_str());
      break;
    }
  }
}

void BM_ExtendByOneBlock(benchmark::State& state) {
  time_block(state, {}, node::testing::block_after(chain().blocks.back()));
}

// The same extension on the short chain, and then the fourth of four live blocks on each
// chain: a runtime that has extended the chain itself, as a running node does every block.
void BM_ExtendByOneBlockShortChain(benchmark::State& state) {
  time_block(state, {}, node::testing::block_after(short_chain().blocks.back()), short_chain());
}

void time_live_block(benchmark::State& state, const StoredChain& on) {
  std::vector<core::Block> live = node::testing::blocks_after(on.blocks.back(), 4);
  const core::Block last = live.back();
  live.pop_back();
  time_block(state, live, last, on);
}

void BM_ExtendLiveChain(benchmark::State& state) { time_live_block(state, chain()); }
void BM_ExtendLiveShortChain(benchmark::State& state) { time_live_block(state, short_chain()); }

void BM_ReorgOneBlock(benchmark::State& state) {
  // A sibling of the tip with a smaller hash: the tie goes to it.
  const core::Block& parent = chain().blocks[kChainBlocks - 1];
  const core::Hash tip = chain().blocks.back().header.hash();
  core::Block sibling;
  for (std::uint64_t gap = 6;; ++gap) {
    sibling = node::testing::block_after(parent, {}, gap);
    if (sibling.header.hash() < tip) break;
  }
  time_block(state, {}, sibling);
}

void BM_ReorgOneBlockAfterLiveBlocks(benchmark::State& state) {
  // The same switch once the runtime has extended the chain itself by two blocks: the fork
  // block's ledgers are checkpointed, so the replay starts there instead of at genesis.
  const std::vector<core::Block> live = node::testing::blocks_after(chain().blocks.back(), 2);
  core::Block sibling;
  for (std::uint64_t gap = 6;; ++gap) {
    sibling = node::testing::block_after(live[0], {}, gap);
    if (sibling.header.hash() < live[1].header.hash()) break;
  }
  time_block(state, live, sibling);
}

void BM_Reorg100Blocks(benchmark::State& state) {
  // A branch from 100 below the tip, one block longer: its last block triggers the switch. Its
  // block at the tip's height must lose the tie, or the switch would come one block early.
  const core::Hash tip = chain().blocks.back().header.hash();
  std::vector<core::Block> branch;
  for (std::uint64_t gap = 6; branch.empty() || branch[99].header.hash() < tip; ++gap) {
    branch = node::testing::blocks_after(chain().blocks[kChainBlocks - 100], 101, gap);
  }
  const core::Block last = branch.back();
  branch.pop_back();
  time_block(state, branch, last);
}

// The mean time of one synced write of `bytes` bytes into a fresh store: the raw store write a
// reorganisation's cost is read against, measured in the same run.
double synced_write_ms(std::size_t bytes) {
  bench::ScratchDir dir;
  auto store = storage::open_storage(storage::StorageConfig{dir.db(), 8});
  if (!store) std::abort();
  auto tree = store->lookup_tree(storage::kBlocksTree);
  if (!tree) std::abort();
  const core::Bytes value(bytes, 0x5a);
  constexpr int kWrites = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    storage::WriteBatch batch;
    batch.put(*tree, storage::height_key(static_cast<std::uint64_t>(i)), value);
    if (!store->write(batch, storage::Durability::kSynced)) std::abort();
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / kWrites;
}

// A switch of depth k (range 1) on the short or the full chain (range 0: 0 or 1): a branch of
// k blocks from k below the tip whose last block wins the tie at the tip's height, so k blocks are
// undone and k applied. Range 2 = 0: on a freshly restarted runtime; 1: once the runtime has
// extended the chain by k + 1 live blocks itself and the fork is the first of them. A depth of 300
// forks below the checkpoints of the latest blocks, so its switch starts at the checkpoint on the
// grid below the fork. Beside the switch: one synced store write of a block's bytes, measured in
// the same run, and the switch's time over 2k such writes.
void BM_ReorgDepth(benchmark::State& state) {
  const StoredChain& on = state.range(0) == 0 ? short_chain() : chain();
  const auto depth = static_cast<std::size_t>(state.range(1));
  const bool live = state.range(2) == 1;
  std::vector<core::Block> before;
  const core::Block* fork = &on.blocks[on.blocks.size() - 1 - depth];
  core::Hash tip = on.blocks.back().header.hash();
  if (live) {
    before = node::testing::blocks_after(on.blocks.back(), depth + 1);
    fork = &before[0];
    tip = before.back().header.hash();
  }
  std::vector<core::Block> branch;
  for (std::uint64_t gap = 6; branch.empty() || !(branch.back().header.hash() < tip); ++gap) {
    branch = node::testing::blocks_after(*fork, depth, gap);
  }
  const core::Block last = branch.back();
  branch.pop_back();
  before.insert(before.end(), branch.begin(), branch.end());

  Quiet quiet;
  double reorg_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchDir copy;
    std::optional<node::NodeRuntime> runtime(on.restart(copy));
    for (const core::Block& block : before)
      (void)node::handle_network_block(*runtime, block, "peer");
    // Every run's switch checks the winning headers' proofs, as a node does the first time it
    // judges them, not only the first run's.
    consensus::forget_header_proofs();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto result = node::handle_network_block(*runtime, last, "peer");
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    reorg_ms += took.count();
    const bool switched =
        result.outcome == node::BlockOutcome::applied && runtime->tip_hash == last.header.hash();
    runtime.reset();
    state.ResumeTiming();
    if (!switched) {
      state.SkipWithError("the branch's last block did not become the tip");
      break;
    }
  }
  const double write_ms = synced_write_ms(last.encoded_size());
  reorg_ms /= static_cast<double>(state.iterations());
  state.counters["chain_blocks"] = static_cast<double>(on.blocks.size() - 1);
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["reorg_ms"] = reorg_ms;
  state.counters["ref_synced_write_ms"] = write_ms;
  state.counters["reorg_over_2k_writes"] = reorg_ms / (2.0 * static_cast<double>(depth) * write_ms);
}

// "call" stores the first byte of its input under "k" and logs it.
const core::Bytes& storing_contract() {
  static const core::Bytes code = vm::testing::contract(R"((memory (export "memory") 1)
    (data (i32.const 0) "kvlog")
    (func (export "deploy") (result i32) (i32.const 0))
    (func (export "call") (result i32)
      (drop (call $input_read (i32.const 1)))
      (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
      (drop (call $emit_log (i32.const 2) (i32.const 3) (i32.const 1) (i32.const 1)))
      (i32.const 0)))");
  return code;
}

// An unspent, unlocked output of `owner` in the runtime's chain state.
std::optional<core::UtxoEntry> coins_of(const node::NodeRuntime& runtime,
                                        const core::Address& owner) {
  for (const auto& [key, entry] : runtime.chain_state->utxos) {
    if (!entry.spent && entry.recipient == owner && entry.lock_data.empty()) return entry;
  }
  return std::nullopt;
}

// The live blocks of a switch over contract runs on `on`, each built on the state the ones before
// it leave: the first moves a coinbase share of the proposer to the sender, the next deploys the
// contract and each after calls it, all paid by the sender's one output. The first is the fork.
std::vector<core::Block> contract_blocks(const StoredChain& on, std::size_t runs) {
  const fixtures::TestKey sender = fixtures::test_key(2);
  const fixtures::TestKey& proposer = node::testing::chain_proposer();
  bench::ScratchDir copy;
  node::NodeRuntime runtime = on.restart(copy);
  std::vector<core::Block> blocks;
  auto extend = [&](std::vector<core::Transaction> txs) {
    blocks.push_back(node::testing::block_after(blocks.empty() ? on.blocks.back() : blocks.back(),
                                                std::move(txs)));
    if (node::handle_network_block(runtime, blocks.back(), "peer").outcome !=
        node::BlockOutcome::applied)
      std::abort();
  };
  const auto share = coins_of(runtime, proposer.address);
  if (!share) std::abort();
  core::Transaction move =
      core::Transaction::make(fixtures::fixed_clock()).with_type(core::TransactionType::Transfer{});
  move.inputs = {core::TxInput{share->tx_hash, share->output_index, {}}};
  move.outputs = {core::TxOutput{sender.address, share->amount, {}}};
  extend({fixtures::signed_by(std::move(move), proposer)});
  for (std::size_t run = 0; run < runs; ++run) {
    const auto in = coins_of(runtime, sender.address);
    if (!in) std::abort();
    core::Transaction tx;
    if (run == 0) {
      core::ContractDeployPayload payload;
      payload.code = storing_contract();
      tx = core::Transaction::make(fixtures::fixed_clock())
               .with_type(core::TransactionType::ContractDeployment{std::move(payload)});
    } else {
      core::ContractExecPayload payload;
      payload.target = runtime.chain_state->contracts.begin()->first;
      payload.function = "call";
      payload.args = core::Bytes{static_cast<std::uint8_t>(run)};
      tx = core::Transaction::make(fixtures::fixed_clock())
               .with_type(core::TransactionType::ContractExecution{std::move(payload)});
    }
    tx.gas_limit = 200'000;
    tx.gas_price = 1;
    tx.nonce = run + 1;
    tx.inputs = {core::TxInput{in->tx_hash, in->output_index, {}}};
    tx.outputs = {core::TxOutput{
        sender.address, core::Amount{in->amount.value - core::kBaseUnitsPerCoin / 10}, {}}};
    extend({fixtures::signed_by(std::move(tx), sender)});
  }
  return blocks;
}

// A switch of depth k (range 1) on the short or the full chain (range 0) whose k undone blocks
// all ran contracts: the runtime extends the chain by the k + 1 blocks of contract_blocks, then a
// branch of k coinbase-only blocks from the first of them wins the tie at the tip's height.
// Range 2 = 1: the reference, the same switch with the contract priors of the undone blocks
// taken away first, so that their undo is not exact and the winning chain is replayed whole.
void BM_ReorgOverContractRuns(benchmark::State& state) {
  const StoredChain& on = state.range(0) == 0 ? short_chain() : chain();
  const auto depth = static_cast<std::size_t>(state.range(1));
  const bool without_priors = state.range(2) == 1;
  Quiet quiet;
  std::vector<core::Block> before = contract_blocks(on, depth);
  const core::Hash tip = before.back().header.hash();
  std::vector<core::Block> branch;
  for (std::uint64_t gap = 6; branch.empty() || !(branch.back().header.hash() < tip); ++gap) {
    branch = node::testing::blocks_after(before[0], depth, gap);
  }
  const core::Block last = branch.back();
  branch.pop_back();
  before.insert(before.end(), branch.begin(), branch.end());

  double reorg_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchDir copy;
    std::optional<node::NodeRuntime> runtime(on.restart(copy));
    for (const core::Block& block : before)
      (void)node::handle_network_block(*runtime, block, "peer");
    if (without_priors) {
      for (auto& [height, priors] : runtime->chain_state->block_priors) {
        if (height > on.blocks.size()) priors.contract.reset();
      }
    }
    consensus::forget_header_proofs();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto result = node::handle_network_block(*runtime, last, "peer");
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    reorg_ms += took.count();
    const bool switched = result.outcome == node::BlockOutcome::applied &&
                          runtime->tip_hash == last.header.hash() &&
                          runtime->chain_state->contracts.empty();
    runtime.reset();
    state.ResumeTiming();
    if (!switched) {
      state.SkipWithError("the branch's last block did not become the tip, or a contract stayed");
      break;
    }
  }
  state.counters["chain_blocks"] = static_cast<double>(on.blocks.size() - 1);
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["reorg_ms"] = reorg_ms / static_cast<double>(state.iterations());
}

void BM_LoadedChainMemory(benchmark::State& state) {
  Quiet quiet;
  std::size_t held = 0;
  std::size_t resident = 0;
  std::size_t every_body = 0;
  std::size_t released = 0;
  for (auto _ : state) {
    bench::ScratchDir copy;
    const std::size_t before = fixtures::allocated_bytes();
    std::optional<node::NodeRuntime> runtime(chain().restart(copy));
    held = fixtures::allocated_bytes() - before;
    resident = runtime->block_tree->resident_bodies();
    // The same tree built beside it, holding every body and then releasing the deep ones.
    const std::size_t tree_start = fixtures::allocated_bytes();
    std::optional<node::BlockTree> tree(std::in_place, core::Block::genesis());
    for (const core::Block& block : chain().blocks) tree->insert_block(block);
    tree->select_canonical_tip();
    every_body = fixtures::allocated_bytes() - tree_start;
    tree->release_deep_bodies(node::stored_body_reader(*runtime));
    released = fixtures::allocated_bytes() - tree_start;
    tree.reset();
    state.PauseTiming();
    runtime.reset();
    state.ResumeTiming();
  }
  state.counters["runtime_bytes"] = static_cast<double>(held);
  state.counters["tree_bytes"] = static_cast<double>(released);
  state.counters["ref_tree_every_body_bytes"] = static_cast<double>(every_body);
  state.counters["ref_block_bytes"] = static_cast<double>(chain().block_bytes);
  state.counters["resident_bodies"] = static_cast<double>(resident);
  state.counters["tree_blocks"] = static_cast<double>(kChainBlocks + 1);
}

// The memory of a runtime that followed the short chain block by block from genesis, as a syncing
// node does, beside that of the same runtime loading the same chain from its store: what following
// leaves behind that loading does not.
void BM_FollowedChainMemory(benchmark::State& state) {
  Quiet quiet;
  const StoredChain& followed_chain = state.range(0) == 0 ? short_chain() : chain();
  std::size_t followed = 0;
  std::size_t loaded = 0;
  std::size_t checkpoints = 0;
  std::size_t deep_checkpoints = 0;
  std::size_t resident = 0;
  for (auto _ : state) {
    bench::ScratchDir dir;
    const std::size_t before = fixtures::allocated_bytes();
    std::optional<node::NodeRuntime> runtime(followed_chain.reopen(dir));
    for (std::size_t i = 1; i < followed_chain.blocks.size(); ++i) {
      (void)node::handle_network_block(*runtime, followed_chain.blocks[i], "peer");
    }
    if (runtime->height + 1 != followed_chain.blocks.size()) std::abort();
    followed = fixtures::allocated_bytes() - before;
    checkpoints = runtime->ledger_checkpoints.size();
    deep_checkpoints = runtime->deep_checkpoints.size();
    resident = runtime->block_tree->resident_bodies();
    state.PauseTiming();
    runtime.reset();
    const std::size_t load_start = fixtures::allocated_bytes();
    runtime.emplace(followed_chain.reopen(dir));
    loaded = fixtures::allocated_bytes() - load_start;
    runtime.reset();
    state.ResumeTiming();
  }
  state.counters["followed_bytes"] = static_cast<double>(followed);
  state.counters["ref_loaded_bytes"] = static_cast<double>(loaded);
  state.counters["ledger_checkpoints"] = static_cast<double>(checkpoints);
  state.counters["deep_checkpoints"] = static_cast<double>(deep_checkpoints);
  state.counters["resident_bodies"] = static_cast<double>(resident);
  state.counters["chain_blocks"] = static_cast<double>(followed_chain.blocks.size() - 1);
}

}  // namespace

BENCHMARK(BM_ExtendByOneBlock)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtendByOneBlockShortChain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtendLiveChain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtendLiveShortChain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReorgOneBlock)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReorgOneBlockAfterLiveBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reorg100Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReorgDepth)
    ->ArgsProduct({{0, 1}, {1, 2, 5, 10, 100, 300}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_ReorgOverContractRuns)
    ->ArgsProduct({{0, 1}, {1, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_LoadedChainMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FollowedChainMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
