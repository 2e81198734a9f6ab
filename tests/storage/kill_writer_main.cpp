// The process that the crash test kills: persists states start, start + 1, ... into the store
// at the given path, and after each persist returns writes the state's number (8 bytes) to its
// standard output, which the test reads as the acknowledgement.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kill_states.h"

int main(int argc, char** argv) {
  using namespace orvane::storage;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <db path> <first state>\n", argv[0]);
    return 2;
  }
  auto storage = open_storage(StorageConfig{argv[1], 8});
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 3;
  }
  ChainState state;
  state.storage = std::move(*storage);
  for (std::uint64_t n = std::strtoull(argv[2], nullptr, 10);; ++n) {
    orvane::storage::testing::fill_numbered_state(state, n);
    if (auto persisted = persist_chain_state(state); !persisted) {
      std::fprintf(stderr, "%s\n", persisted.error().to_string().c_str());
      return 4;
    }
    if (::write(STDOUT_FILENO, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 5;
  }
}
