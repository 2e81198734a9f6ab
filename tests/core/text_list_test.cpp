/*
 * Pins the byte layout of string lists and of the two-text peer greeting, along with the error
 * texts of their decoders. A list is an eight-byte little-endian count, then each text as an
 * eight-byte length and its bytes. Values are written through a Writer into a buffer, compared as
 * hex and read back from that buffer through a Reader.
 */
#include "core/records/text_list.h"

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

using fixtures::hx;

TEST(TextList, StringListLayoutAndFailures) {
  const std::vector<std::string> peers = {"1.2.3.4:30333", ""};
  Bytes out;
  Writer w(out);
  encode_string_list(w, peers);
  EXPECT_EQ(to_hex(out),
            "0200000000000000"
            "0d00000000000000" +
                to_hex(fixtures::text_bytes("1.2.3.4:30333")) + "0000000000000000");
  EXPECT_EQ(out.size(), string_list_encoded_size(peers));
  Reader r(out);
  EXPECT_EQ(decode_string_list(r), peers);

  // Input cut inside a text gives the bare "io error: ", while input that ends where a length
  // should start names the end of file. The all-ones count must fail on the missing first length,
  // not on an allocation of that size.
  const std::pair<const char*, const char*> failures[] = {
      {"0100000000000000"
       "0300000000000000"
       "6162",
       "io error: "},
      {"0200000000000000"
       "0100000000000000"
       "61",
       "io error: unexpected end of file"},
      {"0100000000000000"
       "0100000000000000"
       "ff",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ffffffffffffffff", "io error: unexpected end of file"},
  };
  for (const auto& [hex, text] : failures) {
    const Bytes input = hx(hex);
    Reader bad(input);
    auto decoded = decode_string_list(bad);
    ASSERT_FALSE(decoded.has_value()) << hex;
    EXPECT_EQ(decoded.error().text, text) << hex;
  }
}

TEST(TextList, PeerHelloIsTwoTexts) {
  Bytes out;
  Writer w(out);
  encode_peer_hello(w, "", "00ff");
  // The greeting has no count in front, and "00ff" travels as four characters, not as two decoded
  // bytes.
  EXPECT_EQ(to_hex(out),
            "0000000000000000"
            "0400000000000000"
            "30306666");
  Reader r(out);
  const auto hello = decode_peer_hello(r);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->first, "");
  EXPECT_EQ(hello->second, "00ff");

  const Bytes only_one =
      hx("0100000000000000"
         "61");
  Reader short_input(only_one);
  EXPECT_EQ(decode_peer_hello(short_input).error().text, "io error: unexpected end of file");
}

}  // namespace
}  // namespace orvane::core
