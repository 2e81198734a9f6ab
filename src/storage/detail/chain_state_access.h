// The chain state as the contract VM sees it: contract storage, coins held as unspent outputs,
// and deployed code. Contract transfers and gas settlement pay from outputs through
// transfer_from_outputs, numbering what they create under the contract transaction being run.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"
#include "vm/state_access.h"

namespace orvane::storage {

// Outputs created by contract transfers and gas settlement are numbered from here upwards under
// the contract transaction's hash, above its own outputs and its fee output.
inline constexpr std::uint32_t kContractOutputIndexBase = 61'440;

// Borrows the state for one contract run. Checkpoints keep the interface's defaults: undo of a
// failed run is the VM journal's work.
class ChainStateAccess final : public vm::ContractStateAccess {
 public:
  explicit ChainStateAccess(ChainState& state) : state_(state) {}
  // Once the run is over: the storage entries it changed that are back as they were drop out of
  // the journal and the block's priors (forget_unchanged_contract_storage).
  void forget_undone_changes();

  std::optional<core::Bytes> storage_read(const core::Address& contract,
                                          core::ByteSpan key) override;
  void storage_write(const core::Address& contract, core::ByteSpan key, core::Bytes value) override;
  void storage_delete(const core::Address& contract, core::ByteSpan key) override;
  bool storage_has(const core::Address& contract, core::ByteSpan key) override;
  std::optional<std::uint64_t> storage_size(const core::Address& contract,
                                            core::ByteSpan key) override;
  core::Amount balance(const core::Address& address) override;
  // A refusal of transfer_from_outputs comes back as a Fault carrying its message.
  vm::Result<void> transfer(const core::Address& from, const core::Address& to,
                            core::Amount amount) override;
  std::optional<core::Bytes> contract_code(const core::Address& address) override;

 private:
  ChainState& state_;
  std::set<ContractStorageMap::key_type> changed_;  // every storage entry the run wrote or deleted
};

using Payment = std::pair<core::Address, core::Amount>;

// Pays every payment, in order, from all of `from`'s spendable outputs: those outputs are
// deleted, each payment becomes an output at kContractOutputIndexBase + contract_output_counter
// under current_contract_tx (the counter counting on), and any surplus goes back to `from` as one
// more such output. Nothing to pay succeeds without change. Short of coins it fails with a
// ContractError "balance {available} < required {required}" and changes nothing.
core::Result<void> transfer_from_outputs(ChainState& state, const core::Address& from,
                                         const std::vector<Payment>& payments);

// Copies of the address's unspent outputs, shielded ones included, in output-key order.
std::vector<core::UtxoEntry> collect_owned_outputs(const ChainState& state,
                                                   const core::Address& address);

// Keeps the entries a payer may spend at `height`: no active gov or stake lock, no locked reward.
std::vector<core::UtxoEntry> retain_spendable(std::vector<core::UtxoEntry> entries,
                                              std::uint64_t height);

}  // namespace orvane::storage
