// The block record: layout, genesis, hashing, signing bytes and the block-list codec.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/records/block.h"
#include "core/records/header_json.h"
#include "core/block_fixture.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

using fixtures::hx;

std::string rep(std::string_view byte_hex, int n) { return testing::repeat_hex(byte_hex, n); }

// The genesis header laid out field by field.
const std::string kGenesisHeaderHex = "01000000" + rep("00", 8) + rep("00", 4 * 32) +
                                      "00f1536500000000"  // 1,700,000,000
                                      "2a00000000000000"
                                      "0100" +
                                      rep("00", 32) + "0d1a5e674e38abcf" + rep("00", 8) +
                                      rep("00", 8) +
                                      rep("00", 32) +  // empty key, empty proof, output
                                      rep("00", 32) + rep("00", 8);  // pubkey, empty signature

TEST(Genesis, FixedLayoutAndSizes) {
  const Block g = Block::genesis();
  EXPECT_EQ(g.header.to_bytes(), hx(kGenesisHeaderHex));
  // The header takes 4 + 8 + 4 x 32 + 8 for version, height, roots and time, 50 for the proposer
  // with its length, 48 for the proof of empty key, empty proof and output, and 40 for the public
  // key and empty signature: 286. The block adds three 8-byte list counts, giving 310.
  EXPECT_EQ(g.header.encoded_size(), 286u);
  EXPECT_EQ(g.encoded_size(), 310u);
  EXPECT_EQ(g.to_bytes(), hx(kGenesisHeaderHex + rep("00", 24)));
  // 4 + 8 + 128 + 8 + 32 + 32 = 212: the proposer contributes its payload only, and the empty
  // proof and key add nothing, not even a length.
  EXPECT_EQ(g.header.signing_bytes().size(), 212u);
  EXPECT_EQ(g.header.signing_bytes(),
            hx("01000000" + rep("00", 8 + 128) + "00f1536500000000" + rep("00", 64)));

  const Block again = Block::genesis();
  EXPECT_EQ(again, g);
  EXPECT_EQ(again.header.hash(), g.header.hash());
  // The literal hash ties genesis to its exact encoding; a changed field, order or width in the
  // header gives a different value.
  EXPECT_EQ(g.header.hash().to_string(),
            "0xeb5b847b7a7ea595fb28ff2e4abe4c7d2feab21f14f9dbc0c61ea61be3f628e6");
}

TEST(Genesis, JsonForm) {
  const nlohmann::json j = Block::genesis().header.to_json();
  // Byte strings appear in JSON as arrays of numbers, not as hex text.
  const nlohmann::json zeros32 = nlohmann::json(std::vector<int>(32, 0));
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["height"], 0);
  EXPECT_EQ(j["timestamp"], 1700000000);
  for (const char* root :
       {"parent_hash", "state_root", "transactions_root", "zelvance_root", "proposer_pubkey"}) {
    EXPECT_EQ(j[root], zeros32) << root;
  }
  std::vector<int> proposer(42, 0);
  // Version 1 comes first and the checksum of the all-zero payload starts at offset 34; the type
  // and payload between them are 0.
  proposer[0] = 1;
  const int checksum[] = {0x0D, 0x1A, 0x5E, 0x67, 0x4E, 0x38, 0xAB, 0xCF};
  std::copy(std::begin(checksum), std::end(checksum), proposer.begin() + 34);
  EXPECT_EQ(j["proposer"], nlohmann::json(proposer));
  EXPECT_EQ(j["vrf_proof"]["public_key"], nlohmann::json::array());
  EXPECT_EQ(j["vrf_proof"]["proof"], nlohmann::json::array());
  EXPECT_EQ(j["vrf_proof"]["output"], zeros32);
  EXPECT_EQ(j["signature"], nlohmann::json::array());
}

// Genesis with the variable-length fields filled. Every field gets its own byte value, so bytes
// that land in the wrong place are recognised by value. The signature has a plausible length but
// signs nothing.
BlockHeader signed_header() {
  BlockHeader h = Block::genesis().header;
  h.height = 7;
  h.vrf_proof.proof.assign(64, 0xA1);
  h.vrf_proof.public_key.assign(32, 0xB2);
  h.vrf_proof.output.fill(0xC3);
  h.proposer_pubkey.fill(0xD4);
  h.signature.assign(64, 0xE5);
  return h;
}

