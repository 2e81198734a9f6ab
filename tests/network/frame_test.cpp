/*
 * Feeds hand-built byte streams to a FrameReader and checks which messages and errors come out. A
 * frame is a four-byte big-endian length and a body that opens with a little-endian tag; read_all
 * cuts a stream into pieces and drains the reader after each one. Without a cipher, a body that
 * does not decode costs one discarded byte and reading goes on, up to 512 times in a row. With a
 * cipher installed, the first bad body ends the stream. A length over the reader's bound is
 * refused from the prefix alone.
 */
#include "network/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/bytes.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using fixtures::hx;
using testing::LogCapture;

void append(core::Bytes& out, const core::Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// One undecodable frame (a body whose tag is 16) followed by the one byte the reader discards.
core::Bytes bad_frame_and_resync_byte() { return hx("00000004 10000000 FF"); }
core::Bytes ping_frame() { return hx("00000004 0B000000"); }

// Every message a reader yields for `stream`, fed in pieces of `piece` bytes, and its final
// error if it stopped on one.
struct Outcome {
  std::vector<WireMessage> messages;
  std::optional<std::string> error;
};

// One feed may complete no message or several, so next() is called until it has nothing more to
// give. An error ends both loops, and the messages read before it are kept. The piece size must
// not be zero, or the loop would never advance.
Outcome read_all(FrameReader& reader, const core::Bytes& stream, std::size_t piece) {
  Outcome out;
  for (std::size_t at = 0; at < stream.size() && !out.error; at += piece) {
    reader.feed(core::ByteSpan(stream).subspan(at, std::min(piece, stream.size() - at)));
    while (auto next = reader.next()) {
      // An empty outer optional means more bytes are needed; a filled one holds either a message
      // or the error that ended the stream.
      if (!*next) {
        out.error = next->error().text;
        break;
      }
      out.messages.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(FrameReaderTest, ReadsFramesWhateverTheReadSizes) {
  core::Bytes stream = ping_frame();
  // Length 12 is a 4-byte tag and an 8-byte little-endian 42. The next frame's 18 is the tag, an
  // 8-byte payload length of 6 and the 6 bytes.
  append(stream, hx("0000000C 0D000000 2A00000000000000"));
  append(stream, hx("00000012 00000000 0600000000000000 010203040506"));
  // The stream is 46 bytes: pieces of 1 and 3 split the length prefixes, and 64 brings all three
  // frames in one feed.
  for (std::size_t piece : {1u, 3u, 5u, 64u}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    Outcome out = read_all(reader, stream, piece);
    EXPECT_FALSE(out.error.has_value());
    ASSERT_EQ(out.messages.size(), 3u);
    EXPECT_EQ(out.messages[0], WireMessage::ping());
    EXPECT_EQ(out.messages[1], WireMessage::height_of(42));
    EXPECT_EQ(*out.messages[2].payload(), hx("010203040506"));
    EXPECT_TRUE(reader.between_frames());
  }
}

TEST(FrameReaderTest, BodyLimitIsInclusive) {
  // A Block whose payload fills the body to exactly 64 MiB.
  const std::uint32_t payload_length = kMaxFrameBody - 12;
  core::Bytes frame = hx("04000000 00000000");
  append(frame, hx("F4FFFF0300000000"));  // 67,108,852 little-endian
  // The first 16 bytes are prefix, tag and payload length; the resize adds the 67,108,852 zero
  // bytes of payload.
  frame.resize(4 + kMaxFrameBody, 0);
  FrameReader reader;
  reader.feed(frame);
  auto message = reader.next();
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->has_value()) << message->error().text;
  EXPECT_EQ((*message)->payload()->size(), payload_length);

  FrameReader over;
  over.feed(hx("04000001"));
  auto refused = over.next();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().text, "message too large: 67108865");
  // Nothing is skipped past a length that is too large: the reader stays failed.
  over.feed(ping_frame());
  EXPECT_EQ(over.next()->error().text, "message too large: 67108865");
}

TEST(FrameReaderTest, BoundsBeforeAndAfterAPeerIntroducesItself) {
  // A PeerHello with the longest address and identity: tag 4, two lengths of 8, 259 + 128 bytes.
  const WireMessage longest_hello{WireMessage::PeerHello{std::string(kMaxAnnouncedAddressText, 'a'),
                                                         std::string(kMaxNodeIdentityText, 'f')}};
  EXPECT_EQ(kMaxPreHandshakeFrameBody, 4u + 8 + 259 + 8 + 128);
  // A sync answer of 50 MiB of blocks: the cipher's 40 bytes, tag 4, payload length 8, block
  // count 8, the blocks, height 8.
  EXPECT_EQ(kMaxEstablishedFrameBody, 40u + 4 + 8 + 8 + 52'428'800 + 8);
  struct Case {
    std::string name;
    std::uint32_t bound;
    core::Bytes stream;
    std::optional<std::string> error;
  };
  // The refused cases hold nothing but a prefix: 0x198 is 408, one past the longest hello's 407,
  // and 0x03200045 is 52,428,869, one past the largest sync answer.
  const std::vector<Case> cases = {
      {"longest hello before", kMaxPreHandshakeFrameBody, encode_frame(longest_hello.to_bytes()),
       std::nullopt},
      {"one byte more before", kMaxPreHandshakeFrameBody, hx("00000198"), "message too large: 408"},
      {"a 64 MiB frame before", kMaxPreHandshakeFrameBody, hx("04000000"),
       "message too large: 67108864"},
      {"a 64 MiB frame after", kMaxEstablishedFrameBody, hx("04000000"),
       "message too large: 67108864"},
      {"one byte over after", kMaxEstablishedFrameBody, hx("03200045"),
       "message too large: 52428869"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(c.bound);
    const Outcome out = read_all(reader, c.stream, 100);
    EXPECT_EQ(out.error, c.error);
    if (!c.error) {
      ASSERT_EQ(out.messages.size(), 1u);
      EXPECT_EQ(out.messages[0], longest_hello);
    }
  }
}

TEST(FrameReaderTest, PlainStreamResyncsAfterGarbage) {
  LogCapture log;
  core::Bytes stream = bad_frame_and_resync_byte();
  append(stream, ping_frame());
  // In pieces of one byte the discarded byte comes in a later feed than the bad body, so the
  // reader has to remember that it still owes a skip.
  for (std::size_t piece : {1u, 64u}) {
    FrameReader reader;
    Outcome out = read_all(reader, stream, piece);
    EXPECT_FALSE(out.error.has_value());
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0], WireMessage::ping());
  }
  EXPECT_EQ(log.count("(Network) resynced after 1 bytes of bad frame data"), 2u);

  // A zero-length body is one bad frame too.
  core::Bytes empty_body = hx("00000000 77");
  append(empty_body, ping_frame());
  FrameReader reader;
  EXPECT_EQ(read_all(reader, empty_body, 64).messages.size(), 1u);
}

TEST(FrameReaderTest, GivesUpAtThe513thBadFrame) {
  core::Bytes bad512;
  for (int i = 0; i < 512; ++i) append(bad512, bad_frame_and_resync_byte());

  core::Bytes recovers = bad512;
  append(recovers, ping_frame());
  FrameReader first;
  Outcome ok = read_all(first, recovers, 4096);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.messages.size(), 1u);

  core::Bytes fails = bad512;
  // This 513th bad frame is one too many. A reader that went on would deliver the ping behind it,
  // so an empty message list shows that it stopped.
  append(fails, bad_frame_and_resync_byte());
  append(fails, ping_frame());
  FrameReader second;
  Outcome bad = read_all(second, fails, 4096);
  // The number counts discarded bytes, one for each bad frame, not the 9 bytes that each takes up
  // in the stream.
  EXPECT_EQ(bad.error, "corrupt stream, could not resync (513 bytes scanned)");
  EXPECT_TRUE(bad.messages.empty());

  // The count starts again after each message: 512 bad frames, a good one, 512 more and a good one.
  core::Bytes twice = recovers;
  append(twice, recovers);
  FrameReader third;
  Outcome both = read_all(third, twice, 4096);
  EXPECT_FALSE(both.error.has_value());
  EXPECT_EQ(both.messages.size(), 2u);
}

