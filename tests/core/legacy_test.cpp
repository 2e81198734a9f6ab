#include "core/records/legacy_layout.h"

#include <gtest/gtest.h>

#include "core/codec_fixtures.h"
#include "core/transaction_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::account;
using fixtures::cat;
using fixtures::filled_hash;
using fixtures::hx;
using fixtures::repeat;
using fixtures::sample_header;
using testing::rich_transaction;
using T = TransactionType;
using LegacyKind = LegacyTransactionType::Kind;

// The fifteen frame fields of a transaction: its current encoding without the 4-byte kind of a
// Transfer. The older layout shares these bytes exactly.
Bytes frame_bytes(const Transaction& tx) {
  Transaction transfer = tx;
  transfer.tx_type = T::Transfer{};
  const Bytes all = to_bytes(transfer);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), hx("00000000"));
  return Bytes(all.begin() + 4, all.end());
}

// An older block: header, the older transactions (kind bytes, then frame), no proofs or
// attestations unless given.
Bytes legacy_block_bytes(const BlockHeader& header, const std::vector<Bytes>& transactions,
                         const Bytes& tail = hx("0000000000000000 0000000000000000")) {
  Bytes out = to_bytes(header);
  Bytes count(8, 0);
  count[0] = static_cast<std::uint8_t>(transactions.size());
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& tx : transactions) out.insert(out.end(), tx.begin(), tx.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// What the chain state store does with the three kinds that had no payload, reduced to the
// part the reader relies on: it is told about every older transaction, in order.
struct RecordingConverter {
  std::vector<LegacyKind> seen;
  LegacyTransactionConverter get() {
    return [this](LegacyTransaction&& tx) {
      seen.push_back(tx.tx_type.kind);
      auto kind = tx.tx_type.carried_over();
      if (!kind) kind = T(T::Stake{});  // the store's own payload rule goes here
      return std::move(tx).into_transaction(std::move(*kind));
    };
  }
};

TEST(LegacyTransactionType, BytesConsumedPerIndex) {
  struct Case {
    Bytes bytes;
    LegacyKind kind;
    LegacyTransactionType::Payload payload;
    std::size_t consumed;
  };
  const Case cases[] = {
      {hx("00000000"), LegacyKind::Transfer, {}, 4},
      {hx("01000000"), LegacyKind::Coinbase, {}, 4},
      {hx("02000000"), LegacyKind::ContractDeployment, {}, 4},
      {hx("03000000"), LegacyKind::ContractExecution, {}, 4},
      {hx("04000000"), LegacyKind::ZelvanceSubmission, {}, 4},
      {hx("05000000"), LegacyKind::Stake, {}, 4},
      {hx("06000000 0300000000000000 aabbcc"), LegacyKind::GovernanceVote, Bytes{0xaa, 0xbb, 0xcc},
       15},
      {hx("07000000 0000000000000000"), LegacyKind::GovernanceProposal, Bytes{}, 12},
      {cat({hx("08000000"), repeat(0x5e, 32)}), LegacyKind::TreasuryWithdraw, filled_hash(0x5e),
       36},
      {hx("09000000"), LegacyKind::ComplianceOperation, {}, 4},
      {hx("0a000000 2a00000000000000"), LegacyKind::RegisterValidator, std::uint64_t{42}, 12},
      {hx("0b000000 f401000000000000"), LegacyKind::RegisterValidatorLease, std::uint64_t{500}, 12},
      {hx("0c000000"), LegacyKind::DeregisterValidator, {}, 4},
  };
  for (const auto& c : cases) {
    Bytes input = c.bytes;
    input.push_back(0xee);  // one byte more than the kind needs, left unread
    Reader r(input);
    auto decoded = LegacyTransactionType::decode(r);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->kind, c.kind);
    EXPECT_EQ(decoded->payload, c.payload);
    EXPECT_EQ(r.position(), c.consumed);
  }
}

TEST(LegacyTransactionType, Failures) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {hx("0d000000"), "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {hx("ffffffff"), "invalid value: integer `4294967295`, expected variant index 0 <= i < 13"},
      {hx("060000"), "io error: unexpected end of file"},
      {hx("06000000 0500000000000000 aabb"), "io error: unexpected end of file"},
      {hx("07000000 ffffffffffffffff aabb"), "io error: unexpected end of file"},
      {cat({hx("08000000"), repeat(1, 31)}), "io error: unexpected end of file"},
      {hx("0a000000 01020304"), "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto decoded = LegacyTransactionType::decode(r);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, c.text);
  }
}

