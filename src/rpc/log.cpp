#include "rpc/log.h"

#include "core/base/log.h"

namespace orvane::rpc {

std::shared_ptr<spdlog::logger> rpc_log() {
  // Weak, so that the cache never keeps a dropped logger alive in place of its successor.
  thread_local std::weak_ptr<spdlog::logger> cached;
  if (auto logger = cached.lock()) return logger;
  auto logger = core::target_log(kRpcLogTarget);
  cached = logger;
  return logger;
}

}  // namespace orvane::rpc
