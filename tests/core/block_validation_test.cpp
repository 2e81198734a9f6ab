// Block::validate_basic: each rule, the heights it applies at, and which rule is reported first.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/records/block.h"
#include "core/block_fixture.h"
#include "core/rules/merkle.h"

namespace orvane::core {
namespace {

using fixtures::fixed_clock;
using fixtures::kFixedNow;
using testing::block_with;
using testing::coinbase_tx;
using testing::transfer_tx;

// Different scores make different proofs, which lets the cases below tell one list's root from
// another's.
ZelvanceProof proof(std::uint32_t score) {
  ZelvanceProof p;
  p.quality_score = score;
  return p;
}

struct Case {
  const char* name;
  std::function<Block()> build;
  // nullopt: valid. Otherwise the display text of the failure.
  std::optional<std::string> failure;
};

TEST(ValidateBasic, RulesAndTheirOrder) {
  // Several blocks break more than one rule, and the expected text shows which is reported first:
  // parent hash, timestamp, missing transactions, coinbase count, transaction rules, transactions
  // root, zelvance root. At height 0 the parent, timestamp and root rules are skipped and an empty
  // transaction list is accepted, as genesis shows.
  const Case cases[] = {
      {"genesis", [] { return Block::genesis(); }, std::nullopt},
      {"height 0 ignores timestamp and roots",
       [] {
         Block b = block_with(0, {coinbase_tx()});
         // Any of these three edits would be rejected at height 5; here none is looked at.
         b.header.timestamp = kFixedNow + 1'000'000;
         b.header.transactions_root.bytes.fill(7);
         b.header.zelvance_root.bytes.fill(7);
         return b;
       },
       std::nullopt},
      {"height 0 still needs the coinbase first",
       [] {
         return block_with(0, {transfer_tx(), coinbase_tx()});
       },
       "Invalid block: First transaction must be coinbase"},
      {"height 0 still runs transaction rules",
       [] {
         // A timestamp of 0 breaks the transaction's own rule, which is why the text begins with
         // "Invalid transaction".
         Block b = block_with(0, {coinbase_tx(0)});
         return b;
       },
       "Invalid transaction: Invalid timestamp"},
      {"height 1 may name the zero parent",
       [] {
         Block b = block_with(1, {coinbase_tx(), transfer_tx()});
         // The zero hash is refused from height 2 on. Replacing the parent does not disturb the
         // transactions root, which depends on the transactions alone.
         b.header.parent_hash = Hash{};
         return b;
       },
       std::nullopt},
      {"height 2 may not",
       [] {
         Block b = block_with(2, {coinbase_tx()});
         b.header.parent_hash = Hash{};
         return b;
       },
       "Invalid block: Non-genesis block must have a valid parent hash"},
      {"parent rule before timestamp rule",
       [] {
         Block b = block_with(2, {});
         b.header.parent_hash = Hash{};
         // This block also has a timestamp too far ahead and no transactions, but only the parent
         // is reported.
         b.header.timestamp = ~std::uint64_t{0};
         return b;
       },
       "Invalid block: Non-genesis block must have a valid parent hash"},
      {"now + 30 passes",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         // The limit is inclusive: 30 seconds ahead of the clock is accepted, 31 is not.
         b.header.timestamp = kFixedNow + 30;
         return b;
       },
       std::nullopt},
      {"now + 31 fails",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         b.header.timestamp = kFixedNow + 31;
         return b;
       },
       "Invalid block: Block timestamp too far in the future (>30s)"},
      {"far past passes",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         b.header.timestamp = 1;
         return b;
       },
       std::nullopt},
      {"no transactions, after the timestamp rule", [] { return block_with(5, {}); },
       "Invalid block: Block must have at least a coinbase transaction"},
      {"timestamp before the missing coinbase",
       [] {
         Block b = block_with(5, {});
         b.header.timestamp = kFixedNow + 31;
         return b;
       },
       "Invalid block: Block timestamp too far in the future (>30s)"},
      {"transfer then coinbase",
       [] {
         return block_with(5, {transfer_tx(), coinbase_tx()});
       },
       "Invalid block: First transaction must be coinbase"},
      {"two coinbases",
       [] {
         // The memo 1 keeps the second coinbase from being an exact copy of the first, so the
         // count of 2 concerns two distinct transactions.
         return block_with(5, {coinbase_tx(), transfer_tx(), coinbase_tx(kFixedNow, 1)});
       },
       "Invalid block: Block contains 2 coinbase transactions (exactly one allowed)"},
      {"coinbase count before transaction rules",
       [] {
         // All three have timestamp 0 and would fail their own rules, so the result shows that
         // counting comes first.
         return block_with(5, {coinbase_tx(0), coinbase_tx(0, 1), coinbase_tx(0, 2)});
       },
       "Invalid block: Block contains 3 coinbase transactions (exactly one allowed)"},
      {"transaction error before root mismatch",
       [] {
         Transaction bad = transfer_tx();
         bad.inputs.clear();
         Block b = block_with(5, {coinbase_tx(), bad});
         // The root is wrong as well, but roots are compared only after every transaction has
         // passed its rules.
         b.header.transactions_root = Hash{};
         return b;
       },
       "Invalid transaction: Non-coinbase transaction must have at least one input"},
      {"wrong transactions root",
       [] {
         Block b = block_with(5, {coinbase_tx(), transfer_tx()});
         b.header.transactions_root.bytes[0] ^= 1;
         return b;
       },
       "Invalid block: Transaction root mismatch"},
      {"root over another order",
       [] {
         Block b = block_with(5, {coinbase_tx(), transfer_tx(1), transfer_tx(2)});
         // block_with computed the root before the swap, so the same transactions in a new order
         // no longer match it.
         std::swap(b.transactions[1], b.transactions[2]);
         return b;
       },
       "Invalid block: Transaction root mismatch"},
      {"zero zelvance root over proofs",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         // block_with leaves the zelvance root at zero. That value stands for an empty list only,
         // so adding proofs requires setting the root too.
         b.zelvance_proofs = {proof(1), proof(2)};
         return b;
       },
       "Invalid block: Zelvance root mismatch"},
      {"zero zelvance root without proofs", [] { return block_with(5, {coinbase_tx()}); },
       std::nullopt},
      {"matching zelvance root",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         b.zelvance_proofs = {proof(1), proof(2), proof(3)};
         // The root has to be computed after the proofs are in place; it is not updated by
         // changing the list.
         b.header.zelvance_root = compute_zelvance_root(b.zelvance_proofs);
         return b;
       },
       std::nullopt},
      {"non-zero zelvance root without proofs",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         // With no proofs the root must be exactly zero; one set bit in the last byte is enough to
         // fail.
         b.header.zelvance_root.bytes[31] = 1;
         return b;
       },
       "Invalid block: Zelvance root mismatch"},
      {"zelvance root over other proofs",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         b.zelvance_proofs = {proof(1)};
         b.header.zelvance_root = compute_zelvance_root(std::vector<ZelvanceProof>{proof(2)});
         return b;
       },
       "Invalid block: Zelvance root mismatch"},
      {"transactions root before zelvance root",
       [] {
         Block b = block_with(5, {coinbase_tx()});
         b.header.transactions_root = Hash{};
         // Both roots are wrong here, and the transactions root is the one reported.
         b.header.zelvance_root.bytes[0] = 1;
         return b;
       },
       "Invalid block: Transaction root mismatch"},
  };
  for (const Case& c : cases) {
    const Block block = c.build();
    auto r = block.validate_basic(fixed_clock());
    // Valid cases leave the loop early, because error() may only be read on a failed result.
    if (!c.failure) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().to_string());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), *c.failure) << c.name;
  }
}

