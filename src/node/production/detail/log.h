// Block production logs under the runtime's target, beside the runtime's own lines.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/base/log.h"

namespace orvane::node::detail {

inline constexpr std::string_view kProductionLogTarget = "rezevav::runtime";

inline std::shared_ptr<spdlog::logger> production_log() {
  return core::target_log(kProductionLogTarget);
}

}  // namespace orvane::node::detail
