// The loggers of the chain state store, one per target. Each is registered with spdlog under its
// target name, so whoever sets up logging for the node can find, format or filter it by name;
// until then it writes to the sinks of spdlog's default logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::storage {

inline constexpr std::string_view kStateLogTarget = "orvane_storage::state";
inline constexpr std::string_view kLegacyLogTarget = "orvane_storage::legacy";

// Looked up on every call, so a logger that the node registers later under the same name is
// the one used from then on.
std::shared_ptr<spdlog::logger> state_log();
std::shared_ptr<spdlog::logger> legacy_log();

}  // namespace orvane::storage
