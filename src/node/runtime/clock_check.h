// The local clock against the proposers': gossiped blocks feed the runtime's ClockWatch, the
// operator is warned when it finds the clock off, and production reads the correction.
#pragma once

#include <cstdint>

#include "core/records/block.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// Takes a gossiped block as a sample of its proposer's clock, when the proposer is another
// member of the next height's committee and signed the header, and the stamp is a reading of
// that clock (not one second or the longest step after a parent the tree holds), then logs the
// clock warning when one is due.
void watch_block_time(NodeRuntime& runtime, const core::Block& block);

// The seconds production sets the local clock back by: how far it runs ahead of the proposers'
// clocks when they agree it does (ClockWatch::offset), 0 otherwise. A clock found behind is not
// moved forward: the node's own checks would refuse a block stamped ahead of its clock.
std::uint64_t production_clock_setback(const NodeRuntime& runtime);

}  // namespace orvane::node
