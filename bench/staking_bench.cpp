// The stake ledger at 100,000 stakers: the stake root, a block folded into the ledger, and the
// checkpoint written to the store. Each figure has a reference beside it measured in the same run: plain
// SHA-256 over as many bytes as the root's stream, and the transaction ids the fold must compute
// anyway, so what the ledger adds on top of unavoidable work shows directly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <set>
#include <vector>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "core/records/block.h"
#include "core/rules/lock_data.h"
#include "governance/stake_checkpoint.h"
#include "governance/stake_ledger.h"
#include "governance/staking_vault.h"
#include "storage/storage.h"

using namespace orvane;
using namespace orvane::governance;

namespace {

constexpr std::uint64_t kStakers = 100'000;
constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

core::Address numbered_address(std::uint64_t n) {
  core::AddressPayload payload{};
  for (int b = 0; b < 8; ++b) payload[b] = static_cast<std::uint8_t>(n >> (8 * b));
  payload[31] = 0x5A;
  return core::Address::account_from_payload(payload);
}

core::Hash numbered_hash(std::uint64_t n) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  h.bytes[31] = 0xA5;
  return h;
}

// 100,000 stakers with two deposits each, one in a hundred slashed once.
const StakeLedger& big_ledger() {
  static const StakeLedger ledger = [] {
    StakeLedger l;
    for (std::uint64_t i = 0; i < kStakers; ++i) {
      const core::Address who = numbered_address(i);
      (void)l.vault.add_stake(who, (i % 1000 + 1) * kCoin, i % 20'000'000, i % 5000);
      (void)l.vault.add_stake(who, kCoin, 100, 6000);
      l.applied_stake_txs.insert(numbered_hash(i));
      l.stake_lock_index[{numbered_hash(i), 0}] = StakeLockEntry{kCoin, who, 6100};
      if (i % 100 == 0) {
        (void)l.vault.apply_slash(who, 5000, numbered_address(i + 1),
                                  core::SlashOffense::ForkAttack, 7000,
                                  numbered_hash(kStakers + i));
      }
    }
    return l;
  }();
  return ledger;
}

void BM_StakeRoot(benchmark::State& state) {
  const StakingVault& vault = big_ledger().vault;
  for (auto _ : state) benchmark::DoNotOptimize(vault.stake_root());
  state.counters["stakers"] = static_cast<double>(vault.stakes.size());
}
BENCHMARK(BM_StakeRoot)->Unit(benchmark::kMillisecond);

// Reference: SHA-256 alone over a stream of the root's size (87-byte address texts and 40 bytes
// per stake, 120 per forfeit, 32 per evidence id).
void BM_StakeRootReference_Sha256(benchmark::State& state) {
  const StakingVault& vault = big_ledger().vault;
  const core::Bytes stream(vault.stakes.size() * 127 + vault.forfeits.size() * (87 + 32 + 87 + 16) +
                               vault.seen_evidence.size() * 32 + 160,
                           0x42);
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256(stream));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_StakeRootReference_Sha256)->Unit(benchmark::kMillisecond);

