/*
 * Passes state accesses on to an inner state and records how to undo each change, so that a failed
 * run can be taken back. Reads go straight through, as changes are applied at once rather than
 * buffered. The undo records form a stack, and rollback_to unwinds it to a given size.
 */
#include "vm/state_journal.h"

#include <type_traits>

namespace orvane::vm {

std::optional<core::Bytes> StateJournal::storage_read(const core::Address& contract,
                                                      core::ByteSpan key) {
  return inner_.storage_read(contract, key);
}

bool StateJournal::storage_has(const core::Address& contract, core::ByteSpan key) {
  return inner_.storage_has(contract, key);
}

std::optional<std::uint64_t> StateJournal::storage_size(const core::Address& contract,
                                                        core::ByteSpan key) {
  return inner_.storage_size(contract, key);
}

core::Amount StateJournal::balance(const core::Address& address) { return inner_.balance(address); }

std::optional<core::Bytes> StateJournal::contract_code(const core::Address& address) {
  return inner_.contract_code(address);
}

void StateJournal::storage_write(const core::Address& contract, core::ByteSpan key,
                                 core::Bytes value) {
  // The old value must be read before the write replaces it; if there was none, the undo deletes
  // the key.
  entries_.push_back(StorageUndo{contract, core::Bytes(key.begin(), key.end()),
                                 inner_.storage_read(contract, key)});
  inner_.storage_write(contract, key, std::move(value));
}

// Recorded even when the key had no value: the undo then deletes it again, which is harmless.
void StateJournal::storage_delete(const core::Address& contract, core::ByteSpan key) {
  entries_.push_back(StorageUndo{contract, core::Bytes(key.begin(), key.end()),
                                 inner_.storage_read(contract, key)});
  inner_.storage_delete(contract, key);
}

Result<void> StateJournal::transfer(const core::Address& from, const core::Address& to,
                                    core::Amount amount) {
  auto moved = inner_.transfer(from, to, amount);
  // A refused transfer changed nothing, so undoing it would move coins that never moved.
  if (moved) entries_.push_back(TransferUndo{from, to, amount});
  return moved;
}

// Undoes the newest change first, so the oldest value wins: for an absent key written as A and
// then B, it restores A and then deletes the key. The undo goes to inner_ directly, or it would
// record new entries and the loop would not end.
void StateJournal::rollback_to(std::uint64_t mark) {
  while (entries_.size() > mark) {
    JournalEntry entry = std::move(entries_.back());
    entries_.pop_back();
    std::visit(
        [this](auto& undo) {
          using Undo = std::decay_t<decltype(undo)>;
          if constexpr (std::is_same_v<Undo, StorageUndo>) {
            if (undo.old_value)
              inner_.storage_write(undo.contract, undo.key, std::move(*undo.old_value));
            else
              inner_.storage_delete(undo.contract, undo.key);
          } else {
            // Moves back an amount the journalled transfer moved, so the balance is there.
            (void)inner_.transfer(undo.to, undo.from, undo.amount);
          }
        },
        entry);
  }
}

}  // namespace orvane::vm
