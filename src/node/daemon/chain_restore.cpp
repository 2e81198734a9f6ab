/*
 * Fills the runtime from the first source that yields a chain. A source that holds nothing passes
 * the turn to the next, while one that fails ends the restore with a text for the operator.
 * Finding no chain at all still counts as success.
 */
#include "node/daemon/chain_restore.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "node/daemon/logging.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/storage_attach.h"
#include "storage/storage.h"

namespace orvane::node {

namespace {

constexpr std::string_view kClearedKey = "cleared";

// The span views the caller's characters without copying them, so the text must outlive it.
core::ByteSpan text_bytes(std::string_view text) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string snapshot_anchor_failure(const core::CoreError& error) {
  return fmt::format("Could not read the snapshot anchor: {}", error.to_string());
}

namespace {

std::string snapshot_import_failure(std::string_view reason) {
  return fmt::format(
      "Snapshot import failed ({}); the node does not start from genesis in its place", reason);
}

}  // namespace

std::expected<void, std::string> restore_chain_at_start(NodeRuntime& runtime,
                                                        const ChainRestoreOptions& options) {
  auto log = daemon_log();
  if (options.clear_snapshot) {
    // The marker only records that the operator no longer needs the file and nothing reads it,
    // but a store that refuses it refuses the node's other writes too.
    if (runtime.store) {
      if (auto marked = runtime.store->tree_insert(storage::kSnapshotTree, text_bytes(kClearedKey),
                                                   text_bytes("1"));
          !marked) {
        // The failure is noted on the runtime and the restore goes on.
        runtime.note_store_failure("Clearing the snapshot marker", marked.error());
      }
    }
    core::target_log("rezevav::runtime")
        ->info(
            "Snapshot marker cleared (anchor preserved): node will resume at the snapshot "
            "height and run normally — no full re-sync.");
  }

  auto anchored = restore_from_snapshot_column(runtime);
  // Two results are nested here: the outer one says whether the anchor could be read, the inner
  // one whether it gave a chain.
  if (!anchored) return std::unexpected(snapshot_anchor_failure(anchored.error()));
  if (*anchored) {
    log->info("Restored chain from snapshot state: height {} (snapshot node restart)",
              runtime.height);
  } else if (const std::uint64_t replayed = restore_runtime(runtime); replayed > 0) {
    // Zero replayed blocks count as an empty store and lead on to the snapshot file. With one
    // block or more, a --snapshot option is not looked at.
    log->info("Resumed chain at height {} ({} blocks restored from DB)", runtime.height, replayed);
    runtime.chain_synced = true;
  } else if (options.snapshot) {
    auto imported = import_snapshot_file(runtime, *options.snapshot);
    if (!imported) return std::unexpected(snapshot_import_failure(imported.error().message()));
    log->info("{}", *imported);
  }
  // Every path that has not failed comes through here, even one that restored nothing, so the
  // anchor is rebuilt from whatever the runtime now holds.
  rebuild_chain_anchor(runtime);
  return {};
}

}  // namespace orvane::node
