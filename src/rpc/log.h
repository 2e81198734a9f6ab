// The logger of the RPC server. It is registered with spdlog under its target name, so whoever
// sets up logging for the node can find, format or filter it; until then it writes to the sinks
// of spdlog's default logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::rpc {

inline constexpr std::string_view kRpcLogTarget = "rezevav::rpc";

// Looked up in the registry once by each thread and kept for as long as that logger lives, so a
// request does not pay the registry's lock and name lookup; a logger registered later under the
// same name, in place of one dropped and released, is used from then on.
std::shared_ptr<spdlog::logger> rpc_log();

}  // namespace orvane::rpc
