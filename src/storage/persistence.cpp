#include "storage/persistence.h"

#include "core/codec/record_codec.h"
#include "core/records/collections.h"
#include "storage/block_reads.h"
#include "storage/detail/activity_entries.h"
#include "storage/detail/block_priors.h"

namespace orvane::storage {

namespace {

core::ByteSpan key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

core::Result<void> contract_failure(std::string_view context, const CoreError& error) {
  return core::fail(CoreError::contract_error(fmt::format("{}{}", context, error.to_string())));
}

// Adds to the batch the rewrite of both contract trees: everything they hold now removed, then
// every in-memory row put, so that they end up equal to the maps.
core::Result<void> add_contract_rewrite(const Storage& storage, const ChainState& state,
                                        WriteBatch& batch) {
  if (auto cleared = storage.add_clear(batch, kContractsTree); !cleared) {
    return contract_failure("clear contracts: ", cleared.error());
  }
  if (auto cleared = storage.add_clear(batch, kContractStorageTree); !cleared) {
    return contract_failure("clear contract kv: ", cleared.error());
  }
  auto contracts = storage.lookup_tree(kContractsTree);
  if (!contracts) return contract_failure("put contract: ", contracts.error());
  for (const auto& [address, meta] : state.contracts) {
    batch.put(*contracts, contract_key(address), core::to_bytes(meta));
  }
  auto rows = storage.lookup_tree(kContractStorageTree);
  if (!rows) return contract_failure("put contract kv: ", rows.error());
  for (const auto& [row, value] : state.contract_storage) {
    batch.put(*rows, core::encode_contract_storage_row(row.first, row.second), value);
  }
  return {};
}

// Adds to the batch the put of each contract record and storage entry in `touched` still held,
// and the removal of the rest: what the commit changed of trees that match the maps otherwise.
core::Result<void> add_contract_changes(const Storage& storage, const ChainState& state,
                                        const detail::ActivityPriors& touched, WriteBatch& batch) {
  if (!touched.contracts.saved().empty()) {
    auto contracts = storage.lookup_tree(kContractsTree);
    if (!contracts) return contract_failure("put contract: ", contracts.error());
    for (const auto& [address, prior] : touched.contracts.saved()) {
      if (auto it = state.contracts.find(address); it != state.contracts.end()) {
        batch.put(*contracts, contract_key(address), core::to_bytes(it->second));
      } else {
        batch.remove(*contracts, contract_key(address));
      }
    }
  }
  if (!touched.contract_storage.saved().empty()) {
    auto rows = storage.lookup_tree(kContractStorageTree);
    if (!rows) return contract_failure("put contract kv: ", rows.error());
    for (const auto& [row, prior] : touched.contract_storage.saved()) {
      const core::Bytes key = core::encode_contract_storage_row(row.first, row.second);
      if (auto it = state.contract_storage.find(row); it != state.contract_storage.end()) {
        batch.put(*rows, key, it->second);
      } else {
        batch.remove(*rows, key);
      }
    }
  }
  return {};
}

}  // namespace

core::Bytes encode_step_device_day(const StepDeviceDay& set) { return core::encode_value(set); }

core::DecodeResult<StepDeviceDay> decode_step_device_day(core::ByteSpan bytes) {
  return core::decode_value<StepDeviceDay>(bytes);
}

core::Bytes contract_key(const core::Address& contract) { return core::to_bytes(contract); }

Result<void> persist_chain_state(ChainState& state, WriteBatch with) {
  return detail::persist_chain_state_changes(state, std::move(with), nullptr);
}

namespace detail {

Result<void> persist_chain_state_changes(ChainState& state, WriteBatch with,
                                         const ActivityPriors* touched, Durability durability) {
  if (!state.storage) return {};
  const Storage& storage = *state.storage;
  auto chain_state = storage.lookup_tree(kChainStateTree);
  if (!chain_state) return core::fail(chain_state.error());

  WriteBatch& batch = with;
  batch.put(*chain_state, key_bytes(kHeightKey), height_key(state.height));
  batch.put(*chain_state, key_bytes(kStateRootKey), state.state_root.bytes);
  // Only a store that already holds the maps entry by entry, as the state had them before the
  // changes, can take the changes alone.
  if (touched != nullptr && state.activity_entries_stored) {
    add_activity_changes(state, *touched, *chain_state, batch);
  } else {
    add_activity_rewrite(state, *chain_state, batch);
  }
  const bool priors_rewritten = touched == nullptr || !state.block_priors_stored;
  if (priors_rewritten) {
    detail::add_block_priors_rewrite(state, *chain_state, batch);
  } else {
    detail::add_block_priors_changes(state, *touched, *chain_state, batch);
  }
  detail::add_spent_output_rows(state, touched, priors_rewritten, *chain_state, batch);

  // Trees that matched the maps before the changes the journal noted take those changes alone.
  if (state.contracts_dirty) {
    if (auto added = add_contract_rewrite(storage, state, batch); !added) return added;
  } else if (touched != nullptr) {
    if (auto added = add_contract_changes(storage, state, *touched, batch); !added) return added;
  }
  // The state of a block is acknowledged to peers once it is applied, so it must outlive a
  // power loss as well as a kill: synced here, or by the caller's one sync after a run of blocks.
  if (auto written = storage.write(batch, durability); !written) return written;
  state.contracts_dirty = false;
  state.activity_entries_stored = true;
  state.block_priors_stored = true;
  detail::note_spent_output_rows_written(state, touched, priors_rewritten);
  return {};
}

}  // namespace detail

}  // namespace orvane::storage
