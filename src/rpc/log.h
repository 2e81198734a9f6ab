// The logger of the RPC server. It is registered with spdlog under its target name, so whoever
// sets up logging for the node can find, format or filter it; until then it writes to the sinks
// of spdlog's default logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::rpc {

inline constexpr std::string_view kRpcLogTarget = "rezevav::rpc";

// Looked up on every call, so a logger registered later under the same name is used from then on.
std::shared_ptr<spdlog::logger> rpc_log();

}  // namespace orvane::rpc
