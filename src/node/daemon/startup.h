// The node's main routine: the start-up that turns the configuration into a running node (the
// runtime with its store, identity and validator set, the restored chain, the network, the RPC
// server, the HTTP sync tasks), then the main loop, which owns everything the start-up built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "core/records/address.h"
#include "node/daemon/cli.h"
#include "node/daemon/command_error.h"
#include "node/daemon/loop_inputs.h"
#include "node/daemon/node_config.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// No node produces while the next height is below this: a new chain's first blocks come from
// peers or a snapshot.
inline constexpr std::uint64_t kProductionGateHeight = 100;

// The start-up in its fixed order, ending with "Node initialized, entering main loop...". It
// fails when the RPC port cannot be bound, when the store cannot be opened or loaded, and when
// a snapshot anchor cannot be read; the other failures are logged and the node goes on.
boost::asio::awaitable<std::expected<LoopInputs, CommandError>> try_start_node(
    NodeConfig config, const Cli& cli, core::Address miner, std::optional<SigningSecret> secret);

// try_start_node; a failure is logged and ends the process with status 1.
boost::asio::awaitable<LoopInputs> start_node(NodeConfig config, const Cli& cli,
                                              core::Address miner,
                                              std::optional<SigningSecret> secret);

// start_node, then the main loop. Never returns.
boost::asio::awaitable<void> run_node_main_loop(NodeConfig config, const Cli& cli,
                                                core::Address miner,
                                                std::optional<SigningSecret> secret);

}  // namespace orvane::node
