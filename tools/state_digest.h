// Digests of a node's whole chain state, one per map. The state root covers only the latest
// zelvance proofs, so two nodes at the same tip and root can still disagree on outputs, activity
// bookkeeping, stakes, governance or registrations; equal digests here say they do not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "node/runtime/node_runtime.h"

namespace orvane::tools {

struct MapDigest {
  std::string name;
  core::Hash digest;  // SHA-256 of the map's canonical encoding
  std::uint64_t entries = 0;
};

struct StateDigest {
  std::uint64_t height = 0;
  core::Hash tip_hash;
  core::Hash state_root;
  std::vector<MapDigest> maps;  // always the same names in the same order
};

// The digests of the runtime's whole consensus state as it stands, one per map: every map of the
// chain state (unspent outputs, block heights, forfeits, contracts with their storage and logs,
// gas burns, reward-unlock deductions, the activity and step maps, applied transactions), the
// staking vault and stake ledger, the governance ledger, the reward tracker, and the consensus
// engine's registry, tip, stake weights, offenses, bans and scores. Maps are ordered, so equal
// states give equal digests whatever order they were built in. A runtime without a chain state
// digests as an empty one.
StateDigest digest_runtime(const node::NodeRuntime& runtime);

// Loads a stopped node's data directory as the node does at start-up (its snapshot anchor, else
// its stored blocks) and digests it. The load writes restore bookkeeping into the store, so it
// runs on a copy in a fresh temporary directory, removed afterwards: the node's own directory is
// only read.
core::Result<StateDigest> digest_data_dir(const std::filesystem::path& data_dir);

// One line per value: "height N", "tip 0x..", "state_root 0x..", then "<map> 0x.. <entries>".
std::string format_digest(const StateDigest& digest);

}  // namespace orvane::tools
