// The journal carries every change through to the state beneath it and undoes them newest first.

#include <gtest/gtest.h>

#include "vm/memory_state.h"
#include "vm/state_journal.h"
#include "vm/vm_fixture.h"

namespace orvane::vm::testing {
namespace {

const core::Address kContract = contract_at(0xC1);
const core::Address kAlice = account(0xA1);
const core::Address kBob = account(0xB0);

// The span borrows the characters of `key` and copies nothing, so it is valid only as long as that
// text lives. The callers here pass string literals, which last for the whole program.
core::ByteSpan key_of(std::string_view key) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

TEST(StateJournal, ThreeWritesRollBackToTheValueBeforeTheFirst) {
  MemoryState inner;
  inner.put_text(kContract, "had", "old");
  StateJournal journal(inner);
  // Each write records the value it replaced, so the entries for "had" hold "old", "one" and "two"
  // in that order. Undoing newest first passes through "two" and "one" and ends at "old"; undoing
  // oldest first would end at "two".
  for (std::string_view v : {"one", "two", "three"}) {
    journal.storage_write(kContract, key_of("had"), text_bytes(v));
    journal.storage_write(kContract, key_of("new"), text_bytes(v));
  }
  // Writes went straight through, and reads see them.
  EXPECT_EQ(inner.text_at(kContract, "had"), "three");
  EXPECT_EQ(to_text(*journal.storage_read(kContract, key_of("new"))), "three");
  // Three passes of two writes give 6: the checkpoint counts entries, and repeated writes to one
  // key are not merged.
  EXPECT_EQ(journal.checkpoint(), 6u);
  journal.rollback_to(0);
  EXPECT_EQ(inner.text_at(kContract, "had"), "old");
  EXPECT_FALSE(inner.storage_has(kContract, key_of("new")));
  EXPECT_EQ(journal.checkpoint(), 0u);
}

TEST(StateJournal, DeleteRecordsTheOldValueEvenWhenAbsent) {
  MemoryState inner;
  inner.put_text(kContract, "k", "v");
  StateJournal journal(inner);
  journal.storage_delete(kContract, key_of("k"));
  // Deleting a key that was never there still adds an entry, holding nullopt as its old value. Its
  // undo must leave the key absent, not create it with an empty value.
  journal.storage_delete(kContract, key_of("never"));
  ASSERT_EQ(journal.entries().size(), 2u);
  EXPECT_EQ(journal.entries()[1],
            (JournalEntry{StorageUndo{kContract, text_bytes("never"), std::nullopt}}));
  EXPECT_FALSE(journal.storage_has(kContract, key_of("k")));
  journal.rollback_to(0);
  EXPECT_EQ(inner.text_at(kContract, "k"), "v");
  EXPECT_FALSE(inner.storage_has(kContract, key_of("never")));
}

TEST(StateJournal, RefusedTransferLeavesNoEntryAndIsNotReversed) {
  MemoryState inner;
  inner.balances[kAlice] = 50;
  inner.balances[kBob] = 100;
  StateJournal journal(inner);
  // Bob's 100 could pay back the refused 60, so an entry left here by mistake would show up after
  // the rollback as 110 for Alice and 40 for Bob.
  auto refused = journal.transfer(kAlice, kBob, core::Amount{60});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SandboxError::fault("insufficient balance"));
  EXPECT_TRUE(journal.entries().empty());
  ASSERT_TRUE(journal.transfer(kAlice, kBob, core::Amount{30}).has_value());
  EXPECT_EQ(journal.balance(kBob).value, 130u);
  journal.rollback_to(0);
  EXPECT_EQ(inner.balances[kAlice], 50u);
  EXPECT_EQ(inner.balances[kBob], 100u);
}

// Undo of a transfer is a new transfer back; when that is refused the rest is still undone.
TEST(StateJournal, FailedReverseTransferIsSkipped) {
  MemoryState inner;
  inner.balances[kAlice] = 10;
  StateJournal journal(inner);
  // The write comes before the transfer so that its undo runs after the refused one. A rollback
  // that stopped at the refusal would leave "k" in place.
  journal.storage_write(kContract, key_of("k"), text_bytes("v"));
  ASSERT_TRUE(journal.transfer(kAlice, kBob, core::Amount{10}).has_value());
  inner.balances[kBob] = 0;  // spent behind the journal's back
  journal.rollback_to(0);
  // Bob has nothing to send back, so Alice does not regain her 10, yet the transfer's entry is
  // dropped along with the other.
  EXPECT_EQ(inner.balances[kAlice], 0u);
  EXPECT_FALSE(inner.storage_has(kContract, key_of("k")));
  EXPECT_TRUE(journal.entries().empty());
}

TEST(StateJournal, RollbackToAMarkUndoesOnlyWhatCameAfter) {
  MemoryState inner;
  inner.balances[kAlice] = 100;
  StateJournal journal(inner);
  journal.storage_write(kContract, key_of("k"), text_bytes("before"));
  // The mark is 1 here, and the write and transfer below bring the count to 3. That makes mark + 5
  // = 6 a position beyond the last entry.
  const std::uint64_t mark = journal.checkpoint();
  journal.storage_write(kContract, key_of("k"), text_bytes("after"));
  ASSERT_TRUE(journal.transfer(kAlice, kBob, core::Amount{40}).has_value());
  journal.rollback_to(mark + 5);  // past the end: nothing happens
  EXPECT_EQ(journal.checkpoint(), 3u);
  // A mark equal to the current count leaves nothing to undo either.
  journal.rollback_to(3);
  EXPECT_EQ(journal.checkpoint(), 3u);
  // Entries 3 and 2 are undone: the 40 goes back to Alice, then "k" returns to "before". The first
  // write lies below the mark, so the key itself stays.
  journal.rollback_to(mark);
  EXPECT_EQ(journal.checkpoint(), mark);
  EXPECT_EQ(inner.text_at(kContract, "k"), "before");
  EXPECT_EQ(inner.balances[kAlice], 100u);
  EXPECT_EQ(inner.balances[kBob], 0u);
}

// Only a journal keeps undo records: a plain implementation's checkpoint is 0 and its rollback
// does nothing.
TEST(StateJournal, PlainStateKeepsTheDefaults) {
  MemoryState plain;
  plain.put_text(kContract, "k", "v");
  ContractStateAccess& state = plain;
  EXPECT_EQ(state.checkpoint(), 0u);
  state.storage_write(kContract, key_of("k"), text_bytes("w"));
  // On a journal over this state the same call would bring back "v"; here the written "w" must
  // survive.
  state.rollback_to(0);
  EXPECT_EQ(plain.text_at(kContract, "k"), "w");
}

TEST(StateJournal, ReadsForwardAndRecordNothing) {
  MemoryState inner;
  inner.balances[kAlice] = 7;
  inner.code[kContract] = text_bytes("code");
  inner.put_text(kContract, "k", "v");
  StateJournal journal(inner);
  EXPECT_EQ(journal.balance(kAlice).value, 7u);
  EXPECT_EQ(journal.contract_code(kContract), text_bytes("code"));
  EXPECT_FALSE(journal.contract_code(kBob).has_value());
  EXPECT_TRUE(journal.storage_has(kContract, key_of("k")));
  EXPECT_EQ(journal.storage_read(kContract, key_of("k")), text_bytes("v"));
  EXPECT_FALSE(journal.storage_read(kBob, key_of("k")).has_value());
  // Neither the hits nor the misses above moved the checkpoint, so a mark taken before some reads
  // equals one taken after them.
  EXPECT_EQ(journal.checkpoint(), 0u);
}

}  // namespace
}  // namespace orvane::vm::testing
