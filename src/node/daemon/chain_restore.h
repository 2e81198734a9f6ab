// The chain a starting node resumes from, in order of precedence: the snapshot anchor in its
// store, the blocks in its store, then a --snapshot file; the fork-choice anchor is rebuilt after
// whichever was used.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

struct ChainRestoreOptions {
  bool clear_snapshot = false;          // --clear-snapshot
  std::optional<std::string> snapshot;  // --snapshot
};

// Fails, with the store's error and nothing logged, only when the snapshot anchor cannot be
// read: a snapshot node that went on from there would silently restart from genesis. Every other
// failure is logged and the start goes on with the chain reached so far.
core::Result<void> restore_chain_at_start(NodeRuntime& runtime, const ChainRestoreOptions& options);

// The failure text of an anchor that cannot be read, shared by the start and snapshot-export.
std::string snapshot_anchor_failure(const core::CoreError& error);

}  // namespace orvane::node
