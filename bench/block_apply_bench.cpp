// Block commit throughput: blocks of 1,000 and 5,000 signed transfers applied and persisted
// (one synced atomic write with the block) into RocksDB in a temporary directory, reported as
// transactions per second; the 1,000-transfer commit again over a state holding 200,000 other
// outputs, beside a whole copy of that state; a one-transfer commit over a history of 10,000 and
// 1,000,000 applied transactions, beside a raw synced store write. Beside them, the single-thread
// Ed25519 verification rate of the same machine: a block whose proofs nobody checked before is
// checked on all cores, so its commit should approach that rate times the core count; a block
// whose transactions the mempool admitted (their proofs cached) should pass it many times over.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "core/crypto/keys.h"
#include "core/records/block.h"
#include "core/rules/lock_data.h"
#include "core/rules/reward.h"
#include "storage/admission.h"
#include "storage/chain_state.h"
#include "storage/block_reads.h"
#include "storage/outputs.h"
#include "storage/persistence.h"
#include "storage/startup_load.h"
#include "storage/storage.h"

using namespace orvane;
using namespace orvane::storage;

namespace {

using orvane::bench::ScratchDir;

struct Sender {
  core::Keypair keys;
  core::Address address;
};

std::vector<Sender> make_senders(std::size_t count) {
  std::vector<Sender> senders;
  for (std::size_t i = 0; i < count; ++i) {
    const core::Bytes seed = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                              0xBE};
    Sender s;
    s.keys = core::keypair_from_seed(seed);
    s.address = core::address_from_public_key(s.keys.public_key);
    senders.push_back(s);
  }
  return senders;
}

core::Hash funding_hash(std::size_t i) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[31] = 0xF0;
  return h;
}

// A block at height 1: the canonical coinbase, then `count` transfers, each spending its own
// funding output of 1,000 base units into a payment and change, signed by one of 64 senders.
struct Workload {
  std::vector<Sender> senders = make_senders(64);
  core::Block block;

