#include <string_view>

#include "storage/detail/chain_reset.h"
#include "storage/log.h"
#include "storage/persistence.h"
#include "storage/rebuild.h"

namespace orvane::storage {

Result<void> clear_chain_storage(ChainState& state) {
  detail::reset_chain_part(state);
  state.height = 0;
  state.state_root = core::Hash{};
  if (state.storage) {
    WriteBatch batch;
    for (std::string_view tree : {kBlocksTree, kBlockHashesTree, kContractsTree, kContractStorageTree}) {
      if (auto cleared = state.storage->add_clear(batch, tree); !cleared) return cleared;
    }
    if (auto persisted = persist_chain_state(state, std::move(batch)); !persisted) return persisted;
  }
  state_log()->info("Chain storage cleared: forked blocks removed, state reset to genesis");
  return {};
}

}  // namespace orvane::storage