// The signing bytes put the VRF output first, then the proof, then the key, while the encoded
// header has key, proof, output. The offsets follow from 148 bytes of version, height, roots and
// timestamp, then 32 of proposer payload, 32 of output, 64 of proof and 32 of key: 308.
TEST(SigningBytes, ProofBeforeKeyAtFixedOffsets) {
  const Bytes s = signed_header().signing_bytes();
  ASSERT_EQ(s.size(), 308u);
  EXPECT_EQ(s[4], 7);  // height, after the 4-byte version
  EXPECT_EQ(Bytes(s.begin() + 148, s.begin() + 180), Bytes(32, 0x00));  // proposer payload
  EXPECT_EQ(Bytes(s.begin() + 180, s.begin() + 212), Bytes(32, 0xC3));
  EXPECT_EQ(Bytes(s.begin() + 212, s.begin() + 276), Bytes(64, 0xA1));
  EXPECT_EQ(Bytes(s.begin() + 276, s.end()), Bytes(32, 0xB2));
}

// Of the proposer address only payload bytes 2 to 33 are signed. Version, type and checksum are
// left out, as are the public key and the signature.
TEST(SigningBytes, CoverExactlyTheSignedFields) {
  struct Change {
    const char* name;
    std::function<void(BlockHeader&)> apply;
    bool changes_signing_bytes;
  };
  const Change changes[] = {
      {"signature", [](BlockHeader& h) { h.signature[0] ^= 1; }, false},
      {"empty signature", [](BlockHeader& h) { h.signature.clear(); }, false},
      {"proposer_pubkey", [](BlockHeader& h) { h.proposer_pubkey[31] ^= 1; }, false},
      {"proposer version", [](BlockHeader& h) { h.proposer.bytes[0] = 9; }, false},
      {"proposer type", [](BlockHeader& h) { h.proposer.bytes[1] = 0x08; }, false},
      {"proposer checksum", [](BlockHeader& h) { h.proposer.bytes[41] ^= 1; }, false},
      {"version", [](BlockHeader& h) { h.version = 2; }, true},
      {"height", [](BlockHeader& h) { h.height += 1; }, true},
      {"parent_hash", [](BlockHeader& h) { h.parent_hash.bytes[0] = 1; }, true},
      {"state_root", [](BlockHeader& h) { h.state_root.bytes[31] = 1; }, true},
      {"transactions_root", [](BlockHeader& h) { h.transactions_root.bytes[5] = 1; }, true},
      {"zelvance_root", [](BlockHeader& h) { h.zelvance_root.bytes[9] = 1; }, true},
      {"timestamp", [](BlockHeader& h) { h.timestamp += 1; }, true},
      {"proposer payload first", [](BlockHeader& h) { h.proposer.bytes[2] = 1; }, true},
      {"proposer payload last", [](BlockHeader& h) { h.proposer.bytes[33] = 1; }, true},
      {"vrf output", [](BlockHeader& h) { h.vrf_proof.output[0] ^= 1; }, true},
      {"vrf proof", [](BlockHeader& h) { h.vrf_proof.proof[63] ^= 1; }, true},
      {"vrf key", [](BlockHeader& h) { h.vrf_proof.public_key[0] ^= 1; }, true},
  };
  const BlockHeader base = signed_header();
  for (const Change& c : changes) {
    // Each change starts from a fresh copy, so the effects of earlier rows do not add up.
    BlockHeader h = base;
    c.apply(h);
    // The hash covers more than the signing bytes: every change in the table alters it, including
    // a change to the signature. Two copies of a header with different signatures therefore have
    // different hashes.
    EXPECT_NE(h.hash(), base.hash()) << c.name;
    EXPECT_EQ(h.signing_bytes() != base.signing_bytes(), c.changes_signing_bytes) << c.name;
  }
}

