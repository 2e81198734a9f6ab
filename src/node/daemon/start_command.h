// `start`: turns the command line into what the node's main routine needs (configuration, RPC
// token, miner address, header-signing secret), then runs that routine on the async runtime for
// the rest of the process. Returns only with an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/address.h"
#include "node/daemon/cli.h"
#include "node/daemon/command_error.h"
#include "node/daemon/node_config.h"

namespace orvane::node {

inline constexpr std::string_view kNodeSecretEnv = "ORVANE_NODE_SECRET";
inline constexpr std::string_view kMinerAddressRequired =
    "--miner-address is required for mining mode";

// The 17 records logged at error level before a mining start without a usable address is refused.
const std::vector<std::string>& mining_guard_records();

[[nodiscard]] CommandResult run_start_command(const Cli& cli);

}  // namespace orvane::node
