/*
 * Checks that blocks and transaction kinds in the older record layout turn into their current
 * forms, with exactly the expected warnings in the log. One test converts kinds directly; the
 * others build block bytes with the legacy fixtures and pass them to decode_block_compat, the path
 * that also reads current blocks. Each test opens its LogCapture just before the call under test
 * and compares the captured lines whole, so a missing, extra or reordered warning fails.
 */
#include "storage/detail/legacy_conversion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "core/codec/codec.h"
#include "legacy_fixtures.h"
#include "storage/block_reads.h"

namespace orvane::storage {
namespace {

using core::Bytes;
using core::LegacyTransactionType;
using core::TransactionType;
using testing::legacy_block_bytes;
using testing::legacy_transaction_bytes;
using testing::LogCapture;
using testing::LogLine;
using Kind = LegacyTransactionType::Kind;

// The warning texts are compared in full, so rewording a message in the converter means changing
// it here as well.
const std::string kDeployWarning =
    "[COMPAT] converting legacy unit ContractDeployment -> empty payload; M2 had no contract payload";
const std::string kExecWarning =
    "[COMPAT] converting legacy unit ContractExecution -> empty payload; M2 had no contract payload";
const std::string kStakeWarning =
    "[COMPAT] converting legacy unit Stake -> M3 Stake(0); M2 had no staked amount on-chain";

LogLine legacy_warning(const std::string& text) { return testing::warning(kLegacyLogTarget, text); }

// The expected form of an older contract call, which carried no payload: the gas burn address as
// target and everything else at its default.
TransactionType empty_call_of_gas_burn() {
  core::ContractExecPayload call;
  call.target = core::gas_burn_address();
  return TransactionType::ContractExecution{call};
}

TEST(LegacyConversionTest, EveryOlderKindHasItsCurrentKind) {
  // One row per older kind: the value given, the current kind it must become, and the warning it
  // must log.
  struct Case {
    LegacyTransactionType legacy;
    TransactionType expected;
    std::string warning;  // empty when none
  };
  const Bytes vote = {1, 2, 3};
  const std::vector<Case> cases = {
      {{Kind::Transfer, {}}, TransactionType::Transfer{}, ""},
      {{Kind::Coinbase, {}}, TransactionType::Coinbase{}, ""},
      {{Kind::ContractDeployment, {}},
       TransactionType::ContractDeployment{core::ContractDeployPayload{}},
       kDeployWarning},
      {{Kind::ContractExecution, {}}, empty_call_of_gas_burn(), kExecWarning},
      {{Kind::ZelvanceSubmission, {}}, TransactionType::ZelvanceSubmission{}, ""},
      {{Kind::Stake, {}}, TransactionType::Stake{core::StakePayload{}}, kStakeWarning},
      {{Kind::GovernanceVote, vote}, TransactionType::GovernanceVote{vote}, ""},
      {{Kind::GovernanceProposal, Bytes{9}}, TransactionType::GovernanceProposal{Bytes{9}}, ""},
      {{Kind::TreasuryWithdraw, testing::filled_hash(0x5A)},
       TransactionType::TreasuryWithdraw{testing::filled_hash(0x5A)},
       ""},
      {{Kind::ComplianceOperation, {}}, TransactionType::ComplianceOperation{}, ""},
      {{Kind::RegisterValidator, std::uint64_t{77}}, TransactionType::RegisterValidator{77}, ""},
      {{Kind::RegisterValidatorLease, std::uint64_t{17280}},
       TransactionType::RegisterValidatorLease{17280},
       ""},
      {{Kind::DeregisterValidator, {}}, TransactionType::DeregisterValidator{}, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps one kind's warning from being counted against the next.
    LogCapture log;
    TransactionType converted = convert_legacy_tx_type(c.legacy);
    EXPECT_EQ(converted, c.expected) << c.legacy.name();
    // Stays empty for kinds without a warning, so the comparison below also catches a warning
    // nobody expected.
    std::vector<LogLine> expected_log;
    if (!c.warning.empty()) expected_log.push_back(legacy_warning(c.warning));
    EXPECT_EQ(log.lines(), expected_log) << c.legacy.name();
  }
  // The empty contract payloads in detail: nothing but the call target is set.
  auto call = empty_call_of_gas_burn();
  // The dereference relies on the helper having built a ContractExecution; `call` is a named
  // variable because `payload` refers into it.
  const auto& payload = *call.get_if<TransactionType::ContractExecution>()->payload;
  EXPECT_TRUE(payload.target.is_gas_burn());
  EXPECT_TRUE(payload.function.empty());
  EXPECT_TRUE(payload.args.empty());
  EXPECT_EQ(payload.value.value, 0u);
}

TEST(LegacyBlockReadTest, OlderStakeBecomesAnEmptyStakeWithOneWarning) {
  const core::Block shape = testing::sample_block(12, 0);
  const core::Transaction frame = testing::sample_transfer(3);
  // Index 5 is the older Stake, with no payload bytes between the index and the rest of the
  // transaction. Only the header of `shape` is used.
  Bytes stored = legacy_block_bytes(shape.header, {legacy_transaction_bytes(5, {}, frame)});
  ASSERT_FALSE(core::Block::from_bytes_plain(stored).has_value()) << "must not read as current";

  LogCapture log;
  auto block = decode_block_compat(stored);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->header, shape.header);
  ASSERT_EQ(block->transactions.size(), 1u);
  // Only the kind may differ from the frame; every other field must come through the conversion
  // unchanged.
  core::Transaction expected = frame;
  expected.tx_type = TransactionType::Stake{core::StakePayload{}};
  EXPECT_EQ(block->transactions[0], expected);
  // The converted transaction's id is that of its current encoding.
  EXPECT_NE(block->transactions[0].hash(), frame.hash());
  EXPECT_EQ(log.lines(), std::vector<LogLine>{legacy_warning(kStakeWarning)});
}

TEST(LegacyBlockReadTest, OlderContractCallAndMixedKindsConvertInOrder) {
  const core::Block shape = testing::sample_block(40, 0);
  // The length is 8 bytes, lowest first, so 3 is followed by the bytes 0xA, 0xB, 0xC; the
  // converted vote holds just those three.
  const Bytes vote_payload = {3, 0, 0, 0, 0, 0, 0, 0, 0xA, 0xB, 0xC};  // byte string of 3 bytes
  Bytes stored = legacy_block_bytes(
      shape.header, {legacy_transaction_bytes(3, {}, testing::sample_transfer(1)),
                     legacy_transaction_bytes(5, {}, testing::sample_transfer(2)),
                     legacy_transaction_bytes(6, vote_payload, testing::sample_transfer(3)),
                     legacy_transaction_bytes(5, {}, testing::sample_transfer(4)),
                     legacy_transaction_bytes(1, {}, testing::sample_transfer(5))});
  LogCapture log;
  auto block = decode_block_compat(stored);
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(block->transactions.size(), 5u);
  EXPECT_EQ(block->transactions[0].tx_type, empty_call_of_gas_burn());
  EXPECT_EQ(block->transactions[1].tx_type, TransactionType(TransactionType::Stake{}));
  EXPECT_EQ(block->transactions[2].tx_type,
            TransactionType(TransactionType::GovernanceVote{Bytes{0xA, 0xB, 0xC}}));
  EXPECT_EQ(block->transactions[3].tx_type, TransactionType(TransactionType::Stake{}));
  EXPECT_EQ(block->transactions[4].tx_type, TransactionType(TransactionType::Coinbase{}));
  // The nonce lies after the vote's payload, so reading it right shows that the decoder stepped
  // over exactly the 11 payload bytes.
  EXPECT_EQ(block->transactions[2].nonce, 3u);
  // Five transactions give three lines: the call and each of the two stakes warn, in block order,
  // while the vote and the coinbase are silent. The equal stake warnings are not merged.
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{legacy_warning(kExecWarning), legacy_warning(kStakeWarning),
                                  legacy_warning(kStakeWarning)}));
  // Every read converts again, and warns again.
  log.clear();
  // Without the clear above, the capture would hold six lines after this second read.
  ASSERT_TRUE(decode_block_compat(stored).has_value());
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(LegacyBlockReadTest, BlocksOfTransfersAndCoinbasesReadAsCurrentWithoutWarnings) {
  core::Block block = testing::sample_block(7, 2);
  // A coinbase is index 1 with no payload, so swapping the frame's first 4 bytes for the older
  // index yields the same bytes again.
  block.transactions[0].tx_type = TransactionType::Coinbase{};
  // In the older layout these two transactions have exactly the current bytes.
  Bytes stored =
      legacy_block_bytes(block.header, {legacy_transaction_bytes(1, {}, block.transactions[0]),
                                        legacy_transaction_bytes(0, {}, block.transactions[1])});
  // Establishes the premise: with equal bytes, nothing tells the layouts apart, and the block must
  // read as current.
  EXPECT_EQ(stored, block.to_bytes());
  stored.push_back(0xEE);  // trailing bytes are ignored
  LogCapture log;
  auto read = decode_block_compat(stored);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, block);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LegacyBlockReadTest, BytesOfNeitherLayoutGiveNothing) {
  const core::Block shape = testing::sample_block(1, 0);
  const std::vector<Bytes> cases = {
      {},
      {0x01, 0x02, 0x03},
      // An older kind index of 13 does not exist.
      legacy_block_bytes(shape.header,
                         {legacy_transaction_bytes(13, {}, testing::sample_transfer(1))}),
      // A block cut inside its transaction list.
      [&] {
        Bytes b = legacy_block_bytes(
            shape.header, {legacy_transaction_bytes(5, {}, testing::sample_transfer(1))});
        // The block ends in two empty lists of 8 bytes each, so cutting 20 bytes removes those 16
        // and the last 4 of the transaction.
        b.resize(b.size() - 20);
        return b;
      }(),
  };
  for (const auto& bytes : cases) {
    LogCapture log;
    EXPECT_FALSE(decode_block_compat(bytes).has_value()) << bytes.size();
    // Matters most for the cut block: its stake would warn if converted, yet a block that fails to
    // decode must leave no warning behind.
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace orvane::storage
