#include "node/runtime/clock_check.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "node/runtime/detail/log.h"
#include "node/runtime/network_blocks.h"

namespace orvane::node {

void watch_block_time(NodeRuntime& runtime, const core::Block& block) {
  const core::BlockHeader& header = block.header;
  if (header.height == 0 || header.proposer == runtime.consensus.local_address) return;
  const std::uint64_t now = runtime.clock();
  if (!runtime.clock_watch.would_note(header.proposer, header.height, now)) return;
  // Only the committee's members count, so strangers with fresh keys cannot outvote them.
  const std::vector<consensus::Participant> committee =
      runtime.consensus.select_committee(runtime.height + 1);
  const bool member =
      std::any_of(committee.begin(), committee.end(),
                  [&](const consensus::Participant& p) { return p.address == header.proposer; });
  if (!member || !header_signed_by_proposer(header)) return;
  runtime.clock_watch.note(header.proposer, header.height, header.timestamp, now);
  if (const auto warning = runtime.clock_watch.warning(now)) runtime_log()->warn(*warning);
}

std::uint64_t production_clock_setback(const NodeRuntime& runtime) {
  const std::int64_t offset = runtime.clock_watch.offset(runtime.clock());
  return offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : 0;
}

}  // namespace orvane::node