TEST(LegacyTransactionType, CorrespondenceOfKinds) {
  struct Case {
    LegacyTransactionType legacy;
    std::uint32_t current_index;
    std::optional<TransactionType> carried;
  };
  const Case cases[] = {
      {{LegacyKind::Transfer, {}}, 0, T(T::Transfer{})},
      {{LegacyKind::Coinbase, {}}, 1, T(T::Coinbase{})},
      {{LegacyKind::ContractDeployment, {}}, 14, std::nullopt},
      {{LegacyKind::ContractExecution, {}}, 15, std::nullopt},
      {{LegacyKind::ZelvanceSubmission, {}}, 2, T(T::ZelvanceSubmission{})},
      {{LegacyKind::Stake, {}}, 10, std::nullopt},
      {{LegacyKind::GovernanceVote, Bytes{1, 2}}, 3, T(T::GovernanceVote{Bytes{1, 2}})},
      {{LegacyKind::GovernanceProposal, Bytes{3}}, 4, T(T::GovernanceProposal{Bytes{3}})},
      {{LegacyKind::TreasuryWithdraw, filled_hash(9)}, 5, T(T::TreasuryWithdraw{filled_hash(9)})},
      {{LegacyKind::ComplianceOperation, {}}, 6, T(T::ComplianceOperation{})},
      {{LegacyKind::RegisterValidator, std::uint64_t{7}}, 7, T(T::RegisterValidator{7})},
      {{LegacyKind::RegisterValidatorLease, std::uint64_t{8}}, 8, T(T::RegisterValidatorLease{8})},
      {{LegacyKind::DeregisterValidator, {}}, 9, T(T::DeregisterValidator{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.legacy.name()));
    EXPECT_EQ(c.legacy.current_index(), c.current_index);
    EXPECT_EQ(c.legacy.carried_over(), c.carried);
    if (c.carried) {
      EXPECT_EQ(c.carried->index(), c.current_index);
    }
  }
}

TEST(LegacyTransaction, ReadsTheCurrentFrameBehindTheOlderKind) {
  const Transaction rich = rich_transaction(T::Transfer{});
  const Bytes bytes = cat({hx("0b000000 f401000000000000"), frame_bytes(rich)});
  Reader r(bytes);
  auto legacy = LegacyTransaction::decode(r);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().text;
  EXPECT_EQ(r.position(), bytes.size());
  EXPECT_EQ(legacy->tx_type.kind, LegacyKind::RegisterValidatorLease);
  EXPECT_EQ(legacy->memo, rich.memo);

  Transaction converted = std::move(*legacy).into_transaction(T::RegisterValidatorLease{500});
  EXPECT_EQ(converted, rich_transaction(T::RegisterValidatorLease{500}));
}

TEST(LegacyTransaction, FrameFailuresMatchTheCurrentReader) {
  // A privacy flag of 3 after an older kind fails as it does in a current transaction.
  Transaction bare;
  bare.privacy_flag = PrivacyFlag::Compliant;
  Bytes frame = frame_bytes(bare);
  const std::size_t privacy_offset = 4 + 1 + 8 + 8;  // version, network, two empty lists
  ASSERT_EQ(frame[privacy_offset], 2);
  frame[privacy_offset] = 3;
  for (const Bytes& kind : {hx("00000000"), hx("05000000")}) {
    const Bytes bytes = cat({kind, frame});
    Reader r(bytes);
    auto decoded = LegacyTransaction::decode(r);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text,
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
  }
  testing::expect_every_truncation_fails(
      cat({hx("06000000 0100000000000000 ff"), frame_bytes(rich_transaction(T::Transfer{}))}),
      [](ByteSpan b) {
        Reader r(b);
        return LegacyTransaction::decode(r);
      });
}

TEST(StoredBlock, OlderBlockIsReadThroughTheFallback) {
  const Transaction vote = rich_transaction(T::Transfer{});
  Transaction stake = rich_transaction(T::Transfer{});
  stake.memo = Bytes{'s'};
  const Bytes stored = legacy_block_bytes(
      sample_header(7), {cat({hx("06000000 0200000000000000 0102"), frame_bytes(vote)}),
                         cat({hx("05000000"), frame_bytes(stake)})});
  // The current layout cannot read it: index 6 is a kind without payload there, so the vote's
  // payload length is taken as the frame.
  ASSERT_FALSE(Block::from_bytes_plain(stored).has_value());

  RecordingConverter converter;
  auto block = decode_stored_block(stored, converter.get());
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(converter.seen, (std::vector{LegacyKind::GovernanceVote, LegacyKind::Stake}));
  EXPECT_EQ(block->header, sample_header(7));
  ASSERT_EQ(block->transactions.size(), 2u);
  Transaction expected_vote = vote;
  expected_vote.tx_type = T::GovernanceVote{Bytes{1, 2}};
  EXPECT_EQ(block->transactions[0], expected_vote);
  EXPECT_TRUE(block->transactions[1].tx_type.is<T::Stake>());
  EXPECT_EQ(block->transactions[1].memo, Bytes{'s'});
  EXPECT_TRUE(block->zelvance_proofs.empty());
  EXPECT_TRUE(block->attestations.empty());
}

TEST(StoredBlock, OlderBlockKeepsProofsAttestationsAndIgnoresTrailingBytes) {
  ZelvanceProof proof{ZelvanceActivity::NetworkReport, account(0x21), 50, Bytes{1}};
  Attestation attestation{account(0x22), repeat(0x23, 64), 99, {}};
  const Bytes tail = cat({hx("0100000000000000"), to_bytes(proof), hx("0100000000000000"),
                          to_bytes(attestation), hx("deadbeef")});
  const Bytes stored = legacy_block_bytes(
      sample_header(3), {cat({hx("0a000000 0900000000000000"), frame_bytes(Transaction{})})}, tail);
  ASSERT_FALSE(Block::from_bytes_plain(stored).has_value());

  RecordingConverter converter;
  auto block = decode_stored_block(stored, converter.get());
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->transactions.at(0).tx_type, T(T::RegisterValidator{9}));
  EXPECT_EQ(block->zelvance_proofs, std::vector{proof});
  EXPECT_EQ(block->attestations, std::vector{attestation});
}

