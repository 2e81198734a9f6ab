// The node's loggers are spdlog loggers registered under their target names, so whoever sets
// up logging can find, format or filter each by name. Until that happens, a logger writes to the
// sinks of spdlog's default logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::core {

// The logger registered under the target, registered on first use. Looked up on every call, so
// a logger that the node registers later under the same name is the one used from then on.
std::shared_ptr<spdlog::logger> target_log(std::string_view target);

}  // namespace orvane::core
