#include "core/crypto/streamed_signer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "core/crypto/keys.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Cuts the message into pieces of random lengths, empty ones included, and hands each over.
template <class Give>
void in_pieces(std::mt19937_64& rng, const Bytes& message, std::size_t longest, Give give) {
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t take = std::min<std::size_t>(message.size() - at, rng() % (longest + 1));
    give(ByteSpan(message).subspan(at, take));
    at += take;
  }
  give(ByteSpan{});
}

Signature streamed(std::mt19937_64& rng, const SecretKey& secret, const Bytes& message,
                   std::size_t longest) {
  StreamedSigner signer(secret);
  in_pieces(rng, message, longest, [&](ByteSpan piece) { signer.first(piece); });
  in_pieces(rng, message, longest, [&](ByteSpan piece) { signer.second(piece); });
  const auto signature = signer.finish();
  EXPECT_TRUE(signature.has_value());
  return signature.value_or(Signature{});
}

// The signer is checked against libcrypto's one-shot Ed25519: both are deterministic, so every
// key and message must give the same 64 bytes. The lengths sit around SHA-512's 128-byte blocks,
// where a piece that ends a block and one that straddles it take different paths.
TEST(StreamedSigner, SignsAsTheOneShotSignerForManyKeysAndLengths) {
  std::mt19937_64 rng(20240611);
  const std::size_t lengths[] = {0,   1,   2,   31,   32,   33,     63,       64,
                                 65,  111, 112, 113,  127,  128,    129,      191,
                                 255, 256, 257, 1000, 4096, 65'543, 1'000'003};
  int checked = 0;
  for (std::size_t length : lengths) {
    const int keys = length > 100'000 ? 2 : 12;
    for (int k = 0; k < keys; ++k) {
      const Keypair pair = keypair_from_seed(random_bytes(rng, 32));
      const Bytes message = random_bytes(rng, length);
      const Signature expected = sign_message(pair.secret, message);
      for (std::size_t longest : {std::size_t{1}, std::size_t{129}, std::size_t{70'000}}) {
        if (longest == 1 && length > 5'000) continue;
        SCOPED_TRACE(testing::Message()
                     << "length " << length << ", key " << k << ", pieces up to " << longest);
        const Signature got = streamed(rng, pair.secret, message, longest);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(verify_signature(pair.public_key, message, got));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(StreamedSigner, RfcVectorFromPieces) {
  // RFC 8032, section 7.1, test 3.
  const auto secret =
      fixtures::hex_array<32>("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
  const Bytes message = {0xaf, 0x82};
  StreamedSigner signer(secret);
  signer.first(ByteSpan(message).first(1));
  signer.first(ByteSpan(message).subspan(1));
  signer.second(message);
  EXPECT_EQ(
      signer.finish(),
      fixtures::hex_array<64>(
          "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7"
          "60984dc6594a7c15e9716ed28dc027beceea1ec40a"));
}

TEST(StreamedSigner, NoSignatureWhenThePassesDifferInLength) {
  const SecretKey secret = keypair_from_seed(Bytes{7}).secret;
  const Bytes message(300, 0x5c);
  {
    StreamedSigner signer(secret);
    signer.first(message);
    signer.second(ByteSpan(message).first(299));
    EXPECT_FALSE(signer.finish().has_value());
  }
  {
    StreamedSigner signer(secret);
    signer.first(message);
    signer.second(message);
    signer.second(ByteSpan(message).first(1));
    EXPECT_FALSE(signer.finish().has_value());
  }
  {
    StreamedSigner signer(secret);  // a first pass and no second
    signer.first(message);
    EXPECT_FALSE(signer.finish().has_value());
  }
  {
    StreamedSigner signer(secret);  // the empty message, neither pass given a piece
    EXPECT_EQ(signer.finish(), sign_message(secret, {}));
  }
}

}  // namespace
}  // namespace orvane::core
