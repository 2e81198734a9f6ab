// Header, VRF proof, attestation and zelvance proof records: layouts, sizes, decode failures.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/records/attestation.h"
#include "core/records/header.h"
#include "core/codec/hex.h"
#include "core/records/zelvance_proof.h"
#include "core/block_fixture.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

using fixtures::hx;

// The repeated text need not be a byte: the debug test below also passes a single digit and ", 0".
std::string rep(std::string_view byte_hex, int n) { return testing::repeat_hex(byte_hex, n); }

Address raw_address(std::uint8_t version, std::uint8_t type, std::uint8_t payload,
                    std::uint8_t checksum) {
  // Bytes 0 and 1 are version and type, 2 to 33 the payload and 34 to 41 the checksum. The fill
  // comes first and the other parts overwrite it. The checksum is a plain fill and not computed,
  // so these addresses suit tests of layout, where decoding takes the 42 bytes as they are.
  Address a;
  a.bytes.fill(payload);
  a.bytes[0] = version;
  a.bytes[1] = type;
  for (std::size_t i = 34; i < 42; ++i) a.bytes[i] = checksum;
  return a;
}

// Every field distinct, so a field written at the wrong offset shows.
BlockHeader sample_header() {
  BlockHeader h;
  h.version = 1;
  h.height = 2;
  h.parent_hash.bytes.fill(0x11);
  h.state_root.bytes.fill(0x22);
  h.transactions_root.bytes.fill(0x33);
  h.zelvance_root.bytes.fill(0x44);
  // Eight different bytes make the byte order visible: the encoding must begin with 08 and end
  // with 01.
  h.timestamp = 0x0102030405060708ULL;
  h.proposer = raw_address(0x01, 0x08, 0x55, 0x99);
  // The three byte strings have the lengths 2, 1 and 3, so a length written for the wrong string
  // shows as well.
  h.vrf_proof.public_key = {0xAA, 0xBB};
  h.vrf_proof.proof = {0xCC};
  h.vrf_proof.output.fill(0x66);
  h.proposer_pubkey.fill(0x77);
  h.signature = {0x01, 0x02, 0x03};
  return h;
}

// Integers are little-endian. The proposer and the three byte strings carry a u64 length in front
// (2a is 42), while hashes, output and public key are fixed-size and have none.
const std::string kSampleHeaderHex =
    "01000000"
    "0200000000000000" +
    rep("11", 32) + rep("22", 32) + rep("33", 32) + rep("44", 32) + "0807060504030201" +
    "2a00000000000000" + "0108" + rep("55", 32) + rep("99", 8) +
    "0200000000000000"
    "aabb"
    "0100000000000000"
    "cc" +
    rep("66", 32) + rep("77", 32) +
    "0300000000000000"
    "010203";

TEST(BlockHeaderCodec, EncodesFieldsInWireOrderAndDecodesBack) {
  const BlockHeader h = sample_header();
  const Bytes expected = hx(kSampleHeaderHex);
  // The fixed part is 4 + 8 + 4 * 32 + 8 for version, height, hashes and timestamp, 8 + 42 for the
  // proposer, 8 + 8 + 32 for the VRF proof, 32 for the key and 8 for the signature length: 286.
  // The contents add 2, 1 and 3.
  EXPECT_EQ(h.encoded_size(), 286u + 2 + 1 + 3);
  EXPECT_EQ(h.to_bytes(), expected);

  auto decoded = from_bytes<BlockHeader>(expected);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, h);
}

TEST(BlockHeaderCodec, SizesFollowTheVariableParts) {
  BlockHeader h;
  EXPECT_EQ(h.encoded_size(), 286u);
  EXPECT_EQ(h.to_bytes().size(), 286u);
  // With the usual key and signature sizes the total is 286 + 32 + 64 + 64 = 446.
  h.vrf_proof.public_key.assign(32, 1);
  h.vrf_proof.proof.assign(64, 2);
  h.signature.assign(64, 3);
  EXPECT_EQ(h.encoded_size(), 446u);
  EXPECT_EQ(h.to_bytes().size(), 446u);
}

