/*
 * Gives the consensus code its logger, looked up by kEngineLogTarget on each call.
 */
#include "consensus/detail/log.h"

#include "core/base/log.h"

namespace orvane::consensus::detail {

std::shared_ptr<spdlog::logger> engine_log() { return core::target_log(kEngineLogTarget); }

}  // namespace orvane::consensus::detail
