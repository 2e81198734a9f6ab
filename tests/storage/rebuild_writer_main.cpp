// The process that the rebuild and snapshot crash tests kill. In mode "rebuild" it rebuilds the
// chain state of the store at the given path onto branch n, n + 1, ... (branch_blocks(n,
// kRebuildTip)); in mode "snapshot" it installs numbered_snapshot(n), n + 1, ..., putting the
// snapshot anchor's tip and outputs beside each in the same write. After each operation returns
// it writes n (8 bytes) to its standard output, which the test reads as the acknowledgement.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chain_builder.h"
#include "kill_states.h"
#include "storage/rebuild.h"

int main(int argc, char** argv) {
  using namespace orvane::storage;
  namespace t = orvane::storage::testing;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <db path> rebuild|snapshot <first>\n", argv[0]);
    return 2;
  }
  // The acknowledgements keep standard output to themselves; log lines go to standard error.
  const int ack_fd = ::dup(STDOUT_FILENO);
  if (ack_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  const std::string_view mode = argv[2];
  if (mode != "rebuild" && mode != "snapshot") return 2;
  auto storage = open_storage(StorageConfig{argv[1], 8});
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 3;
  }
  ChainState state;
  state.storage = std::move(*storage);
  auto anchor_tree = state.storage->lookup_tree(kSnapshotTree);
  if (!anchor_tree) return 3;
  for (std::uint64_t n = std::strtoull(argv[3], nullptr, 10);; ++n) {
    Result<void> written;
    if (mode == "rebuild") {
      written = rebuild_canonical_chain(state, t::branch_blocks(n, t::kRebuildTip)).persisted;
    } else {
      SnapshotChainState snapshot = t::numbered_snapshot(n);
      WriteBatch anchor;
      anchor.put(*anchor_tree, t::text_bytes(t::kAnchorTipKey),
                 snapshot.tip_block->header.hash().bytes);
      anchor.put(*anchor_tree, t::text_bytes(t::kAnchorUtxosKey),
                 orvane::core::encode_utxo_list(snapshot.outputs));
      written = install_snapshot(state, std::move(snapshot), std::move(anchor));
    }
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
      return 4;
    }
    if (::write(ack_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 5;
  }
}