// Reference: one walk over the stake records alone, reading each record's fields once, which the
// root cannot do without.
void BM_StakeRootReference_RecordWalk(benchmark::State& state) {
  const StakingVault& vault = big_ledger().vault;
  for (auto _ : state) {
    core::u128 sum = 0;
    for (const auto& [address, record] : vault.stakes)
      sum += record.amount + record.unlock_height + address.bytes[5];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_StakeRootReference_RecordWalk)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kFoldBlocks = 40;
constexpr std::uint64_t kPairsPerBlock = 500;

// Block k: 500 new stakes and 500 spends of stake-locked outputs of the big ledger, none of them
// met in another block, so that each is folded once into the one growing ledger.
const std::vector<core::Block>& busy_blocks() {
  static const std::vector<core::Block> blocks = [] {
    std::vector<core::Block> out;
    for (std::uint64_t k = 0; k < kFoldBlocks; ++k) {
      core::Block b;
      b.header.height = 7'000 + k;
      core::Transaction coinbase = core::Transaction::make([] {
                                     return std::uint64_t{1};
                                   }).with_type(core::TransactionType::Coinbase{});
      coinbase.nonce = k;
      b.transactions.push_back(coinbase);
      for (std::uint64_t i = 0; i < kPairsPerBlock; ++i) {
        const std::uint64_t n = k * kPairsPerBlock + i;
        core::Transaction stake =
            core::Transaction::make([] {
              return std::uint64_t{1};
            }).with_type(core::TransactionType::Stake{core::StakePayload{core::Amount{0}, 100}});
        stake.sender = numbered_address(kStakers + n);
        stake.nonce = n;
        stake.outputs.push_back(
            core::TxOutput{*stake.sender, core::Amount{3 * kCoin}, core::make_stake_lock(7'100)});
        b.transactions.push_back(stake);

        core::Transaction spend = core::Transaction::make([] { return std::uint64_t{1}; });
        spend.sender = numbered_address(n * 2);
        spend.nonce = n;
        spend.inputs.push_back(core::TxInput{numbered_hash(n * 2), 0, {}});
        spend.outputs.push_back(core::TxOutput{*spend.sender, core::Amount{kCoin}, {}});
        b.transactions.push_back(spend);
      }
      out.push_back(std::move(b));
    }
    return out;
  }();
  return blocks;
}

void BM_FoldStakeLedger(benchmark::State& state) {
  const std::vector<core::Block>& blocks = busy_blocks();
  StakeLedger ledger = big_ledger();
  const core::DroppedSet dropped;
  const StakeFoldEnv env{};
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fold_stake_ledger(ledger, blocks[next++], dropped, env));
  }
  if (ledger.stake_lock_index.size() != kStakers) {  // each block adds as many as it spends
    state.SkipWithError("the blocks did not fold as built");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(1 + 2 * kPairsPerBlock));
  state.counters["stakers"] = static_cast<double>(ledger.vault.stakes.size());
}
BENCHMARK(BM_FoldStakeLedger)->Iterations(kFoldBlocks)->Unit(benchmark::kMillisecond);

// Reference: only the ids of the blocks' Stake transactions, which the fold computes anyway.
void BM_FoldReference_TransactionIds(benchmark::State& state) {
  const std::vector<core::Block>& blocks = busy_blocks();
  std::size_t next = 0;
  for (auto _ : state) {
    for (const core::Transaction& tx : blocks[next++].transactions) {
      if (tx.tx_type.is<core::TransactionType::Stake>()) benchmark::DoNotOptimize(tx.hash());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(1 + 2 * kPairsPerBlock));
}
BENCHMARK(BM_FoldReference_TransactionIds)->Iterations(kFoldBlocks)->Unit(benchmark::kMillisecond);

// Writing the checkpoint of the big ledger, against a real store in a scratch directory.
void BM_SaveStakeCheckpoint(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  {
    auto store = storage::open_storage(storage::StorageConfig{pattern + "/db", 64});
    if (!store) std::abort();
    const StakeLedger& ledger = big_ledger();
    core::BlockHeader header;
    header.height = 7'000;
    for (auto _ : state) {
      if (save_stake_checkpoint(ledger, header, 0, &*store) != CheckpointStep::kWritten) {
        state.SkipWithError("not written");
      }
    }
    auto stored =
        store->tree_get(storage::kChainStateTree,
                        core::ByteSpan(reinterpret_cast<const std::uint8_t*>("stake_ckpt"), 10));
    if (stored && *stored) {
      state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>((*stored)->size()));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}
BENCHMARK(BM_SaveStakeCheckpoint)->Unit(benchmark::kMillisecond);

// Reference: the same bytes encoded, without the store.
void BM_SaveReference_EncodeOnly(benchmark::State& state) {
  const StakeLedger& ledger = big_ledger();
  core::BlockHeader header;
  header.height = 7'000;
  const StakeCheckpoint checkpoint = make_stake_checkpoint(ledger, header);
  for (auto _ : state) benchmark::DoNotOptimize(core::to_bytes(checkpoint));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(checkpoint.encoded_size()));
}
BENCHMARK(BM_SaveReference_EncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
