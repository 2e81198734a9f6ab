// The network's loggers, one per target, registered with spdlog under the target name so the
// node's logging set-up can find and filter them; until then they write to the default sinks.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "network/log_limiter.h"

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

// A P2P warning that strangers can repeat at will (refusals, closed connections): written through
// the shared limiter under `kind`.
template <class... Args>
void p2p_warn_limited(std::string_view kind, fmt::format_string<Args...> format, Args&&... args) {
  const LogLimiter::Verdict verdict = shared_log_limiter().admit(kind);
  if (verdict.suppressed > 0)
    p2p_log()->warn("(Network) {}", suppressed_summary(kind, verdict.suppressed));
  if (verdict.write) p2p_log()->warn(format, std::forward<Args>(args)...);
}

// The same for a P2P line at info level (a stranger's connection coming in).
template <class... Args>
void p2p_info_limited(std::string_view kind, fmt::format_string<Args...> format, Args&&... args) {
  const LogLimiter::Verdict verdict = shared_log_limiter().admit(kind);
  if (verdict.suppressed > 0)
    p2p_log()->info("(Network) {}", suppressed_summary(kind, verdict.suppressed));
  if (verdict.write) p2p_log()->info(format, std::forward<Args>(args)...);
}

}  // namespace orvane::network
