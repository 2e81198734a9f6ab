// Hostile and malformed bytes: every failure is the encoding's own text, read front to back, with
// nothing partial returned and nothing large reserved.
#include <gtest/gtest.h>

#include <string>

#include "core/records/transaction.h"
#include "transaction_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::cat;
using fixtures::hx;
using fixtures::repeat;
using testing::filled_address_bytes;

// Expected when a fixed-size value, a tag, a count or a plain byte list runs out of input, as with
// the two GovernanceVote and GovernanceProposal cases below.
const std::string kEof = "io error: unexpected end of file";
// Expected when an address or string has its whole length prefix but fewer bytes than it claims.
// Nothing follows the colon, so a check against this text must compare the full string, not look
// for a part of it.
const std::string kEmptyEof = "io error: ";

// The frame of a Transfer up to and including its outputs: kind, version, network, no inputs,
// no outputs.
Bytes frame_to_outputs() { return hx("00000000 01000000 00 0000000000000000 0000000000000000"); }

// The frame of a Transfer up to and including its timestamp.
Bytes frame_to_timestamp() {
  // The zeros in the last line are gas limit, 16-byte price and nonce, 32 bytes in all, and the
  // timestamp is a little-endian 1. The next byte a case appends is therefore the sender's tag,
  // followed by those of signature, shielded_data, compliance_data and memo. That is why the memo
  // case needs four 00 tags before its ff.
  return cat({frame_to_outputs(),
              hx("00000000"),                                   // privacy_flag
              hx("0000000000000000"),                           // zelvance_proofs
              repeat(0, 8 + 16 + 8), hx("0100000000000000")});  // gas, price, nonce, timestamp
}

// One input with the exact text it must fail with. The text is the one from from_bytes_plain; the
// test adds the prefix that from_bytes puts in front.
struct HostileCase {
  const char* what;
  Bytes bytes;
  std::string error;
};