TEST(BlockHeaderCodec, EveryTruncationFailsWithEndOfInput) {
  const Bytes full = sample_header().to_bytes();
  // The proposer's 42 bytes start after its length at offset 4 + 8 + 128 + 8 + 8 = 156.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    // from_bytes_plain gives the bare error text; from_bytes puts "deserialize: " in front of it,
    // as the later cases show.
    auto r = from_bytes_plain<BlockHeader>(ByteSpan(full.data(), cut));
    ASSERT_FALSE(r.has_value()) << cut;
    // At cuts 156 to 197 the address length has been read but its 42 bytes are incomplete, which
    // gives an error with an empty detail. From 198 on the next length is the one cut, and the
    // usual text is back.
    const bool inside_address = cut >= 156 && cut < 156 + 42;
    EXPECT_EQ(r.error().text, inside_address ? "io error: " : "io error: unexpected end of file")
        << cut;
  }
}

TEST(BlockHeaderCodec, ProposerOfWrongLengthFails) {
  Bytes bytes = sample_header().to_bytes();
  // Offset 148 is 4 + 8 + 128 + 8, the low byte of the little-endian length. Enough input follows,
  // so the wrong length is reported and not the end of input.
  bytes[148] = 43;  // the proposer's length; 43 bytes are present
  auto r = from_bytes_plain<BlockHeader>(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "expected 42 bytes");
}

TEST(BlockHeaderCodec, ByteStringLongerThanInputFailsWithoutAllocating) {
  Bytes bytes = sample_header().to_bytes();
  // The signature length is the u64 at offset 286 + 3 - 8; make it huge.
  const std::size_t at = bytes.size() - 3 - 8;
  // The length becomes 2^64 - 1 with three bytes left. Adding it to a read position would wrap
  // around, so it has to be compared with what remains.
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = 0xFF;
  auto r = from_bytes<BlockHeader>(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "deserialize: io error: unexpected end of file");
}

TEST(BlockHeaderDebug, NamesEveryFieldInWireOrder) {
  BlockHeader h;
  h.version = 1;
  h.vrf_proof.public_key = {7, 0, 255};
  h.proposer_pubkey[0] = 9;
  h.signature = {4};
  const std::string zero_hash = "0x" + rep("0", 64);
  // One "0" and 31 times ", 0" make 32 elements. Raw byte arrays print as decimal lists, whereas
  // hashes and the proposer print as hex.
  const std::string zeros32 = "[0" + rep(", 0", 31) + "]";
  const std::string expected =
      "BlockHeader { version: 1, height: 0, parent_hash: " + zero_hash +
      ", state_root: " + zero_hash + ", transactions_root: " + zero_hash +
      ", zelvance_root: " + zero_hash + ", timestamp: 0, proposer: ov1" + rep("00", 42) +
      ", vrf_proof: VrfProof { public_key: [7, 0, 255], proof: [], output: " + zeros32 +
      " }, proposer_pubkey: [9" + rep(", 0", 31) + "], signature: [4] }";
  EXPECT_EQ(h.debug(), expected);
}

TEST(AttestationCodec, LayoutAndSize) {
  Attestation a;
  a.attester = raw_address(0x01, 0x00, 0x12, 0x34);
  a.signature.assign(64, 0xEE);
  a.timestamp = 5;
  a.pubkey.fill(0xAB);
  const Bytes expected =
      hx("2a00000000000000"
         "0100" +
         rep("12", 32) + rep("34", 8) + "4000000000000000" + rep("ee", 64) + "0500000000000000" +
         rep("ab", 32));
  // The sum is 8 + 42 for the address, 8 + 64 for the signature, 8 for the timestamp and 32 for
  // the key. Without a signature 98 remain.
  EXPECT_EQ(a.encoded_size(), 162u);
  EXPECT_EQ(to_bytes(a), expected);
  auto back = from_bytes<Attestation>(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);

  Attestation unsigned_one;
  EXPECT_EQ(unsigned_one.encoded_size(), 98u);
  EXPECT_EQ(to_bytes(unsigned_one).size(), 98u);
}

