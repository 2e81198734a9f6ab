// The one way contract runs (and the undo of a block) change the contracts, their storage, the
// outputs a run pays from and to, the contract logs and the gas burn records. Each change is
// told first to the open journal, which can put it back and tells persistence which entries to
// write, and to the priors of the block being applied, so that its undo can put it back too.
// A change made with no journal open marks the contract trees for a whole rewrite instead.
#pragma once

#include <cstdint>

#include "core/records/address.h"
#include "core/records/contract.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"

namespace orvane::storage::detail {

// Called before the contract record under the address changes (added, replaced, removed).
void note_contract(ChainState& state, const core::Address& address);
// Called before the storage entry under the key changes.
void note_contract_storage(ChainState& state, const ContractStorageMap::key_type& key);
// Called after a contract run that changed the storage entry under the key: where the entry is
// again what the open journal and the block's priors saved of it (the run was undone, or put the
// value back), they forget it, so an undone run leaves no copy behind for as long as they are kept.
void forget_unchanged_contract_storage(ChainState& state, const ContractStorageMap::key_type& key);
// Called before a contract run adds or removes the output under the key, with the entry there
// now, or null where there is none; the journal is told by whatever makes the change.
void note_contract_output(ChainState& state, const OutPoint& key, const core::UtxoEntry* entry);

// Appends to the list, then drops its oldest entries past `limit`.
void add_contract_log(ChainState& state, core::ContractLog log, std::size_t limit);
void add_gas_burn_record(ChainState& state, GasBurnRecord record, std::size_t limit);

// Starts keeping the contract priors of the block being applied, if any is recorded and it keeps
// none yet: called before the block's first contract run.
void begin_contract_priors(ChainState& state);

// Puts back what `priors` hold, each change told to the journal: the outputs, contract records
// and storage entries as they were, and the logs and burn records as long as they were with the
// entries their caps dropped in front. Called before the block's transactions are undone by rule,
// which then find their own outputs as the first pass left them.
void restore_contract_priors(ChainState& state, const ContractPriors& priors);
// Takes out the burn records of `height` and above (the newest ones), told to the journal: the
// undo of a block that kept no contract priors.
void take_back_burn_records_from(ChainState& state, std::uint64_t height);

}  // namespace orvane::storage::detail
