// The stored record of what became of a block's contract transactions: its one layout, the
// bytes it refuses, and the message bound.
#include "storage/contract_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/hex.h"
#include "fixtures/values.h"
#include "storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

// Pins the stored form of a block's contract runs against bytes built by hand, so a change made to
// encoder and decoder together still shows. The expected record is assembled from little-endian
// integers and literal bytes, then compared with the encoder, damaged in several ways for the
// decoder, and looked up raw in the store after a batch write. Message clipping is checked
// separately.
core::Bytes le64(std::uint64_t value) {
  core::Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

core::Bytes joined(const std::vector<core::Bytes>& parts) {
  core::Bytes out;
  for (const core::Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const ContractRuns kRuns = {{2, RunOutcome::fault, "trap"}, {5, RunOutcome::succeeded, ""}};

// Layout byte, count, then position, code and counted message per entry.
core::Bytes runs_bytes() {
  // 47 bytes: 9 of header, 21 for the entry with "trap", 17 for the one with an empty message.
  return joined({{1}, le64(2), le64(2), {7}, le64(4), {'t', 'r', 'a', 'p'}, le64(5), {0}, le64(0)});
}

TEST(ContractRunsRecord, EncodesToItsLayoutAndBack) {
  EXPECT_EQ(encode_contract_runs(kRuns), runs_bytes());
  EXPECT_EQ(decode_contract_runs(runs_bytes()), kRuns);
  // A count of zero decodes to an empty list, which is distinct from the nullopt given for refused
  // bytes.
  EXPECT_EQ(decode_contract_runs(joined({{1}, le64(0)})), ContractRuns{});
}

TEST(ContractRunsRecord, RefusesEveryOtherLayout) {
  const core::Bytes good = runs_bytes();
  core::Bytes other_layout = good;
  other_layout[0] = 2;
  core::Bytes unknown_code = good;
  // Index 17 is the first entry's code: 1 layout byte, 8 of count and 8 of position come before
  // it.
  unknown_code[17] = 10;
  core::Bytes trailing = good;
  trailing.push_back(0);
  const core::Bytes truncated(good.begin(), good.end() - 1);
  // Both entries are well formed on their own; only the second position 3 repeating the first
  // makes the record unacceptable.
  const core::Bytes repeated_position =
      joined({{1}, le64(2), le64(3), {0}, le64(0), le64(3), {0}, le64(0)});
  // The count claims a million entries while the bytes hold one.
  const core::Bytes count_past_bytes = joined({{1}, le64(1'000'000), le64(3), {0}, le64(0)});
  const core::Bytes not_utf8 = joined({{1}, le64(1), le64(0), {7}, le64(1), {0xFF}});
  // The message bytes are all present and valid text, so only the length bound can refuse this
  // record.
  const core::Bytes too_long = joined({{1},
                                       le64(1),
                                       le64(0),
                                       {7},
                                       le64(kMaxRunMessageBytes + 1),
                                       core::Bytes(kMaxRunMessageBytes + 1, 'a')});
  for (const core::Bytes& bytes : {core::Bytes{}, other_layout, unknown_code, trailing, truncated,
                                   repeated_position, count_past_bytes, not_utf8, too_long}) {
    EXPECT_EQ(decode_contract_runs(bytes), std::nullopt) << core::to_hex(bytes);
  }
}

TEST(ContractRunsRecord, MessagesAreValidTextOfBoundedLength) {
  EXPECT_EQ(bounded_run_message("out of gas"), "out of gas");
  // The lone 0xFF becomes U+FFFD, three bytes in UTF-8, so replacement can lengthen a message.
  EXPECT_EQ(bounded_run_message("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  // A two-byte character across the bound goes whole.
  const std::string long_text = std::string(kMaxRunMessageBytes - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(bounded_run_message(long_text), std::string(kMaxRunMessageBytes - 1, 'a'));
  EXPECT_EQ(bounded_run_message(std::string(kMaxRunMessageBytes + 9, 'b')),
            std::string(kMaxRunMessageBytes, 'b'));
}

TEST(ContractRunsRecord, IsKeptUnderTheBlockHashInTheTransactionsTree) {
  TempDir dir;
  const Storage store = open_or_die(dir.config());
  const core::Hash block = fixtures::filled_hash(0x4B);
  const auto absent = read_contract_runs(store, block);
  // The outer result says the read worked; the inner optional says whether a record exists.
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  WriteBatch batch;
  ASSERT_TRUE(add_contract_runs(store, batch, block, kRuns));
  ASSERT_TRUE(store.write(batch, Durability::kLogged));
  // Reading the tree directly checks the key and exact bytes, which a round trip through the
  // paired functions alone would not.
  const auto stored = store.tree_get(kTransactionsTree, block.bytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional(runs_bytes()));
  const auto read = read_contract_runs(store, block);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional(kRuns));
  // A block without contract transactions adds nothing to its batch.
  WriteBatch none;
  ASSERT_TRUE(add_contract_runs(store, none, fixtures::filled_hash(0x4C), {}));
  EXPECT_EQ(none.operation_count(), 0u);
}

}  // namespace
}  // namespace orvane::storage::testing