TEST(BlockCodec, ListsFollowTheHeaderInOrder) {
  Block b = Block::genesis();
  // Eight different bytes in the timestamp make the byte order visible: the encoding must read 08
  // 07 ... 01.
  Transaction tx = Transaction::make(fixtures::fixed_clock(0x0102030405060708ULL));
  b.transactions.push_back(tx);
  ZelvanceProof p;
  p.activity_type = ZelvanceActivity::Governance;
  b.zelvance_proofs.push_back(p);
  Attestation a;
  a.timestamp = 3;
  b.attestations.push_back(a);

  // A fresh transfer: kind 0, version 1, network 0, two empty lists, privacy 0, no proofs, the
  // gas fields and nonce, the timestamp, five absent optional fields.
  const std::string tx_hex =
      "00000000"
      "01000000"
      "00" +
      rep("00", 16) + "00000000" + rep("00", 8) + rep("00", 32) + "0807060504030201" + rep("00", 5);
  const std::string proof_hex =
      "05000000"
      "2a00000000000000" +
      rep("00", 42) + "00000000" + rep("00", 8);
  const std::string attestation_hex =
      "2a00000000000000" + rep("00", 42) + rep("00", 8) + "0300000000000000" + rep("00", 32);
  const Bytes expected = hx(kGenesisHeaderHex + "0100000000000000" + tx_hex + "0100000000000000" +
                            proof_hex + "0100000000000000" + attestation_hex);
  // The 310 bytes already include the three counts, so only the elements are added: 82 for the
  // transaction, 66 for the proof and 98 for the attestation.
  EXPECT_EQ(b.encoded_size(), 310u + 82 + 66 + 98);
  EXPECT_EQ(b.to_bytes(), expected);

  Bytes with_tail = expected;
  // Bytes after the last list are ignored, so a caller that needs the whole input consumed has to
  // compare sizes itself.
  with_tail.insert(with_tail.end(), {1, 2, 3});
  auto back = Block::from_bytes(with_tail);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, b);

  // Every proper prefix fails; nothing partial comes back.
  for (std::size_t cut = 0; cut < expected.size(); ++cut) {
    auto r = Block::from_bytes_plain(ByteSpan(expected.data(), cut));
    ASSERT_FALSE(r.has_value()) << cut;
    // Only the start of the text is compared, because the reason after it depends on whether the
    // cut falls inside a number or inside a run of bytes.
    EXPECT_TRUE(r.error().text.starts_with("io error: ")) << cut << " " << r.error().text;
  }
}

TEST(BlockCodec, DecodeFailures) {
  const Bytes genesis = Block::genesis().to_bytes();
  // Overwrites genesis bytes at an offset. The transaction count is at 286, the proof count at 294
  // and the attestation count at 302. The resize only matters for a patch reaching past byte 310,
  // which none of these does.
  auto with = [&](std::size_t offset, std::string_view hex) {
    Bytes b = genesis;
    const Bytes patch = hx(hex);
    b.resize(std::max(b.size(), offset + patch.size()));
    std::copy(patch.begin(), patch.end(), b.begin() + offset);
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    std::string wrapped;
  };
  // In the last two rows a count of 1 is followed by a variant number one past the last valid one:
  // 0x16 is 22 where 0 to 21 are allowed, and 7 where 0 to 6 are.
  const Case cases[] = {
      {"empty", {}, "deserialize: io error: unexpected end of file"},
      // A forged count is read element by element; the input ends long before memory runs out.
      {"huge transaction count", with(286, "ffffffffffffffff"),
       "deserialize: io error: unexpected end of file"},
      {"huge attestation count", with(302, "ffffffffffffffff"),
       "deserialize: io error: unexpected end of file"},
      {"bad transaction kind",
       with(286,
            "0100000000000000"
            "16000000"),
       "deserialize: invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {"bad proof activity",
       with(294,
            "0100000000000000"
            "07000000"),
       "deserialize: invalid value: integer `7`, expected variant index 0 <= i < 7"},
  };
  for (const Case& c : cases) {
    auto r = Block::from_bytes(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.wrapped) << c.name;
  }
  auto plain = Block::from_bytes_plain({});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text, "io error: unexpected end of file");
}

TEST(BlockList, RoundTripAndWrappedFailure) {
  const std::vector<Block> none;
  // An empty list is just its 8-byte count of zero.
  EXPECT_EQ(encode_block_list(none), Bytes(8, 0));

  std::vector<Block> blocks = {Block::genesis(), testing::block_with(1, {testing::coinbase_tx()})};
  const Bytes bytes = encode_block_list(blocks);
  // Blocks follow the count directly, with no length in front of each, so a reader can find the
  // second block only by decoding the first.
  EXPECT_EQ(bytes.size(), 8 + blocks[0].encoded_size() + blocks[1].encoded_size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), hx("0200000000000000"));
  auto back = decode_block_list(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, blocks);

  // The missing byte belongs to the attestation count of the second block. The first block was
  // complete, yet the whole list fails.
  auto cut = decode_block_list(ByteSpan(bytes.data(), bytes.size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text, "deserialize: io error: unexpected end of file");
  auto forged = decode_block_list(hx("ffffffffffffffff"));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().text, "deserialize: io error: unexpected end of file");
}

TEST(BlockRecord, CopiesAreDeep) {
  Block a = testing::block_with(3, {testing::coinbase_tx(), testing::transfer_tx()});
  a.header.signature = {1, 2};
  Block b = a;
  // Changes a byte buffer in the header and an output nested two lists deep; neither may show up
  // in the source of the copy.
  b.header.signature[0] = 9;
  b.transactions[1].outputs[0].amount = Amount{1};
  EXPECT_EQ(a.header.signature[0], 1);
  EXPECT_EQ(a.transactions[1].outputs[0].amount, Amount{1000});
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvane::core
