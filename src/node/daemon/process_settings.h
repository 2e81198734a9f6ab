// What belongs to the whole process rather than to one module: the allocator's tuning and the
// environment variables the runtime honours. The daemon sets and reads them once, as a command
// starts, and hands the values to the modules; no module reads the environment or tunes the
// allocator behind its caller's back.
#pragma once

#include <cstdint>

namespace orvane::node {

// The allocator settings the node runs with; called once, before any thread starts.
void tune_allocator();

// ORVANE_DIVIDEND_ENFORCE_FROM_HEIGHT as the runtime takes it (dividend_enforce_height_from):
// 1 when unset, 1 with the "[B-2]" error line when it does not parse.
std::uint64_t dividend_enforce_height_from_environment();

}  // namespace orvane::node
