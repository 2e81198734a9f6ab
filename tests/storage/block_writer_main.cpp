// The process that the block crash test kills: loads the chain state from the store at the given
// path, then commits the blocks of the test chain that follow its height, one after another.
// Before every fourth block it first offers an over-minted copy, which the commit must refuse.
// After each committed block it writes the block's height (8 bytes) to its standard output. With
// a run length above 1 the commits of each run of that many blocks are gathered and the run ends
// with one sync, after which its blocks' heights are written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "chain_builder.h"
#include "storage/startup_load.h"

int main(int argc, char** argv) {
  using namespace orvane::storage;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <db path> [run length]\n", argv[0]);
    return 2;
  }
  const std::uint64_t run = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
  if (run == 0) return 2;
  // The acknowledgements keep standard output to themselves; log lines go to standard error.
  const int ack_fd = ::dup(STDOUT_FILENO);
  if (ack_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  auto storage = open_storage(StorageConfig{argv[1], 8});
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 3;
  }
  auto loaded = load_chain_state(std::move(*storage));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
    return 3;
  }
  ChainState state = std::move(*loaded);
  const std::uint64_t first = state.get_block(0) ? state.height + 1 : 0;
  if (run > 1) state.commit_durability = Durability::kGathered;
  for (std::uint64_t start = first;; start += run) {
    for (std::uint64_t n = start; n < start + run; ++n) {
      if (n > 0 && n % 4 == 0 &&
          state.apply_block(orvane::storage::testing::over_minted_chain_block(n))) {
        std::fprintf(stderr, "an over-minted block %llu was committed\n",
                     static_cast<unsigned long long>(n));
        return 6;
      }
      if (auto committed = state.apply_block(orvane::storage::testing::chain_block(n));
          !committed) {
        std::fprintf(stderr, "%s\n", committed.error().to_string().c_str());
        return 4;
      }
    }
    if (run > 1) {
      if (auto synced = state.storage->sync(); !synced) {
        std::fprintf(stderr, "%s\n", synced.error().to_string().c_str());
        return 4;
      }
    }
    for (std::uint64_t n = start; n < start + run; ++n) {
      if (::write(ack_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 5;
    }
  }
}