TEST(StoredBlock, CurrentBlocksAreUnaffected) {
  Block current;
  current.header = sample_header(11);
  for (const auto& sample : fixtures::sample_of_every_kind()) {
    current.transactions.push_back(rich_transaction(sample.kind));
  }
  Bytes stored = to_bytes(current);
  stored.push_back(0x01);  // trailing bytes are not examined
  RecordingConverter converter;
  auto block = decode_stored_block(stored, converter.get());
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, current);
  EXPECT_TRUE(converter.seen.empty());
}

TEST(StoredBlock, AmbiguousOlderBlocksReadAsCurrent) {
  // Older indexes 0, 1, 2 and 9 have no payload, and neither have the current kinds of those
  // indexes: the bytes are a valid current block, so the older kinds 2 and 9 come out as the
  // current ZelvanceSubmission and DeregisterValidator.
  const Bytes frame = frame_bytes(Transaction{});
  const Bytes stored = legacy_block_bytes(
      sample_header(5), {cat({hx("00000000"), frame}), cat({hx("01000000"), frame}),
                         cat({hx("02000000"), frame}), cat({hx("09000000"), frame})});
  RecordingConverter converter;
  auto block = decode_stored_block(stored, converter.get());
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(converter.seen.empty());
  ASSERT_EQ(block->transactions.size(), 4u);
  EXPECT_TRUE(block->transactions[0].tx_type.is<T::Transfer>());
  EXPECT_TRUE(block->transactions[1].tx_type.is<T::Coinbase>());
  EXPECT_TRUE(block->transactions[2].tx_type.is<T::ZelvanceSubmission>());
  EXPECT_TRUE(block->transactions[3].tx_type.is<T::DeregisterValidator>());

  // Misaligned bytes can also form a current block by chance: an older GovernanceProposal with a
  // one-byte payload over an all-default frame reads as a current RegisterValidator whose value
  // is the payload's length, the frame shifted by a byte.
  const Bytes shifted =
      legacy_block_bytes(sample_header(5), {cat({hx("07000000 0100000000000000 00"), frame})});
  auto misread = decode_stored_block(shifted, converter.get());
  ASSERT_TRUE(misread.has_value());
  EXPECT_TRUE(converter.seen.empty());
  EXPECT_EQ(misread->transactions.at(0).tx_type, T(T::RegisterValidator{1}));

  // With no transactions at all the two layouts are the same bytes.
  Block empty;
  empty.header = sample_header(6);
  EXPECT_EQ(legacy_block_bytes(sample_header(6), {}), to_bytes(empty));
}

TEST(StoredBlock, NeitherLayoutGivesNoBlock) {
  RecordingConverter converter;
  EXPECT_FALSE(decode_stored_block({}, converter.get()).has_value());
  // An older kind index of 13 fails both layouts (13 is SlashEvidence today, whose payload the
  // frame does not form).
  const Bytes bad_kind =
      legacy_block_bytes(sample_header(8), {cat({hx("0d000000"), frame_bytes(Transaction{})})});
  EXPECT_FALSE(decode_stored_block(bad_kind, converter.get()).has_value());
  // An older block cut anywhere is no block.
  const Bytes older = legacy_block_bytes(
      sample_header(9),
      {cat({hx("07000000 0100000000000000 aa"), frame_bytes(rich_transaction(T::Transfer{}))})});
  ASSERT_FALSE(Block::from_bytes_plain(older).has_value());
  ASSERT_TRUE(decode_stored_block(older, converter.get()).has_value());
  for (std::size_t n : {std::size_t{0}, std::size_t{100}, older.size() - 17, older.size() - 1}) {
    EXPECT_FALSE(decode_stored_block(ByteSpan(older.data(), n), converter.get()).has_value()) << n;
  }
  EXPECT_EQ(converter.seen, std::vector{LegacyKind::GovernanceProposal});
}

}  // namespace
}  // namespace orvane::core
