/*
 * Exercises hashing, Ed25519 signing and verification, key pairs, addresses made from keys, and
 * the VRF built on top of them. Published vectors fix the basic results first. Crafted keys and
 * signatures then pin the exact acceptance rule, and verify_signature is compared with the
 * libcrypto check alone. The later tests rest on these: a seed is hashed into a secret, an address
 * is derived from the hashed public key, and a VRF proof is a signature whose hash is the output.
 */
#include "core/crypto/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/records/address.h"
#include "core/codec/hex.h"
#include "core/crypto/sha256.h"
#include "core/crypto/vrf.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

using fixtures::hex_array;
using fixtures::hx;
using fixtures::text_bytes;

TEST(Sha256, StandardDigests) {
  // The empty input has a digest of its own and is not an error.
  EXPECT_EQ(sha256({}).to_string(),
            "0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256(text_bytes("abc")).to_string(),
            "0xba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

struct RfcVector {
  // All four parts are hex text and are decoded in the tests; an empty message string stands for a
  // message of no bytes.
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1: tests 1, 2, 3 and SHA(abc).
const RfcVector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, RfcVectorsDeriveSignAndVerify) {
  for (const auto& v : kRfcVectors) {
    const auto secret = hex_array<32>(v.secret);
    const auto public_key = hex_array<32>(v.public_key);
    const Bytes message = hx(v.message);
    const auto signature = hex_array<64>(v.signature);
    EXPECT_EQ(public_key_from_secret(secret), public_key) << v.secret;
    // Ed25519 signing uses no randomness, so the signature can be compared byte for byte with the
    // published one.
    EXPECT_EQ(sign_message(secret, message), signature) << v.secret;
    EXPECT_TRUE(verify_signature(public_key, message, signature)) << v.secret;
  }
}

TEST(Ed25519, AnyChangeToKeyMessageOrSignatureFails) {
  // This vector has a two-byte message, af82, so index 1 below exists.
  const auto& v = kRfcVectors[2];
  const auto public_key = hex_array<32>(v.public_key);
  const Bytes message = hx(v.message);
  const auto signature = hex_array<64>(v.signature);

  Bytes other_message = message;
  other_message[1] ^= 0x01;
  EXPECT_FALSE(verify_signature(public_key, other_message, signature));
  Bytes longer = message;
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(public_key, longer, signature));
  // Bytes 0 and 31 are the ends of R and bytes 32 and 63 the ends of S, so both halves of the
  // signature are covered.
  for (std::size_t byte : {0u, 31u, 32u, 63u}) {
    auto bad = signature;
    bad[byte] ^= 0x01;
    EXPECT_FALSE(verify_signature(public_key, message, bad)) << byte;
  }
  // The other key is a valid point with a vector of its own, so the refusal comes from the
  // mismatch and not from a malformed key.
  EXPECT_FALSE(verify_signature(hex_array<32>(kRfcVectors[1].public_key), message, signature));
}

// L, little-endian.
constexpr std::array<std::uint8_t, 32> kL = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// R is kept and only the second half, S, is replaced.
Signature with_s(const Signature& sig, const std::array<std::uint8_t, 32>& s) {
  Signature out = sig;
  std::copy(s.begin(), s.end(), out.begin() + 32);
  return out;
}

TEST(Ed25519, ScalarMustBeFullyReduced) {
  const auto& v = kRfcVectors[0];
  const auto public_key = hex_array<32>(v.public_key);
  const auto signature = hex_array<64>(v.signature);
  // S + L is the same scalar modulo L, so only the range check can refuse it.
  std::array<std::uint8_t, 32> s_plus_l{};
  // The two numbers are added byte by byte from the low end. A column is at most 255 + 255 + 1 =
  // 511, so the carry is 0 or 1.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned t = signature[32 + i] + kL[i] + carry;
    s_plus_l[i] = static_cast<std::uint8_t>(t);
    carry = t >> 8;
  }
  // S is below L, and L is little more than 2^252, so the sum fits in 32 bytes. A carry left over
  // would mean that s_plus_l is not the true sum and the check below proves nothing.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_signature(public_key, {}, with_s(signature, s_plus_l)));

  // Under the identity key with R = identity, [S]B must be the identity: true for S = 0 and, were
  // the range unchecked, for S = L as well.
  const auto identity =
      hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  // Byte 0 set to 1 makes R the identity encoding, while the other half stays zero as S.
  Signature zero_s{};
  zero_s[0] = 1;
  EXPECT_TRUE(verify_signature(identity, text_bytes("m"), zero_s));
  EXPECT_FALSE(verify_signature(identity, text_bytes("m"), with_s(zero_s, kL)));
  // This sets bit 255 of S alone. A check that masked the top bit away would see S = 0 and accept.
  auto top_bit = std::array<std::uint8_t, 32>{};
  top_bit[31] = 0x80;
  EXPECT_FALSE(verify_signature(identity, text_bytes("m"), with_s(zero_s, top_bit)));
}

