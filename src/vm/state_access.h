// ContractStateAccess: everything a contract run may do to chain state, behind one interface
// that the chain state, the RPC's read-only view and the VM's own journal implement.
#pragma once

#include <cstdint>
#include <optional>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "vm/sandbox_error.h"

namespace orvane::vm {

// Storage of a contract, one byte-string value per (contract, key).
class ContractStorageAccess {
 public:
  virtual ~ContractStorageAccess() = default;
  virtual std::optional<core::Bytes> storage_read(const core::Address& contract,
                                                  core::ByteSpan key) = 0;
  // Replaces any earlier value. Cannot fail.
  virtual void storage_write(const core::Address& contract, core::ByteSpan key,
                             core::Bytes value) = 0;
  // Removing an absent key is not an error.
  virtual void storage_delete(const core::Address& contract, core::ByteSpan key) = 0;
  virtual bool storage_has(const core::Address& contract, core::ByteSpan key) = 0;
  // The length of the value under the key, or none; what a write is priced on. Implementations
  // that hold the value answer without copying it.
  virtual std::optional<std::uint64_t> storage_size(const core::Address& contract,
                                                    core::ByteSpan key) {
    auto value = storage_read(contract, key);
    return value ? std::optional<std::uint64_t>(value->size()) : std::nullopt;
  }
};

// Coins, as the implementation counts them.
class ContractCoinAccess {
 public:
  virtual ~ContractCoinAccess() = default;
  virtual core::Amount balance(const core::Address& address) = 0;
  // On failure (a Fault carrying the refusal's text) the state must be left unchanged: the
  // journal records only transfers that succeeded, so a half-done one could never be undone.
  virtual Result<void> transfer(const core::Address& from, const core::Address& to,
                                core::Amount amount) = 0;
};

class ContractCodeAccess {
 public:
  virtual ~ContractCodeAccess() = default;
  // A copy of the code deployed at the address.
  virtual std::optional<core::Bytes> contract_code(const core::Address& address) = 0;
};

class ContractStateAccess : public ContractStorageAccess,
                            public ContractCoinAccess,
                            public ContractCodeAccess {
 public:
  // A mark rollback_to can return to. Only a journal keeps undo records; every other
  // implementation keeps these defaults, so the VM always rolls back through a journal.
  virtual std::uint64_t checkpoint() { return 0; }
  virtual void rollback_to(std::uint64_t mark) { (void)mark; }
};

}  // namespace orvane::vm
