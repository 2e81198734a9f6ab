// The runtime's logger, target "rezevav::runtime".
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::node {

inline constexpr std::string_view kRuntimeLogTarget = "rezevav::runtime";

// Looked up on every call, so a logger the daemon registers later under the name is used.
std::shared_ptr<spdlog::logger> runtime_log();

}  // namespace orvane::node