TEST(ValidateBasic, FailureKinds) {
  auto block_error = block_with(5, {}).validate_basic(fixed_clock());
  ASSERT_FALSE(block_error.has_value());
  // The kind tells a caller whether the block's structure or one of its transactions was at fault;
  // a transaction's error passes through with its kind and message unchanged.
  EXPECT_EQ(block_error.error().kind(), ErrorKind::InvalidBlock);

  Transaction bad = transfer_tx();
  bad.outputs.clear();
  auto tx_error = block_with(5, {coinbase_tx(), bad}).validate_basic(fixed_clock());
  ASSERT_FALSE(tx_error.has_value());
  EXPECT_EQ(tx_error.error().kind(), ErrorKind::InvalidTransaction);
  EXPECT_EQ(tx_error.error().message(), "Transaction must have at least one output");
}

TEST(ValidateBasic, CoinbaseAloneIsItsOwnRoot) {
  const Transaction cb = coinbase_tx();
  Block b = block_with(1, {cb});
  // With a single leaf the Merkle root is the leaf itself, with no further hashing.
  EXPECT_EQ(b.header.transactions_root, cb.hash());
  EXPECT_TRUE(b.validate_basic(fixed_clock()).has_value());
}

TEST(ValidateBasic, ClockIsReadOnlyAboveHeightZero) {
  int reads = 0;
  // Counts its calls through a captured reference, so the number of reads can be checked after
  // each validation.
  const Clock counting = [&reads] {
    ++reads;
    return kFixedNow;
  };
  EXPECT_TRUE(Block::genesis().validate_basic(counting).has_value());
  EXPECT_TRUE(block_with(0, {coinbase_tx()}).validate_basic(counting).has_value());
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(block_with(3, {coinbase_tx()}).validate_basic(counting).has_value());
  // One read per validation means that a single value of "now" serves the whole check.
  EXPECT_EQ(reads, 1);
}

TEST(ValidateBasic, ClockAtTheTopOfItsRangeDoesNotWrap) {
  Block b = block_with(5, {coinbase_tx()});
  b.header.timestamp = 5;
  const std::uint64_t max = ~std::uint64_t{0};
  EXPECT_TRUE(b.validate_basic(fixed_clock(max)).has_value());
  b.header.timestamp = max;
  // The limit is max - 30 + 30, exactly the largest timestamp, and still passes.
  EXPECT_TRUE(b.validate_basic(fixed_clock(max - 30)).has_value());
  // One second earlier the limit is max - 1, so the same timestamp is one too far ahead.
  EXPECT_FALSE(b.validate_basic(fixed_clock(max - 31)).has_value());
}

}  // namespace
}  // namespace orvane::core
