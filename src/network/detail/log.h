// The network's loggers, one per target, registered with spdlog under the target name so the
// node's logging set-up can find and filter them; until then they write to the default sinks.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::network {

inline constexpr std::string_view kP2pLogTarget = "orvane_network::p2p";
inline constexpr std::string_view kNodeLogTarget = "orvane_network::node";
inline constexpr std::string_view kSyncLogTarget = "orvane_network::sync";
inline constexpr std::string_view kHttpSyncLogTarget = "rezevav::http_sync";

std::shared_ptr<spdlog::logger> p2p_log();
std::shared_ptr<spdlog::logger> node_log();
std::shared_ptr<spdlog::logger> sync_log();
// The HTTP sync task and the snapshot puller.
std::shared_ptr<spdlog::logger> http_sync_log();

}  // namespace orvane::network
