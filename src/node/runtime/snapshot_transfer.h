// Export of the live state as a signed ChainSnapshot, and its import, which turns the runtime
// into a snapshot node anchored at the snapshot's height.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::node {

// The runtime's state at its tip, signed with the runtime's snapshot key when it has one.
// Reads only. Fails with "chain state not initialized", "chain is empty (height 0); nothing to
// snapshot" or "cannot locate canonical tip block at height {}".
[[nodiscard]] core::Result<ChainSnapshot> export_snapshot(const NodeRuntime& runtime);

// An export in its file form, with what a report of it names.
struct ExportedSnapshot {
  core::Bytes file;
  std::uint64_t height = 0;
  core::Hash tip_hash;
  std::uint64_t outputs = 0;
  std::size_t validators = 0;
  bool is_signed = false;
};
// The file of export_snapshot, byte for byte, with the outputs written straight from the chain
// state into the file rather than copied into the record first. Fails as export_snapshot does.
[[nodiscard]] core::Result<ExportedSnapshot> export_snapshot_file(const NodeRuntime& runtime);

// export_snapshot_file, then write_snapshot_file; gives the report "Snapshot exported: height {}, tip
// 0x{}, {} UTXOs, {} validators, {} bytes -> {}". A snapshot written without a usable key is
// still written, but the report says it is unsigned and that peers will refuse it, and the same
// warning is logged.
[[nodiscard]] core::Result<std::string> export_snapshot_to_file(const NodeRuntime& runtime,
                                                                const std::filesystem::path& path);

// The checks (versions 8 and 9; a version-9 ledger field that does not decode refuses the
// snapshot), then the installation, the snapshot itself kept in the snapshot column as the
// anchor, in the same write as the chain state. The engine starts from the configured one and the
// rewards tracker from the snapshot's (an older version's: locked rewards counted from the
// outputs). A refused snapshot changes nothing; the message() of the error is the text shown.
[[nodiscard]] core::Result<void> import_snapshot(NodeRuntime& runtime,
                                                 const ChainSnapshot& snapshot);
// The same for a snapshot read from its file: the signature checked over the file's bytes, the
// outputs taken from it rather than converted from the record, and the column's anchor record
// the file's record bytes. Refuses, changes and keeps exactly what import_snapshot does for the
// decoded record.
[[nodiscard]] core::Result<void> import_snapshot(NodeRuntime& runtime, SnapshotFileRead& file);

// The installation of import_snapshot without the signature check and without the snapshot
// column: what a snapshot node's restart and its reorganisations start from, the anchor the node
// itself imported and kept in its column. The chain state is written with the tip block.
[[nodiscard]] core::Result<void> install_anchor_snapshot(NodeRuntime& runtime,
                                                         const ChainSnapshot& anchor);

// read_snapshot_file_bytes, read_snapshot_for_import, import_snapshot, persist_snapshot_column; gives the report "Imported
// snapshot from {}: height {}, tip 0x{}".
[[nodiscard]] core::Result<std::string> import_snapshot_file(NodeRuntime& runtime,
                                                             const std::filesystem::path& path);

}  // namespace orvane::node
