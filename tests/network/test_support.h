// A capture of what the network's loggers write, for the network tests.
#pragma once

#include "fixtures/log_capture.h"
#include "network/detail/log.h"

namespace orvane::network::testing {

using fixtures::LogLine;

// Records what the network's loggers write while it lives, at every level.
class LogCapture : public fixtures::LogCapture {
 public:
  // The process shares one log limiter: a test that reads the limited lines starts it afresh.
  LogCapture() : fixtures::LogCapture({p2p_log(), node_log(), sync_log(), http_sync_log()}) {
    shared_log_limiter().clear();
  }
};

}  // namespace orvane::network::testing
