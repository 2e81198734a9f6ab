#include <optional>
#include <string_view>
#include <utility>

#include "storage/log.h"
#include "storage/persistence.h"
#include "storage/rebuild.h"

namespace orvane::storage {

Result<void> clear_chain_storage(ChainState& state, WriteBatch with) {
  // A state made afresh rather than a list of fields cleared: whatever the chain wrote into the
  // state (applied ids, activity and step maps, invites, forfeits, deductions, logs, the anchor
  // baseline) goes, so the re-download applies every transaction as the first download did.
  ChainState fresh;
  fresh.storage = state.storage;
  fresh.activity_contract = state.activity_contract;
  fresh.contracts_dirty = true;
  if (fresh.storage) {
    WriteBatch batch = std::move(with);
    for (std::string_view tree :
         {kBlocksTree, kBlockHashesTree, kContractsTree, kContractStorageTree}) {
      if (auto cleared = fresh.storage->add_clear(batch, tree); !cleared) return cleared;
    }
    // The nine maps are written whole (empty), which also removes every entry row of the old ones.
    if (auto persisted = persist_chain_state(fresh, std::move(batch)); !persisted) return persisted;
  }
  state = std::move(fresh);
  state_log()->info("Chain storage cleared: forked blocks removed, state reset to genesis");
  return {};
}

}  // namespace orvane::storage
