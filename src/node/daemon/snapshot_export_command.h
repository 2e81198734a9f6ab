// `snapshot-export`: replays the local database and writes a signed chain-state snapshot file,
// from which a new node can start with --snapshot instead of replaying the chain from genesis.
#pragma once

#include <string>

#include "core/records/address.h"
#include "node/daemon/command_error.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// Opens the runtime on `data_dir` under `node_address`, brings it to the stored chain (from the
// snapshot anchor and the blocks above it, or by replaying every stored block) and writes the
// snapshot at `path`; the export's summary line is appended to `out`. No network, RPC or loop.
[[nodiscard]] CommandResult export_snapshot_command(const std::string& data_dir,
                                                    const std::string& path,
                                                    const core::Address& node_address,
                                                    std::string& out);

// The command from the point where the store is attached: the runtime's miner address is the
// node address, `data_dir` only names the directory in the messages.
[[nodiscard]] CommandResult export_attached_snapshot(NodeRuntime& runtime,
                                                     const std::string& data_dir,
                                                     const std::string& path, std::string& out);

}  // namespace orvane::node
