// Export of the live state as a signed ChainSnapshot, and its import, which turns the runtime
// into a snapshot node anchored at the snapshot's height.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::node {

// The runtime's state at its tip, signed with the key of load_snapshot_key when there is one.
// Reads only. Fails with "chain state not initialized", "chain is empty (height 0); nothing to
// snapshot" or "cannot locate canonical tip block at height {}".
core::Result<ChainSnapshot> export_snapshot(const NodeRuntime& runtime);

// export_snapshot, then write_snapshot_file; gives the report "Snapshot exported: height {}, tip
// 0x{}, {} UTXOs, {} validators, {} bytes -> {}". A snapshot written without a usable key is
// still written, but the report says it is unsigned and that peers will refuse it, and the same
// warning is logged.
core::Result<std::string> export_snapshot_to_file(const NodeRuntime& runtime,
                                                  const std::filesystem::path& path);

// The nine checks, then the installation. A refused snapshot changes nothing; the message() of
// the error is the text shown.
core::Result<void> import_snapshot(NodeRuntime& runtime, const ChainSnapshot& snapshot);

// read_snapshot_file, import_snapshot, persist_snapshot_column; gives the report "Imported
// snapshot from {}: height {}, tip 0x{}".
core::Result<std::string> import_snapshot_file(NodeRuntime& runtime,
                                               const std::filesystem::path& path);

}  // namespace orvane::node