// The DelegateVote rows fix the order of two checks: an address of claimed length 41 is first read
// in full and only then measured. With 41 bytes present the answer is "expected 42 bytes"; with 40
// the input ends first, so the end-of-input text wins.
TEST(TransactionDecoding, HostileBytesFailWithTheEncodingsTexts) {
  // Used as a list count of 2^64 - 1 with only a few bytes behind it. A decoder that reserved room
  // for the count before reading elements would fail in the allocation instead of giving the
  // end-of-input text.
  const Bytes huge_count = hx("ffffffffffffffff");
  // Integers are little-endian, so 16000000 is kind index 22, one past the last kind. In the
  // unlock data row the 36 zeros are one input's 32-byte hash and 4-byte index, which puts the
  // 2^63 exactly where the length is read.
  const HostileCase cases[] = {
      {"empty input", {}, kEof},
      {"kind index 22", hx("16000000"),
       "invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {"kind index 2^32 - 1", hx("ffffffff"),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 22"},
      {"kind index cut short", hx("000000"), kEof},
      {"Stake with 23 of its 24 payload bytes", cat({hx("0a000000"), repeat(0, 23)}), kEof},
      {"DelegateVote address of length 41, 41 bytes present",
       cat({hx("0c000000 2900000000000000"), repeat(1, 41)}), "expected 42 bytes"},
      {"DelegateVote address of length 41, 40 bytes present",
       cat({hx("0c000000 2900000000000000"), repeat(1, 40)}), kEmptyEof},
      {"DelegateVote address of length 43, 43 bytes present",
       cat({hx("0c000000 2b00000000000000"), repeat(1, 43)}), "expected 42 bytes"},
      // Nothing follows the kind: the range is tested before `count` would be read.
      {"ActivityReport kind 10", cat({hx("14000000"), filled_address_bytes(2), hx("0a000000")}),
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"SlashOffense 3", cat({hx("0d000000"), filled_address_bytes(2), hx("03000000")}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"header_a tag 2", cat({hx("0d000000"), filled_address_bytes(2), hx("00000000 02")}),
       "tag for enum is not valid, found 2"},
      {"header_b cut inside its header",
       cat({hx("0d000000"), filled_address_bytes(2), hx("00000000 00 01"), repeat(0, 100)}), kEof},
      {"PrivacyFlag 3", cat({frame_to_outputs(), hx("03000000")}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"ZelvanceActivity 7 in the proofs",
       cat({frame_to_outputs(), hx("00000000 0100000000000000 07000000")}),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"sender tag 2", cat({frame_to_timestamp(), hx("02")}), "tag for enum is not valid, found 2"},
      {"signature tag 3", cat({frame_to_timestamp(), hx("00 03")}),
       "tag for enum is not valid, found 3"},
      {"memo tag 255", cat({frame_to_timestamp(), hx("00 00 00 00 ff")}),
       "tag for enum is not valid, found 255"},
      {"memo missing", cat({frame_to_timestamp(), hx("00 00 00 00")}), kEof},
      {"abi tag 2", cat({hx("0e000000 0000000000000000 02")}),
       "tag for enum is not valid, found 2"},
      {"name not UTF-8", hx("0e000000 0000000000000000 00 01 0200000000000000 c328"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"function ends inside a character",
       cat({hx("0f000000"), filled_address_bytes(2), hx("0100000000000000 c3")}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"device_id not UTF-8",
       cat({hx("14000000"), filled_address_bytes(2), hx("00000000"), repeat(0, 8 + 16 + 8 + 64),
            hx("0000000000000000 0300000000000000 61ff62")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"function longer than the input",
       cat({hx("0f000000"), filled_address_bytes(2), hx("ffffffffffffff7f 6162")}), kEmptyEof},
      {"GovernanceVote bytes longer than the input", hx("03000000 ffffffffffffff7f 0102"), kEof},
      {"GovernanceProposal one byte short", hx("04000000 0300000000000000 0102"), kEof},
      {"2^64 - 1 inputs", cat({hx("00000000 01000000 00"), huge_count, repeat(0, 10)}), kEof},
      {"2^64 - 1 outputs",
       cat({hx("00000000 01000000 00 0000000000000000"), huge_count, hx("2a00000000000000 01")}),
       kEmptyEof},
      {"2^64 - 1 zelvance proofs",
       cat({frame_to_outputs(), hx("00000000"), huge_count, hx("00000000")}), kEof},
      {"2^64 - 1 vault outputs", cat({hx("10000000 0300000000000000"), huge_count, repeat(0, 5)}),
       kEof},
      {"2^64 - 1 payouts",
       cat({hx("10000000 0300000000000000 0000000000000000"), huge_count, repeat(0, 5)}), kEof},
      {"2^64 - 1 spent rewards",
       cat({hx("11000000"), filled_address_bytes(2), repeat(0, 16), huge_count, repeat(0, 5)}),
       kEof},
      {"unlock data of 2^63 bytes",
       cat({hx("00000000 01000000 00 0100000000000000"), repeat(0, 36), hx("0000000000000080"),
            repeat(0, 10)}),
       kEof},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = Transaction::from_bytes_plain(c.bytes);
    // ASSERT leaves the whole test, so a case that decodes by mistake stops the table here and the
    // later rows do not run.
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text, c.error);
    // The same bytes go through both entry points, so the wrapped text can differ from the plain
    // one only by its prefix.
    auto wrapped = Transaction::from_bytes(c.bytes);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().text, "deserialize: " + c.error);
  }
}

// The kinds supply varied payloads and rich_transaction fills the lists and optional fields of the
// frame, so cuts also land inside elements and behind tags that say a value is present.
TEST(TransactionDecoding, EveryTruncationOfEveryKindFailsAtTheEndOfInput) {
  for (const auto& sample : fixtures::sample_of_every_kind()) {
    SCOPED_TRACE(std::string(sample.kind.name()));
    const Bytes bytes = testing::rich_transaction(sample.kind).to_bytes();
    // The callback checks only the text of a failure. It returns the result either way, so a
    // prefix that decodes is left for the helper to judge.
    testing::expect_every_truncation_fails(bytes, [](ByteSpan prefix) {
      auto result = Transaction::from_bytes_plain(prefix);
      // A cut can only ever surface as one of the two end-of-input texts.
      if (!result) {
        EXPECT_TRUE(result.error().text == kEof || result.error().text == kEmptyEof)
            << result.error().text;
      }
      return result;
    });
  }
}

// Counterpart of the range rows above: 21, 2, 9 and 2 must pass where 22, 3, 10 and 3 are refused.
// A bound moved by one breaks one of the two tests.
TEST(TransactionDecoding, EnumIndexesAtTheTopOfTheirRangeAreAccepted) {
  // Kind 21 with its 7-field payload, PrivacyFlag 2, ActivityKind 9, SlashOffense 2.
  Transaction tx = testing::rich_transaction(TransactionType::ActivityUnlock{});
  // rich_transaction already sets this flag; setting it again keeps the check below true if the
  // fixture changes.
  tx.privacy_flag = PrivacyFlag::Compliant;
  auto back = Transaction::from_bytes(tx.to_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->tx_type.index(), 21u);
  EXPECT_EQ(back->privacy_flag, PrivacyFlag::Compliant);

  // Kind 0x14 is 20, ActivityReport. After the activity kind come 96 zero bytes and two 8-byte
  // zeros, the last of which is the length of an empty device_id.
  const Bytes report = cat({hx("14000000"), filled_address_bytes(2), hx("09000000"),
                            repeat(0, 8 + 16 + 8 + 64), hx("0000000000000000 0000000000000000")});
  // A TransactionType decodes on its own, so the bytes need no version, network or other frame
  // fields.
  auto kind = from_bytes_plain<TransactionType>(report);
  ASSERT_TRUE(kind.has_value()) << kind.error().text;
  EXPECT_EQ(kind->get_if<TransactionType::ActivityReport>()->payload->kind, ActivityKind::Stake);

  const Bytes slash = cat({hx("0d000000"), filled_address_bytes(2), hx("02000000 00 00")});
  auto evidence = from_bytes_plain<TransactionType>(slash);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().text;
  const auto& payload = *evidence->get_if<TransactionType::SlashEvidence>()->payload;
  EXPECT_EQ(payload.offense, SlashOffense::Downtime);
  EXPECT_FALSE(payload.header_a || payload.header_b);
  // 4 bytes of kind index, then 56 of payload: an address of 8 + 42 bytes, a 4-byte offense and
  // two 1-byte tags for the absent headers.
  EXPECT_EQ(evidence->encoded_size(), 4u + 56u);
}

// The same two bytes are put into a byte field and a text field. C3 opens a two-byte character but
// 28 cannot continue it, so text fails at index 0 while abi must keep the bytes unchanged.
TEST(TransactionDecoding, AbiTakesAnyBytesWhileTextsMustBeUtf8) {
  const Bytes not_utf8 = hx("0200000000000000 c328");
  // The 01 marks abi as present and the 00 after it marks the name as absent. The remaining zeros
  // are an empty list and a 16-byte amount.
  const Bytes deploy_with_abi =
      cat({hx("0e000000 0000000000000000 01"), not_utf8, hx("00 0000000000000000"), repeat(0, 16)});
  auto deploy = from_bytes_plain<TransactionType>(deploy_with_abi);
  ASSERT_TRUE(deploy.has_value()) << deploy.error().text;
  EXPECT_EQ(deploy->get_if<TransactionType::ContractDeployment>()->payload->abi,
            (Bytes{0xC3, 0x28}));

  const Bytes upgrade_with_abi = cat({hx("12000000"), filled_address_bytes(3),
                                      hx("0000000000000000 01"), not_utf8, repeat(0, 16)});
  auto upgrade = from_bytes_plain<TransactionType>(upgrade_with_abi);
  ASSERT_TRUE(upgrade.has_value()) << upgrade.error().text;

  // Here the bytes stand where the function name is read, right after the target address. The
  // zeros behind them complete the payload, so the bad text is its only fault.
  const Bytes exec_with_bad_function = cat(
      {hx("0f000000"), filled_address_bytes(3), not_utf8, hx("0000000000000000"), repeat(0, 16)});
  auto exec = from_bytes_plain<TransactionType>(exec_with_bad_function);
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().text,
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace orvane::core