// The permissive, cofactorless rule on small-order and non-canonical keys. R is the identity
// encoding and S = 0, so the check is whether [k]A is the identity, k = SHA-512(R || A || M) mod L.
// Which messages give which k modulo the point's order was computed separately from the curve
// constants (the expectation is not taken from this code).
struct CraftedCase {
  const char* what;
  // The 32 bytes are the y coordinate in little-endian order, with the sign of x in the top bit of
  // the last byte.
  const char* key;
  // The message is this single byte. It enters the hash that gives k, so changing it moves k to
  // another remainder.
  std::uint8_t message;
  bool valid;
};

// With p = 2^255 - 19, the bytes ed ff .. 7f are p itself, so ec is p - 1, which is -1, ee is p +
// 1 and ef is p + 2. The last three are non-canonical ways to write 0, 1 and 2.
constexpr CraftedCase kCraftedCases[] = {
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000", 0, true},
    {"identity, y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0,
     true},
    {"identity, sign bit on x = 0",
     "0100000000000000000000000000000000000000000000000000000000000080", 0, true},
    // (0, -1) has order 2: valid exactly when k is even.
    {"order 2, k odd", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0,
     false},
    {"order 2, k even", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1,
     true},
    {"order 2 with sign bit, k odd",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0, false},
    {"order 2 with sign bit, k even",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 7, true},
    // y = 0 has order 4: valid exactly when k = 0 mod 4.
    {"order 4, k = 1 mod 4", "0000000000000000000000000000000000000000000000000000000000000000", 1,
     false},
    {"order 4, k = 0 mod 4", "0000000000000000000000000000000000000000000000000000000000000000", 4,
     true},
    {"order 4 as y = p, k = 3 mod 4",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0, false},
    {"order 4 as y = p, k = 2 mod 4",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 2, false},
    {"order 4 as y = p, k = 0 mod 4",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 4, true},
    // k comes from the key bytes as received: for message 6 it is 0 mod 4 over the bytes of
    // y = p but 3 mod 4 over the canonical y = 0; for message 1 it is odd over the order-2 key
    // with the sign bit but even over its canonical form.
    {"order 4 as y = p, hashed as received",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 6, true},
    {"order 4 canonical, same message",
     "0000000000000000000000000000000000000000000000000000000000000000", 6, false},
    {"order 2 with sign bit, hashed as received",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1, false},
    {"order 2 canonical, same message",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1, true},
    // No x satisfies the curve equation for y = 2, in either encoding.
    {"not a point, y = 2", "0200000000000000000000000000000000000000000000000000000000000000", 0,
     false},
    {"not a point, y = p + 2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     0, false},
};

TEST(Ed25519, CraftedSmallOrderAndNonCanonicalKeys) {
  Signature identity_r_zero_s{};
  identity_r_zero_s[0] = 1;
  for (const auto& c : kCraftedCases) {
    const Bytes message = {c.message};
    EXPECT_EQ(verify_signature(hex_array<32>(c.key), message, identity_r_zero_s), c.valid)
        << c.what;
  }
}

// verify_signature answers yes from a faster check that refuses more than the rule does, and asks
// libcrypto again on every no: its verdicts must be libcrypto's alone on keys and signatures that
// only the rule accepts (small order, non-canonical), on honest signatures of every message length
// around where the faster check stops, and on each of their one-bit spoilings.
TEST(Ed25519, EveryVerdictIsThatOfLibcryptoAlone) {
  // Only the first is the canonical encoding. The other two name the same point, which tests that
  // both checks treat such an R alike.
  const char* identity_encodings[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000080",
  };
  // Counts the acceptances, because two checks that refused everything would agree as well and the
  // comparison would prove little.
  int accepted_only_by_the_rule = 0;
  for (const auto& c : kCraftedCases) {
    for (const char* r : identity_encodings) {
      Signature sig{};
      const auto r_bytes = hex_array<32>(r);
      std::copy(r_bytes.begin(), r_bytes.end(), sig.begin());
      // Sixteen messages spread k over different remainders, so keys of order 2 and 4 give both
      // verdicts.
      for (std::uint8_t m = 0; m < 16; ++m) {
        const Bytes message = {m};
        const PublicKey key = hex_array<32>(c.key);
        const bool verdict = verify_signature_by_libcrypto(key, message, sig);
        EXPECT_EQ(verify_signature(key, message, sig), verdict)
            << c.what << " R " << r << " m " << int{m};
        if (verdict) ++accepted_only_by_the_rule;
      }
    }
  }
  // The crafted keys are small-order or non-canonical: whatever verified here, the faster check
  // refused and the rule accepted.
  EXPECT_GT(accepted_only_by_the_rule, 20);

  const Keypair pair = keypair_from_seed(text_bytes("differential"));
  for (std::size_t length :
       {0u, 1u, 32u, 300u, 16u * 1024 - 1, 16u * 1024, 16u * 1024 + 1, 70'000u}) {
    // The content depends on the length too, so a shorter message is not simply the start of a
    // longer one.
    Bytes message(length);
    for (std::size_t i = 0; i < length; ++i)
      message[i] = static_cast<std::uint8_t>(i * 131 + length);
    const Signature sig = sign_message(pair.secret, message);
    // Both checks must accept the honest signature before any spoiling; otherwise the comparisons
    // below could be two refusals for an unrelated reason.
    ASSERT_TRUE(verify_signature(pair.public_key, message, sig)) << length;
    ASSERT_TRUE(verify_signature_by_libcrypto(pair.public_key, message, sig)) << length;
    // Every bit is tried at one length only, to bound the work. Elsewhere the steps 37 and 29 give
    // 14 signature bits and 9 key bits, and since both are odd, the position within a byte changes
    // each time.
    const bool every_bit = length == 300;
    for (std::size_t bit = 0; bit < 512; bit += every_bit ? 1 : 37) {
      Signature spoiled = sig;
      // Bit 300, for example, is bit 4 of byte 37, in the S half.
      spoiled[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_EQ(verify_signature(pair.public_key, message, spoiled),
                verify_signature_by_libcrypto(pair.public_key, message, spoiled))
          << length << " signature bit " << bit;
    }
    for (std::size_t bit = 0; bit < 256; bit += every_bit ? 1 : 29) {
      // A flipped key bit may give another point or no point at all. No verdict is fixed here,
      // only that the two checks agree.
      PublicKey spoiled = pair.public_key;
      spoiled[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_EQ(verify_signature(spoiled, message, sig),
                verify_signature_by_libcrypto(spoiled, message, sig))
          << length << " key bit " << bit;
    }
    // An empty message has no last byte, and length - 1 would wrap around.
    if (length > 0) {
      Bytes spoiled = message;
      spoiled[length - 1] ^= 0x80;
      EXPECT_FALSE(verify_signature(pair.public_key, spoiled, sig)) << length;
    }
  }
}

TEST(Ed25519, RIsComparedAsBytesSoOnlyItsCanonicalEncodingMatches) {
  // Under the identity key with S = 0, [S]B - [k]A is the identity, whose encoding is 01 00 .. 00.
  const auto identity =
      hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  const char* other_encodings_of_identity[] = {
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // sign bit on x = 0
  };
  // The canonical R with the same key and S = 0 is accepted in ScalarMustBeFullyReduced, so the
  // encoding of R is the one thing that differs here.
  for (const char* r : other_encodings_of_identity) {
    Signature sig{};
    const auto r_bytes = hex_array<32>(r);
    std::copy(r_bytes.begin(), r_bytes.end(), sig.begin());
    EXPECT_FALSE(verify_signature(identity, text_bytes("m"), sig)) << r;
  }
}

TEST(Ed25519, SignaturesAreDeterministicAndVerifyAcrossThreads) {
  const Keypair pair = keypair_from_seed(text_bytes("seed"));
  const Bytes message = text_bytes("block header bytes");
  const Signature first = sign_message(pair.secret, message);
  // A second signature over the same bytes must be identical, which the threads below rely on when
  // they compare with first.
  EXPECT_EQ(sign_message(pair.secret, message), first);

  std::vector<std::thread> threads;
  // Each thread writes only its own element. The elements of a std::array of bool are separate
  // objects, so this needs no lock; a std::vector<bool> packs its bits and would not allow it.
  std::array<bool, 4> ok{};
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // The index is captured by value because the loop changes t while the threads run. Results are
    // collected and checked later on the main thread.
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 50; ++i) {
        all = all && sign_message(pair.secret, message) == first &&
              verify_signature(pair.public_key, message, first);
      }
      ok[t] = all;
    });
  }
  // Joining comes before ok is read, and before the locals captured by reference go out of scope.
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

TEST(Ed25519, Verify32IsVerifyOverTheDigestBytes) {
  const Keypair pair = keypair_from_seed(text_bytes("tx"));
  const Hash digest = sha256(text_bytes("signing bytes"));
  // The digest is signed as an ordinary 32-byte message, so the two verify functions can be used
  // on the same signature.
  const Signature sig = sign_message(pair.secret, digest.bytes);
  EXPECT_TRUE(verify_signature_32(pair.public_key, digest, sig));
  Hash other = digest;
  other.bytes[31] ^= 1;
  EXPECT_FALSE(verify_signature_32(pair.public_key, other, sig));
}

TEST(Keypair, FromSeedHashesTheSeed) {
  const Keypair empty = keypair_from_seed({});
  // A seed of any length is hashed down to the 32-byte secret, so even an empty seed gives a
  // usable pair. The same seed gives the same keys each time.
  EXPECT_EQ(empty.secret, sha256({}).bytes);
  EXPECT_EQ(empty.public_key, public_key_from_secret(empty.secret));
  EXPECT_EQ(keypair_from_seed(text_bytes("abc")), keypair_from_seed(text_bytes("abc")));
  EXPECT_NE(keypair_from_seed(text_bytes("abc")).secret,
            keypair_from_seed(text_bytes("abd")).secret);

  const Keypair abc = keypair_from_seed(text_bytes("abc"));
  EXPECT_EQ(to_hex(abc.secret), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // The block is the secret followed by the public key, with the key starting at byte 32.
  const auto block = abc.to_block();
  EXPECT_TRUE(std::equal(abc.secret.begin(), abc.secret.end(), block.begin()));
  EXPECT_TRUE(std::equal(abc.public_key.begin(), abc.public_key.end(), block.begin() + 32));
}

TEST(Keypair, GeneratedKeysAreFreshAndConsistent) {
  // A repeated secret would collapse in the set, so 16 entries mean 16 different keys.
  std::set<SecretKey> seen;
  for (int i = 0; i < 16; ++i) {
    const Keypair pair = generate_keypair();
    EXPECT_EQ(pair.public_key, public_key_from_secret(pair.secret));
    seen.insert(pair.secret);
  }
  EXPECT_EQ(seen.size(), 16u);
  SecretKey from_other_thread{};
  // The thread is joined within the statement, so the secret is written before it is read.
  // Generator state that started out alike on every thread would show up as a repeat here.
  std::thread([&] { from_other_thread = generate_keypair().secret; }).join();
  EXPECT_FALSE(seen.contains(from_other_thread));
}

TEST(Keypair, AddressOfAPublicKey) {
  const auto public_key = hex_array<32>(kRfcVectors[0].public_key);
  const Address address = address_from_public_key(public_key);
  // The payload is the SHA-256 of the public key, not the key itself, so the key cannot be read
  // back from an address.
  EXPECT_EQ(address, Address::account_from_payload(sha256(public_key).bytes));
  EXPECT_EQ(address.type(), 0);
  EXPECT_EQ(address.version(), 1);
}

TEST(Vrf, ProofIsTheSignatureOfKeyAndInput) {
  const auto secret = hex_array<32>(kRfcVectors[1].secret);
  const auto public_key = hex_array<32>(kRfcVectors[1].public_key);
  const Bytes input = text_bytes("election seed");
  const VrfOutput vrf = vrf_prove(secret, input);

  // The signed message is the public key followed by the input, which ties a proof to its key. The
  // order matters, since the bytes are simply joined.
  Bytes message(public_key.begin(), public_key.end());
  message.insert(message.end(), input.begin(), input.end());
  const Signature expected = sign_message(secret, message);
  EXPECT_EQ(vrf.public_key, public_key);
  EXPECT_EQ(vrf.proof, Bytes(expected.begin(), expected.end()));
  // The output is the hash of the proof, so whoever has the proof can recompute it without the
  // secret.
  EXPECT_EQ(vrf.output, sha256(vrf.proof));
  EXPECT_TRUE(vrf_verify(vrf, input));

  // The same key and input must give the same output each time; a prover could otherwise try again
  // until an output suits it.
  EXPECT_EQ(vrf_prove(secret, input), vrf);
  const VrfOutput other_key = vrf_prove(hex_array<32>(kRfcVectors[2].secret), input);
  EXPECT_NE(other_key.proof, vrf.proof);
  EXPECT_NE(other_key.output, vrf.output);
}

TEST(Vrf, VerifyRefusesEveryAlteredPart) {
  const Keypair pair = keypair_from_seed(text_bytes("proposer payload"));
  const Bytes input = text_bytes("height 12");
  const VrfOutput good = vrf_prove(pair.secret, input);
  ASSERT_TRUE(vrf_verify(good, input));

  EXPECT_FALSE(vrf_verify(good, text_bytes("height 13")));

  // The proof is a byte string of free length, so 63 and 65 bytes can both occur and must be
  // refused rather than cut or padded to 64.
  VrfOutput short_proof = good;
  short_proof.proof.pop_back();
  EXPECT_FALSE(vrf_verify(short_proof, input));
  VrfOutput long_proof = good;
  long_proof.proof.push_back(0);
  EXPECT_FALSE(vrf_verify(long_proof, input));

  // The signature is still valid in these cases, so only the comparison of the output with the
  // hash of the proof can refuse them.
  for (std::size_t byte : {0u, 17u, 31u}) {
    VrfOutput bad_output = good;
    bad_output.output.bytes[byte] ^= 0x80;
    EXPECT_FALSE(vrf_verify(bad_output, input)) << byte;
  }

  VrfOutput other_key = good;
  // The new key is a valid one, but it neither made the signature nor matches the key bytes that
  // were signed.
  other_key.public_key = keypair_from_seed(text_bytes("someone else")).public_key;
  EXPECT_FALSE(vrf_verify(other_key, input));

  VrfOutput not_a_point = good;
  // No curve point has y = 2, as in the crafted cases above. The answer has to be a plain false
  // when the key cannot be decoded.
  not_a_point.public_key =
      hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(vrf_verify(not_a_point, input));
}

}  // namespace
}  // namespace orvane::core
