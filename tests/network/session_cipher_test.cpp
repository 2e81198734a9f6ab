/*
 * Pins the session encryption by rebuilding its results from plain SHA-256 and HMAC and comparing
 * bytes. An encrypted body is an 8-byte nonce, a 32-byte tag and the ciphertext, and the tests
 * derive keystream and tag from key and nonce themselves. Sender and receiver each hold a counter
 * that starts at 0 and has to move in step, so a test that wants frame 1 accepted must pass frame
 * 0 through first. The last tests cover the keys derived for the two directions and the comparison
 * of macs.
 */
#include "network/session_cipher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/crypto/sha256.h"
#include "fixtures/bytes.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using fixtures::hx;
using fixtures::text_bytes;

using fixtures::cat;
using fixtures::le64;
using fixtures::repeat;

core::Bytes b(const std::array<std::uint8_t, 32>& a) { return core::Bytes(a.begin(), a.end()); }

Key32 key_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

TEST(SessionCipherTest, HmacMatchesRfc4231Vectors) {
  struct Case {
    std::string name;
    core::Bytes key;
    core::Bytes data;
    std::string mac;
  };
  core::Bytes key4;
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  // Names are the RFC's case numbers; its case 5 gives a truncated mac, so there is no full digest
  // to compare. Cases 6 and 7 have 131-byte keys, longer than the 64-byte block, and so reach the
  // path that hashes the key first.
  const std::vector<Case> cases = {
      {"1", repeat(0x0b, 20), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size "
                  "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::to_hex(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(SessionCipherTest, LongKeyActsAsItsDigest) {
  const core::Bytes long_key = repeat(0x5a, 100);
  const core::Hash digest = core::sha256(long_key);
  const core::Bytes message = text_bytes("orvane");
  EXPECT_EQ(hmac_sha256(long_key, message), hmac_sha256(digest.bytes, message));
  // A key of exactly 64 bytes is used as it is.
  const core::Bytes block_key = repeat(0x5a, 64);
  // Pins the bound itself: if keys of 64 bytes were hashed too, both sides would use the same
  // digest as key and the macs would be equal.
  EXPECT_NE(hmac_sha256(block_key, message), hmac_sha256(core::sha256(block_key).bytes, message));
}

TEST(SessionCipherTest, KeystreamBlocksAreDigestsOfKeyNonceIndex) {
  const Key32 key = key_of(0x42);
  // 33 bytes need two 32-byte blocks, so 64 come back; a caller must use no more of them than it
  // asked for.
  const core::Bytes stream = session_keystream(key, 7, 33);
  ASSERT_EQ(stream.size(), 64u);  // rounded up to whole blocks
  const core::Hash b0 = core::sha256(cat({b(key), le64(7), le64(0)}));
  // The last field counts blocks, not bytes: index 1 yields stream bytes 32 to 63.
  const core::Hash b1 = core::sha256(cat({b(key), le64(7), le64(1)}));
  EXPECT_EQ(core::Bytes(stream.begin(), stream.begin() + 32),
            core::Bytes(b0.bytes.begin(), b0.bytes.end()));
  EXPECT_EQ(core::Bytes(stream.begin() + 32, stream.end()),
            core::Bytes(b1.bytes.begin(), b1.bytes.end()));
  EXPECT_TRUE(session_keystream(key, 7, 0).empty());
}

// Bodies of every length class (empty, within one keystream block, on and across its edges,
// many blocks) agree with the construction spelled out by one-shot digests, and with the digests
// of the bodies the cipher produced when it still ran on the generic digest interface.
TEST(SessionCipherTest, BodiesMatchTheConstructionAndTheEarlierImplementation) {
  struct Vector {
    std::size_t size;
    const char* body_digest;  // SHA-256 of the body with nonce 1
  };
  const Vector vectors[] = {
      {0, "618b7fd1a06a0d24b4876ede44abaf423bafe7703f3793c8f1859b34e55e11c1"},
      {1, "2ea9e43bbe05c55096702a153f3b383d14982c8175409478bb273a44bf1f9f61"},
      {31, "2def4519bf3c298caa5adffcc5ec5cb9fa83e38e8b9139c0f837092b751858ee"},
      {32, "ac8a51ff013ec5f71717055a311b0b813f0c928f34bc54473fb25fc195701139"},
      {33, "78fc994868b799270941fde191123716e8faa40a6367a40771329e8479b8decf"},
      {1000, "d89f30d090fe3294564c4582bcd3cbb6d97694ff00e8e5c017224eb91c5fe552"},
      {65543, "5f8d70a04ac76dc98c3327499d41a0fab2d44769130ad66b138b7e8132959944"},
  };
  Key32 key;
  // Key bytes run 1, 8, 15 up to 218 without wrapping, so all differ and a key read in the wrong
  // order changes the digests.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.size);
    core::Bytes plain(v.size);
    for (std::size_t i = 0; i < v.size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 5);
    // The first body is thrown away to use up nonce 0; the one kept then carries nonce 1, which
    // the digests in the table depend on.
    SendCipher cipher(key);
    (void)cipher.encrypt(plain);
    const core::Bytes body = cipher.encrypt(plain);
    EXPECT_EQ(core::to_hex(core::sha256(body).bytes), v.body_digest);

    core::Bytes ciphertext = plain;
    for (std::size_t i = 0; i < v.size; ++i) {
      // Byte 33, for example, takes byte 1 of block 1. The digest is computed again for each byte,
      // which keeps this check independent of session_keystream.
      const core::Hash block = core::sha256(cat({b(key), le64(1), le64(i / 32)}));
      ciphertext[i] ^= block.bytes[i % 32];
    }
    // The tag is taken over the ciphertext, not the plaintext, and includes the nonce, so the
    // order of the three parts matters.
    const core::Hash tag = core::sha256(cat({b(key), le64(1), ciphertext}));
    EXPECT_EQ(body, cat({le64(1), b(tag.bytes), ciphertext}));
    // A new receiver expects nonce 0, so a frame from a second sender with the same key moves it
    // on to 1 before the body under test arrives.
    ReceiveCipher receiver(key);
    (void)receiver.decrypt(SendCipher(key).encrypt(plain));
    EXPECT_EQ(receiver.decrypt(body), plain);
  }
}

TEST(SessionCipherTest, EncryptedBodyLayout) {
  const Key32 key = key_of(0x01);
  SendCipher cipher(key);
  const core::Bytes plaintext = text_bytes("hello, peer");
  const core::Bytes first = cipher.encrypt(plaintext);
  const core::Bytes second = cipher.encrypt(plaintext);
  EXPECT_EQ(cipher.counter(), 2u);

  for (std::uint64_t nonce : {0u, 1u}) {
    SCOPED_TRACE(nonce);
    const core::Bytes& body = nonce == 0 ? first : second;
    // 40 is the 8-byte nonce plus the 32-byte tag; the ciphertext is as long as the plaintext,
    // with no padding.
    ASSERT_EQ(body.size(), 40 + plaintext.size());
    EXPECT_EQ(core::Bytes(body.begin(), body.begin() + 8), le64(nonce));
    const core::Bytes ks = session_keystream(key, nonce, plaintext.size());
    core::Bytes ciphertext(plaintext.size());
    for (std::size_t i = 0; i < plaintext.size(); ++i) ciphertext[i] = plaintext[i] ^ ks[i];
    EXPECT_EQ(core::Bytes(body.begin() + 40, body.end()), ciphertext);
    const core::Hash tag = core::sha256(cat({b(key), le64(nonce), ciphertext}));
    EXPECT_EQ(core::Bytes(body.begin() + 8, body.begin() + 40),
              core::Bytes(tag.bytes.begin(), tag.bytes.end()));
  }
  // Without a cipher the bytes pass through unchanged, with no nonce or tag in front.
  EXPECT_EQ(session_encrypt(nullptr, plaintext), plaintext);
}

TEST(SessionCipherTest, DecryptChecksLengthTagAndNonce) {
  const Key32 key = key_of(0x09);
  SendCipher send(key);
  const core::Bytes b0 = send.encrypt(text_bytes("zero"));
  const core::Bytes b1 = send.encrypt(text_bytes("one"));
  const core::Bytes b2 = send.encrypt({});

  {  // In order, including an empty plaintext.
    ReceiveCipher receive(key);
    EXPECT_EQ(receive.decrypt(b0), text_bytes("zero"));
    EXPECT_EQ(receive.decrypt(b1), text_bytes("one"));
    auto empty = receive.decrypt(b2);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(receive.expected_nonce(), 3u);
  }
  {  // A replay, a skipped frame and a reordering are all refused.
    ReceiveCipher receive(key);
    ASSERT_TRUE(receive.decrypt(b0).has_value());
    // The receiver now expects nonce 1, so b0 with nonce 0 and b2 with nonce 2 both fail. Neither
    // failure moves the counter, which is why b1 is still accepted afterwards.
    EXPECT_FALSE(receive.decrypt(b0).has_value());
    EXPECT_FALSE(receive.decrypt(b2).has_value());
    EXPECT_EQ(receive.expected_nonce(), 1u);
    EXPECT_TRUE(receive.decrypt(b1).has_value());
  }
  {  // Short bodies, a flipped byte anywhere, a wrong key.
    ReceiveCipher receive(key);
    // 39 bytes is one short of a nonce and a tag, the smallest body there can be.
    EXPECT_FALSE(receive.decrypt(core::Bytes(b0.begin(), b0.begin() + 39)).has_value());
    // The 44 bytes cover all three parts: nonce in 0 to 7, tag in 8 to 39, ciphertext in 40 to 43.
    for (std::size_t i = 0; i < b0.size(); ++i) {
      core::Bytes flipped = b0;
      flipped[i] ^= 0x01;
      EXPECT_FALSE(receive.decrypt(flipped).has_value()) << "byte " << i;
    }
    ReceiveCipher other(key_of(0x0A));
    EXPECT_FALSE(other.decrypt(b0).has_value());
    // Still accepted after 45 refusals on this receiver: a bad frame must not use up the nonce of
    // the good one.
    EXPECT_EQ(receive.decrypt(b0), text_bytes("zero"));
  }
}

TEST(SessionCipherTest, KeysFollowTheHandshakeDerivation) {
  Nonce32 nd;
  nd.fill(0xD1);
  Nonce32 na;
  na.fill(0xA2);
  const std::string token = "shared-secret";
  const core::Bytes tk = text_bytes(token);
  const Key32 base = hmac_sha256(tk, cat({text_bytes("orvane-p2p-session-v1"), b(nd), b(na)}));
  const SessionKeys keys = derive_session_keys(token, nd, na);
  // The token is the HMAC key in both steps; the base key goes into the message, after a label
  // that differs by direction.
  EXPECT_EQ(keys.up, hmac_sha256(tk, cat({text_bytes("orvane-p2p-session-v1up"), b(base)})));
  EXPECT_EQ(keys.down, hmac_sha256(tk, cat({text_bytes("orvane-p2p-session-v1down"), b(base)})));
  EXPECT_NE(keys.up, keys.down);

  EXPECT_EQ(handshake_mac(token, kDialerToAcceptorTag, nd, na),
            hmac_sha256(tk, cat({text_bytes("orvane-p2p-auth-d2a-v1"), b(nd), b(na)})));
  // Swapping the two nonces must change the mac, so both sides have to agree on their order.
  EXPECT_NE(handshake_mac(token, kDialerToAcceptorTag, nd, na),
            handshake_mac(token, kDialerToAcceptorTag, na, nd));

  // Each side decrypts what the other sends, in both directions.
  SessionCipher dialer = SessionCipher::for_role(Role::Dialer, keys);
  SessionCipher acceptor = SessionCipher::for_role(Role::Acceptor, keys);
  EXPECT_EQ(acceptor.receive.decrypt(dialer.send.encrypt(text_bytes("up"))), text_bytes("up"));
  EXPECT_EQ(dialer.receive.decrypt(acceptor.send.encrypt(text_bytes("down"))), text_bytes("down"));
  // Both of the dialer's counters stand at 1 here, so the nonce would fit; the refusal comes from
  // the two directions having different keys.
  EXPECT_FALSE(dialer.receive.decrypt(dialer.send.encrypt(text_bytes("self"))).has_value());
}

TEST(SessionCipherTest, MacComparisonAndNonces) {
  Key32 a = key_of(3);
  Key32 b = a;
  EXPECT_TRUE(macs_equal(a, b));
  // Differences in the last byte and then in the first catch a comparison that leaves out either
  // end.
  b[31] ^= 0x80;
  EXPECT_FALSE(macs_equal(a, b));
  b = a;
  b[0] ^= 0x01;
  EXPECT_FALSE(macs_equal(a, b));
  EXPECT_NE(make_local_nonce(), make_local_nonce());
}

}  // namespace
}  // namespace orvane::network
