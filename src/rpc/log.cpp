#include "rpc/log.h"

#include "core/base/log.h"

namespace orvane::rpc {

std::shared_ptr<spdlog::logger> rpc_log() { return core::target_log(kRpcLogTarget); }

}  // namespace orvane::rpc
