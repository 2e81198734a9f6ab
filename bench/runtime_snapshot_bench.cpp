// Export and import of a snapshot of 100,000 outputs, beside the costs no snapshot can avoid on
// the same bytes: writing the file raw, hashing its body with SHA-256, signing it, and filling fresh
// memory. What export and import add on top (conversion, encoding, the chain-state install) shows
// directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/crypto/keys.h"
#include "core/crypto/sha256.h"
#include "fixtures/values.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"
#include "node/runtime/snapshot_transfer.h"
#include "storage/outputs.h"

using namespace orvane;

namespace {

constexpr std::uint64_t kOutputs = 100'000;

core::Hash numbered_hash(std::uint64_t n) {
  core::Hash h;
  for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<std::uint8_t>(n >> (8 * b));
  h.bytes[31] = 0xB7;
  return h;
}

// The operator's key the exporter and the importers run with.
std::optional<core::Keypair> operator_key() {
  return node::snapshot_key_from_text(
      "4242424242424242424242424242424242424242424242424242424242424242");
}

struct Workload {
  Workload() : runtime(node::NodeRuntime::make(fixtures::account(0x42), fixtures::fixed_clock())) {
    runtime.snapshot_key = operator_key();
    dir = std::filesystem::temp_directory_path() / ("bench-snapshot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    runtime.chain_state.emplace();
    core::Block tip = core::Block::genesis();
    tip.header.height = 1;
    tip.header.parent_hash = core::Block::genesis().header.hash();
    auto store = storage::open_storage(storage::StorageConfig{(dir / "store").string(), 8});
    runtime.chain_state->storage = *store;
    (void)runtime.chain_state->put_block(tip);
    for (std::uint64_t i = 0; i < kOutputs; ++i) {
      core::TxOutput output;
      output.recipient = fixtures::account(static_cast<std::uint8_t>(i % 200));
      output.amount = core::Amount{i + 1};
      storage::add_output_utxo(*runtime.chain_state, numbered_hash(i), 0, output);
    }
    runtime.height = 1;
    runtime.tip_hash = tip.header.hash();
    snapshot = *node::export_snapshot(runtime);
    file = node::encode_snapshot_file(snapshot);
  }
  ~Workload() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  node::NodeRuntime runtime;
  node::ChainSnapshot snapshot;
  core::Bytes file;
};

Workload& workload() {
  static Workload w;
  return w;
}

void BM_SnapshotExportToFile(benchmark::State& state) {
  Workload& w = workload();
  const auto path = w.dir / "export.snap";
  for (auto _ : state) {
    auto report = node::export_snapshot_to_file(w.runtime, path);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// The same export to a path that holds no file yet, the last one removed untimed: replacing a
// file makes the file system free the old one's blocks inside the rename (some milliseconds for
// 15 MB on a disk that discards freed blocks), a cost of the disk and of what stood there before.
void BM_SnapshotExportToNewFile(benchmark::State& state) {
  Workload& w = workload();
  const auto path = w.dir / "export-new.snap";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    auto report = node::export_snapshot_to_file(w.runtime, path);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// A fresh node to import into. Freeing what an import installed is the cost of the state the node
// held, not of the import: each round's goes before the next round, untimed.
struct ImportTarget {
  node::NodeRuntime runtime = [] {
    node::NodeRuntime fresh =
        node::NodeRuntime::make(fixtures::account(0x43), fixtures::fixed_clock());
    fresh.chain_state.emplace();
    fresh.snapshot_key = operator_key();
    return fresh;
  }();
};

// The import a node runs on a file or a download: the bytes taken over (a copy here, standing in
// for the read), read for import and imported.
void BM_SnapshotDecodeAndImport(benchmark::State& state) {
  Workload& w = workload();
  std::optional<ImportTarget> target;
  for (auto _ : state) {
    state.PauseTiming();
    target.reset();  // the last round's imported state goes outside the timing
    target.emplace();
    state.ResumeTiming();
    auto read = node::read_snapshot_for_import(core::Bytes(w.file.begin(), w.file.end()));
    auto imported = node::import_snapshot(target->runtime, *read);
    if (!imported) state.SkipWithError(imported.error().message().c_str());
    benchmark::DoNotOptimize(imported);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// The same through the decoded record (what the record-based callers pay): decode_snapshot_file,
// then import_snapshot of the record.
void BM_SnapshotRecordDecodeAndImport(benchmark::State& state) {
  Workload& w = workload();
  std::optional<ImportTarget> target;
  for (auto _ : state) {
    state.PauseTiming();
    target.reset();
    target.emplace();
    state.ResumeTiming();
    auto decoded = node::decode_snapshot_file(w.file);
    auto imported = node::import_snapshot(target->runtime, *decoded);
    if (!imported) state.SkipWithError(imported.error().message().c_str());
    benchmark::DoNotOptimize(imported);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// Reference: the same bytes written to a file (synced, as the export does) ...
void BM_ReferenceRawFileWrite(benchmark::State& state) {
  Workload& w = workload();
  const auto path = (w.dir / "raw.bin").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(::write(fd, w.file.data(), w.file.size()));
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// ... and their SHA-256, which both sides of the transfer pay once.
void BM_ReferenceSha256(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256(w.file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// ... and their Ed25519 signature in one call, which hashes them twice with SHA-512, one hash behind
// the other: what signing adds to an export, as neither hash can be split.
void BM_ReferenceEd25519Sign(benchmark::State& state) {
  Workload& w = workload();
  const core::SecretKey secret = w.runtime.snapshot_key->secret;
  for (auto _ : state) benchmark::DoNotOptimize(core::sign_message(secret, w.file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

// ... and a fresh buffer of their size filled: the first touch of new memory, which an export
// that builds the file in memory pays once (on some machines it costs more than the hash).
void BM_ReferenceFreshBufferFill(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) {
    // Mapped afresh each time: the allocator would hand back pages an earlier round touched.
    void* pages =
        ::mmap(nullptr, w.file.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    std::memcpy(pages, w.file.data(), w.file.size());
    benchmark::DoNotOptimize(pages);
    ::munmap(pages, w.file.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.file.size()));
}

}  // namespace

// Real time throughout: export and import run parts of their work on threads of their own, which
// the calling thread's CPU time would leave out.
BENCHMARK(BM_SnapshotExportToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotExportToNewFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotDecodeAndImport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotRecordDecodeAndImport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceRawFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceEd25519Sign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceFreshBufferFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
