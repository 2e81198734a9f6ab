// StateJournal: a ContractStateAccess that carries out every operation on another one and keeps
// undo records, so that a failed run (or a failed nested call) can be taken back.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vm/state_access.h"

namespace orvane::vm {

struct StorageUndo {
  core::Address contract;
  core::Bytes key;
  std::optional<core::Bytes> old_value;  // none: the key had no value
  friend bool operator==(const StorageUndo&, const StorageUndo&) = default;
};

struct TransferUndo {
  core::Address from;
  core::Address to;
  core::Amount amount;
  friend bool operator==(const TransferUndo&, const TransferUndo&) = default;
};

using JournalEntry = std::variant<StorageUndo, TransferUndo>;

class StateJournal final : public ContractStateAccess {
 public:
  // Borrows `inner` for the journal's lifetime.
  explicit StateJournal(ContractStateAccess& inner) : inner_(inner) {}

  std::optional<core::Bytes> storage_read(const core::Address& contract,
                                          core::ByteSpan key) override;
  void storage_write(const core::Address& contract, core::ByteSpan key, core::Bytes value) override;
  void storage_delete(const core::Address& contract, core::ByteSpan key) override;
  bool storage_has(const core::Address& contract, core::ByteSpan key) override;
  std::optional<std::uint64_t> storage_size(const core::Address& contract,
                                            core::ByteSpan key) override;
  core::Amount balance(const core::Address& address) override;
  Result<void> transfer(const core::Address& from, const core::Address& to,
                        core::Amount amount) override;
  std::optional<core::Bytes> contract_code(const core::Address& address) override;

  // A mark is the number of entries.
  std::uint64_t checkpoint() override { return entries_.size(); }
  // Undoes entries newest first until `mark` remain. A reverse transfer that fails is skipped.
  void rollback_to(std::uint64_t mark) override;

  const std::vector<JournalEntry>& entries() const { return entries_; }

 private:
  std::vector<JournalEntry> entries_;  // oldest first
  ContractStateAccess& inner_;
};

}  // namespace orvane::vm
