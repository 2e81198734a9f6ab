// After a store write failed the runtime refuses to produce, since what it holds in memory may no
// longer be what the store holds. A failure the runtime can write again is retried: the store is
// asked, on a later pass, to take what memory holds ahead of it, and production resumes once it
// does. A failure that left the store describing another chain than memory is not retried; the
// node stays out of production until it restarts from its store.
#pragma once

#include "node/runtime/node_runtime.h"

namespace orvane::node {

// True when the store is healthy, or has just taken a synced write of the unlocked-rewards map (the
// one ledger a failure leaves ahead of the store; a refused block leaves nothing behind) and the
// fault was cleared, which is logged. False while the store still refuses, or for a fault that no
// write can mend.
bool retry_store_writes(NodeRuntime& runtime);

}  // namespace orvane::node
