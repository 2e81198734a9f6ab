#include <optional>
#include <string_view>
#include <utility>

#include "storage/detail/chain_reset.h"
#include "storage/log.h"
#include "storage/persistence.h"
#include "storage/rebuild.h"

namespace orvane::storage {

Result<void> clear_chain_storage(ChainState& state, WriteBatch with) {
  std::optional<ChainState> before;
  if (state.storage) before = state.clone();
  detail::reset_chain_part(state);
  state.height = 0;
  state.state_root = core::Hash{};
  if (state.storage) {
    auto put_back = [&](Result<void> failure) {
      state = std::move(*before);
      return failure;
    };
    WriteBatch batch = std::move(with);
    for (std::string_view tree : {kBlocksTree, kBlockHashesTree, kContractsTree, kContractStorageTree}) {
      if (auto cleared = state.storage->add_clear(batch, tree); !cleared) return put_back(std::move(cleared));
    }
    if (auto persisted = persist_chain_state(state, std::move(batch)); !persisted) {
      return put_back(std::move(persisted));
    }
  }
  state_log()->info("Chain storage cleared: forked blocks removed, state reset to genesis");
  return {};
}

}  // namespace orvane::storage
