/*
 * Holds the wire form of each message kind against bytes written out in hex. A message is a 4-byte
 * little-endian tag followed by its body, and kinds that carry raw bytes put an 8-byte length
 * before them. One table runs through encoding, size, decoding and equality, so both directions
 * are tied to the same bytes. The remaining tests cover framing, appending to a used buffer,
 * refused constructions and exact error texts.
 */
#include "network/wire_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/frame.h"
#include "network/sync_records.h"
#include "fixtures/bytes.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using fixtures::hx;
using Kind = WireMessage::Kind;

// Builds a message of raw bytes for the tests. A refusal is recorded as a failure, and the ping
// returned in its place keeps the caller from reading an empty result.
WireMessage payload(Kind kind, core::Bytes bytes) {
  auto m = WireMessage::with_payload(kind, std::move(bytes));
  EXPECT_TRUE(m.has_value());
  return m.value_or(WireMessage::ping());
}

struct EncodingCase {
  std::string name;
  WireMessage message;
  std::string bytes;  // hex, derived from the layout by hand
};

std::vector<EncodingCase> encoding_cases() {
  WireMessage::Digest<Kind::AuthChallenge> challenge;
  challenge.bytes.fill(0x11);
  WireMessage::Digest<Kind::AuthResponse> response;
  response.bytes.fill(0x22);
  // A digest has no length in front: these 64 hex digits are the 32 bytes of 0x11 set by the fill.
  const std::string elevens(64, '1');
  const std::string twos(64, '2');
  return {
      {"Ping", WireMessage::ping(), "0B000000"},
      {"Pong", WireMessage::pong(), "0C000000"},
      {"Height", WireMessage::height_of(258), "0D000000 0201000000000000"},
      {"Block", payload(Kind::Block, {0xAA, 0xBB}), "00000000 0200000000000000 AABB"},
      {"EmptyTransaction", payload(Kind::Transaction, {}), "01000000 0000000000000000"},
      {"PozResult", payload(Kind::PozResult, {0x07}), "02000000 0100000000000000 07"},
      {"BlockSyncRequest", payload(Kind::BlockSyncRequest, core::to_bytes(BlockSyncRequest{5, 10})),
       "03000000 1000000000000000 0500000000000000 0A00000000000000"},
      {"BlockSyncResponse", payload(Kind::BlockSyncResponse, {0x01}),
       "04000000 0100000000000000 01"},
      {"SnapshotRequest", payload(Kind::SnapshotRequest, {0x02}), "05000000 0100000000000000 02"},
      {"SnapshotResponse", payload(Kind::SnapshotResponse, {0x03}), "06000000 0100000000000000 03"},
      {"SnapshotChunk", payload(Kind::SnapshotChunk, {0x04}), "07000000 0100000000000000 04"},
      {"PeerList", WireMessage{WireMessage::PeerList{{"a:1", "bc"}}},
       "08000000 0200000000000000 0300000000000000 613A31 0200000000000000 6263"},
      {"EmptyPeerList", WireMessage{WireMessage::PeerList{}}, "08000000 0000000000000000"},
      {"PeerHello", WireMessage{WireMessage::PeerHello{"h:1", "ab"}},
       "09000000 0300000000000000 683A31 0200000000000000 6162"},
      {"PeerHelloWithoutAddress", WireMessage{WireMessage::PeerHello{"", "ab"}},
       "09000000 0000000000000000 0200000000000000 6162"},
      {"Auth", payload(Kind::Auth, {0x01}), "0A000000 0100000000000000 01"},
      {"AuthChallenge", WireMessage{challenge}, "0E000000" + elevens},
      {"AuthResponse", WireMessage{response}, "0F000000" + twos},
  };
}

TEST(WireMessageTest, EveryKindEncodesToItsLayoutAndBack) {
  for (const auto& c : encoding_cases()) {
    SCOPED_TRACE(c.name);
    const core::Bytes expected = hx(c.bytes);
    EXPECT_EQ(c.message.to_bytes(), expected);
    EXPECT_EQ(c.message.encoded_size(), expected.size());
    auto decoded = WireMessage::decode(expected);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, c.message);
    // Reading one byte is enough because the tag is little-endian and the kinds are all below 16.
    // The enum values are part of the format, so renumbering them breaks the exchange with other
    // nodes.
    EXPECT_EQ(static_cast<std::uint32_t>(decoded->kind()), expected[0]);
  }
}

TEST(WireMessageTest, PingFrameIsEightBytes) {
  // The frame length is big-endian while the tag inside is little-endian, and it counts the
  // message alone: 4 for a ping, 8 bytes in all.
  EXPECT_EQ(encode_frame(WireMessage::ping().to_bytes()), hx("00000004 0B000000"));
}

TEST(WireMessageTest, EncodeIntoAppendsAfterExistingBytes) {
  core::Bytes out{0xEE};
  WireMessage::height_of(1).encode_into(out);
  EXPECT_EQ(out, hx("EE 0D000000 0100000000000000"));
}

TEST(WireMessageTest, PayloadOnlyForByteKinds) {
  // Ping has no body, and Height and PeerList have structured ones, so raw bytes are refused for
  // them even though their tags are valid.
  EXPECT_FALSE(WireMessage::with_payload(Kind::Ping, {1}).has_value());
  EXPECT_FALSE(WireMessage::with_payload(Kind::Height, {1}).has_value());
  EXPECT_FALSE(WireMessage::with_payload(Kind::PeerList, {1}).has_value());
  ASSERT_NE(payload(Kind::SnapshotChunk, {9}).payload(), nullptr);
  // The message is a temporary, so its payload pointer is used within the same expression and not
  // kept.
  EXPECT_EQ(*payload(Kind::SnapshotChunk, {9}).payload(), core::Bytes{9});
  EXPECT_EQ(WireMessage::height_of(3).payload(), nullptr);
}

TEST(WireMessageTest, DecodeFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::string eof = "deserialize: io error: unexpected end of file";
  // Tag 16 is the first one past the known kinds, and 4294967295 is the largest a tag can hold. A
  // length near 2^64 would wrap round if it were added to the read position, so it has to be
  // compared with the bytes that are left.
  const std::vector<Case> cases = {
      {"tag 16", "10000000",
       "deserialize: invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {"huge tag", "FFFFFFFF",
       "deserialize: invalid value: integer `4294967295`, expected variant index 0 <= i < 16"},
      {"empty", "", eof},
      {"short tag", "0B00", eof},
      {"short height", "0D000000 0102", eof},
      {"payload longer than input", "00000000 0300000000000000 AABB", eof},
      {"payload length near 2^64", "00000000 FFFFFFFFFFFFFFFF", eof},
      {"short digest", "0E000000 1111", eof},
      {"peer list count without entries", "08000000 FFFFFFFFFFFFFFFF", eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = WireMessage::decode(hx(c.bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, c.error);
  }
  // A text that is not UTF-8 fails too (the exact wording is the record codec's).
  EXPECT_FALSE(WireMessage::decode(hx("08000000 0100000000000000 0100000000000000 FF")));
}

TEST(WireMessageTest, TrailingBytesAreIgnored) {
  auto decoded = WireMessage::decode(hx("0B000000 FFFF"));
  ASSERT_TRUE(decoded.has_value());
  // Decoding a ping ends after its tag, so a caller that needs exact input has to compare lengths
  // itself.
  EXPECT_EQ(*decoded, WireMessage::ping());
}

}  // namespace
}  // namespace orvane::network
