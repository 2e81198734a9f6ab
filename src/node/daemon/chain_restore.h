// The chain a starting node resumes from, in order of precedence: the snapshot anchor in its
// store, the blocks in its store, then a --snapshot file; the fork-choice anchor is rebuilt after
// whichever was used.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

struct ChainRestoreOptions {
  bool clear_snapshot = false;          // --clear-snapshot
  std::optional<std::string> snapshot;  // --snapshot
};

// Fails, with the reason as the operator should read it and nothing logged, when the snapshot
// anchor cannot be read or the --snapshot file the operator named cannot be imported: a node that
// went on from there would silently restart from genesis in place of the chain it was told to
// hold.
[[nodiscard]] std::expected<void, std::string> restore_chain_at_start(
    NodeRuntime& runtime, const ChainRestoreOptions& options);

// The failure text of an anchor that cannot be read, shared by the start and snapshot-export.
std::string snapshot_anchor_failure(const core::CoreError& error);

}  // namespace orvane::node
