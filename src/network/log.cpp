/*
 * Gives the network code its loggers, each fetched through core::target_log under its own target
 * name at every call, with none kept here.
 */
#include "network/detail/log.h"

#include "core/base/log.h"

namespace orvane::network {

std::shared_ptr<spdlog::logger> p2p_log() { return core::target_log(kP2pLogTarget); }
std::shared_ptr<spdlog::logger> node_log() { return core::target_log(kNodeLogTarget); }
std::shared_ptr<spdlog::logger> sync_log() { return core::target_log(kSyncLogTarget); }
std::shared_ptr<spdlog::logger> http_sync_log() { return core::target_log(kHttpSyncLogTarget); }

}  // namespace orvane::network
