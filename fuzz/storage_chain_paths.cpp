// Drives the chain-path generator with the fuzzer's bytes: the chain it builds must reach one
// state whether its blocks are committed one by one, replayed by a canonical rebuild, or undone
// and committed again. The paths that need no store run here; the store-backed ones (restart,
// anchor rebuild) run in the storage tests over seeded chains.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/chain_paths_generator.h"
#include "storage/rebuild.h"
#include "storage/reorg_undo.h"

namespace {

using namespace orvane;
using namespace orvane::storage;
using namespace orvane::storage::testing;

void require(bool holds) {
  if (!holds) std::abort();
}

std::vector<DroppedSet> commit_range(ChainState& state, const ChainCase& c, std::uint64_t from,
                                     std::uint64_t to) {
  std::vector<DroppedSet> dropped;
  for (std::uint64_t h = from; h <= to; ++h) {
    state.set_outstanding_forfeits(c.forfeits[h]);
    auto outcome = state.apply_block(c.blocks[h]);
    require(outcome.has_value());
    dropped.push_back(outcome->dropped);
  }
  return dropped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kTip = 6;
  ChoiceSource choices(std::span<const std::uint8_t>(data, size));
  ChainCase c;
  try {
    c = ChainCaseGenerator(choices).generate(kTip);
  } catch (const std::exception&) {
    std::abort();  // the generator builds only blocks a commit accepts
  }

  ChainState live;
  const std::vector<DroppedSet> dropped = commit_range(live, c, 0, kTip);
  const StateView want = view_of(live);

  ChainState rebuilt;
  rebuilt.set_outstanding_forfeits(c.forfeits.back());
  RebuildOutcome outcome = rebuild_canonical_chain(rebuilt, c.blocks);
  // Without a store there are no admission records: the forfeits that judged each block are
  // the ones a replay must meet, so the rebuild is checked only where they never changed.
  bool steady_forfeits = true;
  for (const auto& f : c.forfeits) steady_forfeits = steady_forfeits && f == c.forfeits.back();
  if (steady_forfeits) {
    require(outcome.dropped == dropped);
    require(view_of(rebuilt) == want);
  }

  ChainState undone;
  std::vector<DroppedSet> again;
  for (std::uint64_t h = 0; h <= kTip; ++h) {
    again.push_back(commit_range(undone, c, h, h).front());
    const std::uint64_t depth = c.undo_depth[h];
    bool contract = false;
    for (std::uint64_t j = h + 1 - depth; depth != 0 && j <= h; ++j)
      contract = contract || c.runs_contract[j];
    if (depth == 0 || contract) continue;
    for (std::uint64_t j = h + 1; j-- > h + 1 - depth;)
      require(revert_block(undone, c.blocks[j], again[j]).has_value());
    for (std::uint64_t j = h + 1 - depth; j <= h; ++j)
      again[j] = commit_range(undone, c, j, j).front();
  }
  require(again == dropped);
  require(view_of(undone) == want);
  return 0;
}
