// SHA-256 runs on libcrypto's low-level calls and Ed25519 verification keeps per-thread key
// objects and contexts between calls. These tests check that the digests equal libcrypto's
// one-shot digest, and that every verification gives the result of checking against a freshly
// built key, across many more keys than any table holds and on threads that come and go.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>
#include <vector>

#include "core/crypto/keys.h"
#include "core/crypto/sha256.h"
#include "fixtures/bytes.h"
#include "fixtures/crypto_reference.h"

namespace orvane::core {
namespace {

using fixtures::fresh_key_verify;
using fixtures::one_shot_sha256;
using fixtures::text_bytes;

TEST(Sha256Reuse, LongStandardDigests) {
  EXPECT_EQ(
      sha256(text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")).to_string(),
      "0x248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const Bytes million(1'000'000, 'a');
  EXPECT_EQ(sha256(million).to_string(),
            "0xcdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Straight after a long input, a short one hashes as if it were the first.
  EXPECT_EQ(sha256(text_bytes("abc")).to_string(),
            "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Random lengths around every block boundary, on this thread and on threads that exit.
TEST(Sha256Reuse, EqualsOneShotDigestOnRandomInputs) {
  auto run = [](std::uint32_t seed) {
    std::mt19937 rng(seed);
    int mismatches = 0;
    for (int i = 0; i < 400; ++i) {
      const std::size_t length = i % 50 == 0 ? 70'000 : rng() % 300;
      Bytes data(length);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      if (sha256(data) != one_shot_sha256(data)) ++mismatches;
    }
    return mismatches;
  };
  EXPECT_EQ(run(1), 0);
  std::array<int, 4> mismatches{};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] { mismatches[t] = run(static_cast<std::uint32_t>(100 + t)); });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

struct SignedCase {
  Keypair pair;
  Bytes message;
  Signature signature;
};

std::vector<SignedCase> signed_cases(std::size_t count) {
  std::vector<SignedCase> cases;
  cases.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    SignedCase c;
    c.pair = keypair_from_seed(text_bytes("reuse-" + std::to_string(i)));
    c.message = text_bytes("message " + std::to_string(i * 7919));
    c.signature = sign_message(c.pair.secret, c.message);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Each case's key is checked with its own signature, a neighbour's signature and a changed
// message, in an order that revisits keys after many others: every answer is the fresh-key one.
int verify_mismatches(const std::vector<SignedCase>& cases, std::size_t stride) {
  int mismatches = 0;
  const std::size_t n = cases.size();
  for (std::size_t step = 0; step < 2 * n; ++step) {
    const SignedCase& c = cases[(step * stride) % n];
    const SignedCase& other = cases[(step * stride + 1) % n];
    Bytes changed = c.message;
    changed.back() ^= 1;
    const std::array<bool, 3> got = {
        verify_signature(c.pair.public_key, c.message, c.signature),
        verify_signature(c.pair.public_key, other.message, other.signature),
        verify_signature(c.pair.public_key, changed, c.signature)};
    const std::array<bool, 3> want = {true, false, false};
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (got[k] != want[k] || got[k] != fresh_key_verify(c.pair.public_key,
                                                          k == 1   ? ByteSpan(other.message)
                                                          : k == 2 ? ByteSpan(changed)
                                                                   : ByteSpan(c.message),
                                                          k == 1 ? other.signature : c.signature)) {
        ++mismatches;
      }
    }
  }
  return mismatches;
}

TEST(Ed25519Reuse, ManyKeysGiveTheFreshKeyResult) {
  const std::vector<SignedCase> cases = signed_cases(400);
  EXPECT_EQ(verify_mismatches(cases, 1), 0);
  EXPECT_EQ(verify_mismatches(cases, 257), 0);

  std::array<int, 4> mismatches{};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] { mismatches[t] = verify_mismatches(cases, 3 + 2 * t); });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace orvane::core