TEST(FrameReaderTest, EncryptedStreamEndsOnAnyBadBody) {
  Key32 key;
  key.fill(0x33);
  auto frames_of = [&](SendCipher& send, const std::vector<core::Bytes>& plaintexts) {
    core::Bytes out;
    for (const auto& p : plaintexts) append(out, encode_frame(send.encrypt(p)));
    return out;
  };
  const core::Bytes ping = WireMessage::ping().to_bytes();
  const std::string fail = "encrypted frame failed to decrypt/decode";

  {  // In order: both read.
    SendCipher send(key);
    FrameReader reader;
    reader.install_cipher(ReceiveCipher(key));
    EXPECT_EQ(read_all(reader, frames_of(send, {ping, ping}), 7).messages.size(), 2u);
  }
  {  // A replayed frame.
    SendCipher send(key);
    const core::Bytes frame = frames_of(send, {ping});
    core::Bytes stream = frame;
    // The second copy is byte for byte what was just accepted, so only its place in the stream can
    // make it fail.
    append(stream, frame);
    FrameReader reader;
    reader.install_cipher(ReceiveCipher(key));
    Outcome out = read_all(reader, stream, 64);
    EXPECT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.error, fail);
  }
  {  // A body that decrypts but does not decode, and one too short to hold a nonce and tag.
    // The lambdas give each stream its own cipher, as a named object that frames_of can take by
    // reference. The last two bodies are unencrypted: 39 bytes is one short of nonce and tag, and
    // a zero length, which a plain stream skips, is fatal here.
    for (const core::Bytes& stream : {[&] {
                                        SendCipher s(key);
                                        return frames_of(s, {hx("10000000")});
                                      }(),
                                      [&] {
                                        SendCipher s(key);
                                        return frames_of(s, {core::Bytes{}});
                                      }(),
                                      encode_frame(core::Bytes(39, 0)), hx("00000000")}) {
      FrameReader reader;
      reader.install_cipher(ReceiveCipher(key));
      Outcome out = read_all(reader, stream, 64);
      EXPECT_TRUE(out.messages.empty());
      EXPECT_EQ(out.error, fail);
    }
  }
}

TEST(FrameReaderTest, StreamFailureNamesThePartBeingRead) {
  FrameReader reader;
  // Asking for the failure text leaves the reader where it was, which lets the same one go on
  // through the rest of the test.
  EXPECT_EQ(reader.stream_failed("end of stream").text, "read len: end of stream");
  EXPECT_TRUE(reader.between_frames());
  reader.feed(hx("0000"));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_FALSE(reader.between_frames());
  EXPECT_EQ(reader.stream_failed("x").text, "read len: x");
  reader.feed(hx("0004 0B"));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.stream_failed("x").text, "read data: x");
  reader.feed(hx("000000"));
  ASSERT_TRUE(reader.next().has_value());
  // The bad frame is complete but the byte to discard after it has not come, so next() waits and a
  // failure now falls in the resync.
  reader.feed(hx("00000004 10000000"));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.stream_failed("x").text, "read resync: x");
}

}  // namespace
}  // namespace orvane::network