  explicit Workload(std::size_t count) {
    block = core::Block::genesis();
    block.header.height = 1;
    const core::u128 reward = core::block_reward(1).value;
    core::Transaction coinbase = core::Transaction::make([] {
                                   return std::uint64_t{1'750'000'000};
                                 }).with_type(core::TransactionType::Coinbase{});
    const core::Bytes governance(core::ORVANE_GOVERNANCE.begin(), core::ORVANE_GOVERNANCE.end());
    coinbase.outputs = {{core::dividend_vault_address(), core::Amount{reward * 20 / 100}, {}},
                        {core::treasury_address(), core::Amount{reward * 29 / 100}, governance},
                        {core::team_address(), core::Amount{reward * 11 / 100}, {}}};
    block.transactions.push_back(coinbase);
    for (std::size_t i = 0; i < count; ++i) {
      const Sender& from = senders[i % senders.size()];
      core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
      core::TxInput input;
      input.prev_tx_hash = funding_hash(i);
      tx.inputs.push_back(input);
      tx.outputs.push_back({senders[(i + 1) % senders.size()].address, core::Amount{600}, {}});
      tx.outputs.push_back({from.address, core::Amount{399}, {}});
      tx.nonce = i;
      tx.sender = from.address;
      const core::Hash digest = tx.signing_hash();
      const core::Signature sig = core::sign_message(from.keys.secret, digest.bytes);
      core::Bytes proof(from.keys.public_key.begin(), from.keys.public_key.end());
      proof.insert(proof.end(), sig.begin(), sig.end());
      tx.signature = std::move(proof);
      block.transactions.push_back(std::move(tx));
    }
  }

  // The state as before the block, every round alike: what the last round's block spent and
  // minted goes with its outputs, or each round would take in all the rounds before it.
  void fund(ChainState& state) const {
    state.utxos.clear();
    state.recent_spends.clear();
    state.minted_output_ids.clear();
    state.pruned_minted_ids.clear();
    state.outputs_by_owner.drop();
    state.seen_txs.clear();
    state.block_heights.clear();
    state.activity_action_counts.clear();
    state.activity_report_credited.clear();
    state.activity_ledger = core::ActivityLedger();
    state.height = 0;
    for (std::size_t i = 1; i < block.transactions.size(); ++i) {
      const Sender& from = senders[(i - 1) % senders.size()];
      add_output_utxo(state, funding_hash(i - 1), 0, {from.address, core::Amount{1'000}, {}});
    }
  }
};

// Outputs of earlier blocks that the workload's block does not touch, as a state holds them after
// a while: the commit keeps what it needs to undo a failed write without copying them.
void add_standing_outputs(ChainState& state, std::size_t count) {
  const core::Address owner = make_senders(1).front().address;
  for (std::size_t i = 0; i < count; ++i) {
    core::Hash h = funding_hash(i);
    h.bytes[31] = 0xF1;
    add_output_utxo(state, h, 0, {owner, core::Amount{1}, {}});
  }
}

// Whether the block's sender proofs were checked before the commit, as the mempool checks the
// transactions it admits, or the commit meets them first.
enum class Proofs { kCold, kAdmitted };

// Whether the state keeps its index of outputs by owner (as it does from a chain's first contract
// run on), in which case the timed commit includes the index taking in the block's changes.
enum class OwnerIndex { kNone, kKept };

// Commits the workload's block into a fresh store, round after round, over `standing` outputs of
// earlier blocks; false when the store could not be opened or the block did not commit whole.
bool commit_rounds(benchmark::State& bench, const Workload& workload, std::size_t standing,
                   Proofs proofs = Proofs::kCold, OwnerIndex index = OwnerIndex::kNone) {
  ScratchDir dir;
  auto storage = open_storage(StorageConfig{dir.db(), 64});
  if (!storage) {
    bench.SkipWithError(storage.error().to_string().c_str());
    return false;
  }
  ChainState state;
  state.storage = std::move(*storage);
  sender_proof_cache().clear();
  if (proofs == Proofs::kAdmitted) (void)verify_sender_signatures(workload.block.transactions);
  for (auto _ : bench) {
    bench.PauseTiming();
    workload.fund(state);
    add_standing_outputs(state, standing);
    // The cache holds far more than one block, so the proofs admitted once stay in it.
    if (proofs == Proofs::kCold) sender_proof_cache().clear();
    if (index == OwnerIndex::kKept) (void)state.owner_index();
    bench.ResumeTiming();
    auto outcome = state.apply_block(workload.block);
    if (index == OwnerIndex::kKept) (void)state.owner_index();
    if (!outcome || !outcome->dropped.empty()) {
      bench.SkipWithError("the block did not commit whole");
      return false;
    }
  }
  return true;
}

void BM_CommitBlockOfSignedTransfers(benchmark::State& bench) {
  const auto count = static_cast<std::size_t>(bench.range(0));
  const Workload workload(count);
  if (!commit_rounds(bench, workload, 0)) return;
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(count));
  bench.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_CommitBlockOfSignedTransfers)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same block when the mempool already checked its transactions' proofs on admission.
void BM_CommitBlockOfAdmittedTransfers(benchmark::State& bench) {
  const auto count = static_cast<std::size_t>(bench.range(0));
  const Workload workload(count);
  if (!commit_rounds(bench, workload, 0, Proofs::kAdmitted)) return;
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_CommitBlockOfAdmittedTransfers)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same commit on a state that keeps its index of outputs by owner, with the index taking in
// the block's changes afterwards timed too.
void BM_CommitBlockOfAdmittedTransfersWithOwnerIndex(benchmark::State& bench) {
  const auto count = static_cast<std::size_t>(bench.range(0));
  const Workload workload(count);
  if (!commit_rounds(bench, workload, 0, Proofs::kAdmitted, OwnerIndex::kKept)) return;
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_CommitBlockOfAdmittedTransfersWithOwnerIndex)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The 1,000-transfer commit over a state already holding that many standing outputs.
void BM_CommitBlockOverStandingOutputs(benchmark::State& bench) {
  const Workload workload(1'000);
  if (!commit_rounds(bench, workload, static_cast<std::size_t>(bench.range(0)))) return;
  bench.SetItemsProcessed(bench.iterations() * 1'000);
}
BENCHMARK(BM_CommitBlockOverStandingOutputs)
    ->Arg(0)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference for it: a whole copy of such a state, which committing onto a copy and swapping
// it in on success would add to every block.
void BM_CopyOfStateWithStandingOutputs(benchmark::State& bench) {
  const Workload workload(1'000);
  ChainState state;
  workload.fund(state);
  add_standing_outputs(state, static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    ChainState copy = state.clone();
    benchmark::DoNotOptimize(copy.utxos.size());
  }
}
BENCHMARK(BM_CopyOfStateWithStandingOutputs)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The sender proofs of the 5,000-transfer block alone, checked on all cores as a commit does.
void BM_SenderProofsOnAllCores(benchmark::State& bench) {
  const Workload workload(5'000);
  for (auto _ : bench) {
    bench.PauseTiming();
    sender_proof_cache().clear();
    bench.ResumeTiming();
    const std::vector<bool> verdicts = verify_sender_signatures(workload.block.transactions);
    benchmark::DoNotOptimize(verdicts.size());
  }
  bench.SetItemsProcessed(bench.iterations() * 5'000);
}
BENCHMARK(BM_SenderProofsOnAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: Ed25519 verifications per second on one thread.
void BM_Ed25519VerifyOneThread(benchmark::State& bench) {
  const std::vector<Sender> senders = make_senders(16);
  std::vector<core::Hash> digests(16);
  std::vector<core::Signature> signatures(16);
  for (std::size_t i = 0; i < 16; ++i) {
    digests[i].bytes.fill(static_cast<std::uint8_t>(i));
    signatures[i] = core::sign_message(senders[i].keys.secret, digests[i].bytes);
  }
  std::size_t i = 0;
  for (auto _ : bench) {
    const bool ok =
        core::verify_signature_32(senders[i].keys.public_key, digests[i], signatures[i]);
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % senders.size();
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Ed25519VerifyOneThread);

// One signed transfer per block, each spending its own funding output, at heights 1, 2, ...; the
// coinbase of each carries its height, so that every block adds an applied transaction.
struct OneTransferBlocks {
  std::vector<Sender> senders = make_senders(2);
  std::vector<core::Block> blocks;

  explicit OneTransferBlocks(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t height = i + 1;
      core::Block block = core::Block::genesis();
      block.header.height = height;
      const core::u128 reward = core::block_reward(height).value;
      core::Transaction coinbase = core::Transaction::make([] {
                                     return std::uint64_t{1'750'000'000};
                                   }).with_type(core::TransactionType::Coinbase{});
      coinbase.nonce = height;
      const core::Bytes governance(core::ORVANE_GOVERNANCE.begin(), core::ORVANE_GOVERNANCE.end());
      coinbase.outputs = {{core::dividend_vault_address(), core::Amount{reward * 20 / 100}, {}},
                          {core::treasury_address(), core::Amount{reward * 29 / 100}, governance},
                          {core::team_address(), core::Amount{reward * 11 / 100}, {}}};
      block.transactions.push_back(coinbase);
      core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
      core::TxInput input;
      input.prev_tx_hash = funding_hash(i);
      tx.inputs.push_back(input);
      tx.outputs.push_back({senders[1].address, core::Amount{600}, {}});
      tx.outputs.push_back({senders[0].address, core::Amount{399}, {}});
      tx.nonce = i;
      tx.sender = senders[0].address;
      const core::Signature sig =
          core::sign_message(senders[0].keys.secret, tx.signing_hash().bytes);
      core::Bytes proof(senders[0].keys.public_key.begin(), senders[0].keys.public_key.end());
      proof.insert(proof.end(), sig.begin(), sig.end());
      tx.signature = std::move(proof);
      block.transactions.push_back(std::move(tx));
      blocks.push_back(std::move(block));
    }
  }
};

core::Hash history_hash(std::size_t i, std::uint8_t tag) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  h.bytes[30] = tag;
  return h;
}

constexpr std::size_t kHistoryBlocks = 100;

// A one-transfer commit over a history of `range(0)` applied transactions, with as many credited
// reports, already in the store: what the commit costs and writes must not grow with them.
void BM_CommitOneTransferOverHistory(benchmark::State& bench) {
  const auto history = static_cast<std::size_t>(bench.range(0));
  static const OneTransferBlocks workload(kHistoryBlocks);
  ScratchDir dir;
  auto storage = open_storage(StorageConfig{dir.db(), 64});
  if (!storage) {
    bench.SkipWithError(storage.error().to_string().c_str());
    return;
  }
  ChainState state;
  state.storage = std::move(*storage);
  for (std::size_t i = 0; i < history; ++i) {
    state.seen_txs.insert(history_hash(i, 1));
    state.activity_report_credited.emplace(history_hash(i, 2), 1);
  }
  for (std::size_t i = 0; i < workload.blocks.size(); ++i) {
    add_output_utxo(state, funding_hash(i), 0,
                    {workload.senders[0].address, core::Amount{1'000}, {}});
  }
  if (auto persisted = persist_chain_state(state); !persisted) {
    bench.SkipWithError(persisted.error().to_string().c_str());
    return;
  }
  const std::uint64_t written_before = state.storage->batch_bytes_written();
  std::size_t next = 0;
  for (auto _ : bench) {
    auto outcome = state.apply_block(workload.blocks[next++]);
    if (!outcome || !outcome->dropped.empty()) {
      bench.SkipWithError("the block did not commit whole");
      return;
    }
  }
  bench.counters["bytes_per_block"] =
      static_cast<double>(state.storage->batch_bytes_written() - written_before) /
      static_cast<double>(next);
  bench.counters["seen_txs"] = static_cast<double>(state.seen_txs.size());
}
BENCHMARK(BM_CommitOneTransferOverHistory)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(kHistoryBlocks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: one synced write of a batch of the size such a commit writes, straight to the
// store: a one-transfer commit's, and the 5,000-transfer commit's (2.25 MB, the block most of it).
void BM_RawSyncedStoreWrite(benchmark::State& bench) {
  ScratchDir dir;
  auto storage = open_storage(StorageConfig{dir.db(), 64});
  if (!storage) {
    bench.SkipWithError(storage.error().to_string().c_str());
    return;
  }
  auto tree = storage->lookup_tree(kBlocksTree);
  if (!tree) return;
  const core::Bytes value(static_cast<std::size_t>(bench.range(0)), 0x5A);
  std::uint64_t key = 0;
  for (auto _ : bench) {
    WriteBatch batch;
    const core::Bytes k = height_key(key++);
    batch.put(*tree, k, value);
    if (auto written = storage->write(batch, Durability::kSynced); !written) {
      bench.SkipWithError(written.error().to_string().c_str());
      return;
    }
  }
}
BENCHMARK(BM_RawSyncedStoreWrite)
    ->Arg(4'096)
    ->Arg(2'250'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A stored chain of kStartupBlocks blocks committed by this node: each block after genesis has
// the canonical coinbase and one signed transfer spending the change of the one before. `plain`
// is a copy of the same store without the blocks' admission records, which the start-up load then
// replays as it did before it kept the commit's proof verdicts: checking every proof.
constexpr std::size_t kStartupBlocks = 10'000;

struct StoredChain {
  ScratchDir recorded;
  ScratchDir plain;
  bool ok = false;

  StoredChain() {
    const std::vector<Sender> senders = make_senders(2);
    auto storage = open_storage(StorageConfig{recorded.db(), 64});
    if (!storage) return;
    ChainState state;
    state.storage = std::move(*storage);
    core::Block genesis = core::Block::genesis();
    core::Transaction funding = core::Transaction::make([] {
                                  return std::uint64_t{1'750'000'000};
                                }).with_type(core::TransactionType::Coinbase{});
    funding.outputs = {{senders[0].address, core::Amount{core::u128{1} << 80}, {}}};
    genesis.transactions = {funding};
    if (!state.apply_block(genesis)) return;
    core::Hash previous = funding.hash();
    std::uint32_t previous_index = 0;
    core::u128 change = core::u128{1} << 80;
    for (std::size_t h = 1; h < kStartupBlocks; ++h) {
      core::Block block = core::Block::genesis();
      block.header.height = h;
      const core::u128 reward = core::block_reward(h).value;
      core::Transaction coinbase = core::Transaction::make([] {
                                     return std::uint64_t{1'750'000'000};
                                   }).with_type(core::TransactionType::Coinbase{});
      coinbase.nonce = h;
      const core::Bytes governance(core::ORVANE_GOVERNANCE.begin(), core::ORVANE_GOVERNANCE.end());
      coinbase.outputs = {{core::dividend_vault_address(), core::Amount{reward * 20 / 100}, {}},
                          {core::treasury_address(), core::Amount{reward * 29 / 100}, governance},
                          {core::team_address(), core::Amount{reward * 11 / 100}, {}}};
      core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
      core::TxInput input;
      input.prev_tx_hash = previous;
      input.output_index = previous_index;
      tx.inputs.push_back(input);
      change -= 1;
      tx.outputs.push_back({senders[1].address, core::Amount{1}, {}});
      tx.outputs.push_back({senders[0].address, core::Amount{change}, {}});
      tx.nonce = h;
      tx.sender = senders[0].address;
      const core::Signature sig =
          core::sign_message(senders[0].keys.secret, tx.signing_hash().bytes);
      core::Bytes proof(senders[0].keys.public_key.begin(), senders[0].keys.public_key.end());
      proof.insert(proof.end(), sig.begin(), sig.end());
      tx.signature = std::move(proof);
      previous = tx.hash();
      previous_index = 1;
      block.transactions = {coinbase, tx};
      auto outcome = state.apply_block(block);
      if (!outcome || !outcome->dropped.empty()) return;
    }
    state.storage.reset();
    std::error_code error;
    std::filesystem::copy(recorded.db(), plain.db(), std::filesystem::copy_options::recursive,
                          error);
    if (error) return;
    auto copy = open_storage(StorageConfig{plain.db(), 64});
    if (!copy || !copy->clear_tree(kBlockHashesTree)) return;
    ok = true;
  }
};

// Start-up load of the stored chain, with the admission records (range 1) and without (range 0).
void BM_StartupLoadOfStoredBlocks(benchmark::State& bench) {
  static const StoredChain chain;
  if (!chain.ok) {
    bench.SkipWithError("the stored chain could not be built");
    return;
  }
  const bool recorded = bench.range(0) != 0;
  std::uint64_t height = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    sender_proof_cache().clear();  // a node starts with nothing checked
    auto storage =
        open_storage(StorageConfig{recorded ? chain.recorded.db() : chain.plain.db(), 64});
    if (!storage) {
      bench.SkipWithError(storage.error().to_string().c_str());
      return;
    }
    bench.ResumeTiming();
    auto loaded = load_chain_state(std::move(*storage));
    if (!loaded) {
      bench.SkipWithError(loaded.error().to_string().c_str());
      return;
    }
    height = loaded->height;
    bench.PauseTiming();
    loaded = ChainState();  // closes the store outside the timing
    bench.ResumeTiming();
  }
  bench.counters["height"] = static_cast<double>(height);
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kStartupBlocks));
}
BENCHMARK(BM_StartupLoadOfStoredBlocks)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
