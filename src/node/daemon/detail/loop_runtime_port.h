// The loop's runtime port over the real NodeRuntime: each operation calls the runtime function of
// the same name on the record the loop owns.
#pragma once

#include <memory>

#include "node/daemon/loop_ports.h"

namespace orvane::node::detail {

std::unique_ptr<LoopRuntime> make_runtime_port(NodeRuntime& runtime);

}  // namespace orvane::node::detail
