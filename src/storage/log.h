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

// The logger registered under `target`, registered on the spot (with the default logger's sinks
// and level) when there is none yet. The modules after this one name their targets through it.
std::shared_ptr<spdlog::logger> target_log(std::string_view target);

}  // namespace orvane::storage