TEST(ZelvanceProofCodec, LayoutSizeAndTrailingBytes) {
  ZelvanceProof p;
  p.activity_type = ZelvanceActivity::ComplianceWitness;
  p.participant = raw_address(0x01, 0x00, 0x21, 0x43);
  p.quality_score = 0x01020304;
  p.proof_data = {0xDE, 0xAD};
  const Bytes expected =
      hx("06000000"
         "2a00000000000000"
         "0100" +
         rep("21", 32) + rep("43", 8) +
         "04030201"
         "0200000000000000"
         "dead");
  // Activity 4, address 8 + 42, score 4, data length 8 and two bytes of data give 68; the empty
  // proof below has 66.
  EXPECT_EQ(p.encoded_size(), 68u);
  EXPECT_EQ(p.to_bytes(), expected);

  Bytes with_tail = expected;
  // Bytes after the proof are ignored: the longer input decodes to an equal value and no error is
  // raised.
  with_tail.push_back(0x7F);
  auto back = ZelvanceProof::from_bytes(with_tail);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  EXPECT_EQ(zelvance_activity_name(back->activity_type), "ComplianceWitness");

  EXPECT_EQ(ZelvanceProof{}.encoded_size(), 66u);
  EXPECT_EQ(ZelvanceProof{}.to_bytes().size(), 66u);
}

TEST(ZelvanceProofCodec, DecodeFailures) {
  struct Case {
    const char* name;
    std::string hex;
    // The full text is compared, so each case pins which check fires as well as the fact that
    // decoding fails.
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", "deserialize: io error: unexpected end of file"},
      // The activity index is refused before the (missing) participant is looked at.
      {"index 7", "07000000",
       "deserialize: invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"index max", "ffffffff",
       "deserialize: invalid value: integer `4294967295`, expected variant index 0 <= i < 7"},
      {"participant longer than input",
       "06000000"
       "2a00000000000000"
       "0100",
       "deserialize: io error: "},
      {"participant of 41 bytes",
       "00000000"
       "2900000000000000" +
           rep("00", 41) + "00000000",
       "deserialize: expected 42 bytes"},
      {"score cut",
       "00000000"
       "2a00000000000000" +
           rep("00", 42) + "0102",
       "deserialize: io error: unexpected end of file"},
      {"data longer than input",
       "00000000"
       "2a00000000000000" +
           rep("00", 42) +
           "00000000"
           "0500000000000000"
           "0102",
       "deserialize: io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    // An all-zero participant gets past the address step in the score and data cases, so the
    // failure comes from the later field under test.
    auto r = ZelvanceProof::from_bytes(hx(c.hex));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
}

TEST(ZelvanceActivityNames, AllSevenReadBackInIndexOrder) {
  const char* names[] = {"TxVerification",   "BlockAttestation",  "ContractAudit",
                         "NetworkReport",    "ChallengeResponse", "Governance",
                         "ComplianceWitness"};
  // names is indexed up to kZelvanceActivityCount, so an added activity needs its name here too,
  // or the loop reads past the array.
  for (std::uint32_t i = 0; i < kZelvanceActivityCount; ++i) {
    Bytes bytes = ZelvanceProof{}.to_bytes();
    // The activity is a little-endian u32 at the start, so writing its low byte is enough to
    // select an index below 7.
    bytes[0] = static_cast<std::uint8_t>(i);
    auto r = ZelvanceProof::from_bytes(bytes);
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(static_cast<std::uint32_t>(r->activity_type), i);
    EXPECT_EQ(zelvance_activity_name(r->activity_type), names[i]);
  }
}

}  // namespace
}  // namespace orvane::core
