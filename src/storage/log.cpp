/*
 * Fetches the store's two loggers through core::target_log by target name, caching nothing here.
 */
#include "storage/log.h"

#include "core/base/log.h"

namespace orvane::storage {

std::shared_ptr<spdlog::logger> state_log() { return core::target_log(kStateLogTarget); }

std::shared_ptr<spdlog::logger> legacy_log() { return core::target_log(kLegacyLogTarget); }

}  // namespace orvane::storage
