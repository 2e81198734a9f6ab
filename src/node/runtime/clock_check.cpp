#include "node/runtime/clock_check.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/rules/time_bounds.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/network_blocks.h"

namespace orvane::node {

namespace {

// A stamp one second or the longest step after its parent's is the producer's clamp at work,
// not its clock: a clock behind the tip stamps one second after it, and one far past a tip
// that is old stamps the longest step. Such a block says nothing of its proposer's clock.
bool stamp_reads_clock(const NodeRuntime& runtime, const core::BlockHeader& header) {
  if (!runtime.block_tree) return true;
  const core::BlockHeader* parent = runtime.block_tree->header_of(header.parent_hash);
  if (parent == nullptr) return true;
  if (header.timestamp <= parent->timestamp) return false;
  const std::uint64_t step = header.timestamp - parent->timestamp;
  return step != 1 && step != core::kMaxParentStepSeconds;
}

}  // namespace

void watch_block_time(NodeRuntime& runtime, const core::Block& block) {
  const core::BlockHeader& header = block.header;
  if (header.height == 0 || header.proposer == runtime.consensus.local_address) return;
  if (!stamp_reads_clock(runtime, header)) return;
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
