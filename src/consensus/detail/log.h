// The engine's logger, registered with spdlog under its target name so that whoever sets up the
// node's logging can find, format or filter it; until then it writes to the default sinks.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::consensus::detail {

inline constexpr std::string_view kEngineLogTarget = "orvane_consensus::engine";

// Looked up on every call, so a logger registered later under the same name takes over.
std::shared_ptr<spdlog::logger> engine_log();

}  // namespace orvane::consensus::detail
