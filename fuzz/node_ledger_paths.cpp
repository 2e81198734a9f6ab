// Drives the every-path comparison of the node tests with the fuzzer's bytes. The first byte
// picks the path, the second the chain's length, the next eight seed the choices that follow
// once the rest of the input, which steers the first ones, runs out. A chain the follower
// refuses, a path that leaves its node off the canonical tip, or any digest line in which the
// path's node differs from the follower's, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "fixtures/ledger_paths.h"

namespace {

using namespace orvane::node::testing;

constexpr LedgerPath kPaths[] = {LedgerPath::production,      LedgerPath::reorg_undo,
                                 LedgerPath::reorg_replay,    LedgerPath::restart,
                                 LedgerPath::snapshot,        LedgerPath::resync,
                                 LedgerPath::snapshot_switch, LedgerPath::snapshot_below};

// Short chains keep one input well under a second: long enough for a stranger's voucher (every
// tenth block), a dividend (every twelfth) and the contract's deployment and call, with the
// generator's own node producing the last blocks.
constexpr std::uint64_t kShortestTip = 14;
constexpr std::uint64_t kTipChoices = 11;
constexpr std::uint64_t kProducedBlocks = 4;
constexpr std::size_t kHeaderBytes = 10;

// The stores sync every block's write; in memory that costs nothing, so an input's time is the
// node's own work.
std::filesystem::path store_root() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

std::uint8_t byte_at(std::span<const std::uint8_t> input, std::size_t at) {
  return at < input.size() ? input[at] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loggers made later copy the default logger's level.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t input_number = 0;
  const std::span<const std::uint8_t> input(data, size);
  const LedgerPath path = kPaths[byte_at(input, 0) % std::size(kPaths)];
  const std::uint64_t tip = kShortestTip + byte_at(input, 1) % kTipChoices;
  std::uint64_t seed = 0;
  for (std::size_t i = 2; i < kHeaderBytes; ++i) seed = (seed << 8) | byte_at(input, i);

  PathChoices choices(input.subspan(std::min(size, kHeaderBytes)), seed);
  LedgerPathsCase chain(
      choices, store_root() / fmt::format("fuzz-ledger-paths-{}-{}", ::getpid(), input_number++),
      tip, tip + 1 - kProducedBlocks);
  if (const auto failed = chain.build()) {
    std::fprintf(stderr, "chain of %llu blocks not built: %s\n",
                 static_cast<unsigned long long>(tip), failed->c_str());
    std::abort();
  }
  const PathOutcome outcome = chain.run(path);
  if (!outcome.agrees()) {
    std::fprintf(stderr, "chain of %llu blocks: %s\n", static_cast<unsigned long long>(tip),
                 outcome.describe().c_str());
    std::abort();
  }
  return 0;
}
