#include "core/crypto/streamed_signer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// The bare SHA-512 context calls are marked deprecated in OpenSSL 3 in favour of the provider
// interface, but remain part of it: the message comes in pieces, so the hash is kept open.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

namespace orvane::core {

namespace {

[[noreturn]] void signer_fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// A 64-byte little-endian number (a SHA-512 digest, or a shorter number padded with zeros)
// reduced modulo the group order; the input is wiped.
std::array<std::uint8_t, 32> reduced(std::array<std::uint8_t, 64>& wide) {
  std::array<std::uint8_t, 32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

}  // namespace

struct StreamedSigner::Hashing {
  SHA512_CTX ctx;

  void start() {
    if (SHA512_Init(&ctx) != 1) signer_fatal("libcrypto SHA-512");
  }
  void add(const std::uint8_t* data, std::size_t size) {
    if (SHA512_Update(&ctx, data, size) != 1) signer_fatal("libcrypto SHA-512");
  }
  std::array<std::uint8_t, 64> end() {
    std::array<std::uint8_t, 64> out;
    if (SHA512_Final(out.data(), &ctx) != 1) signer_fatal("libcrypto SHA-512");
    return out;
  }
};

StreamedSigner::StreamedSigner(const SecretKey& secret) : hashing_(std::make_unique<Hashing>()) {
  // The scalar and point arithmetic is libsodium's; it must have chosen its implementations first.
  if (sodium_init() < 0) signer_fatal("libsodium initialisation");
  std::array<std::uint8_t, 64> expanded;
  if (SHA512(secret.data(), secret.size(), expanded.data()) == nullptr)
    signer_fatal("libcrypto SHA-512");
  std::copy(expanded.begin() + 32, expanded.end(), prefix_.begin());
  std::array<std::uint8_t, 64> scalar{};
  std::copy_n(expanded.begin(), 32, scalar.begin());
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  sodium_memzero(expanded.data(), expanded.size());
  scalar_ = reduced(scalar);
  public_key_ = public_key_from_secret(secret);
  hashing_->start();
  hashing_->add(prefix_.data(), prefix_.size());
}

StreamedSigner::~StreamedSigner() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(prefix_.data(), prefix_.size());
  sodium_memzero(nonce_.data(), nonce_.size());
  sodium_memzero(hashing_.get(), sizeof(Hashing));
}

void StreamedSigner::first(ByteSpan piece) {
  if (stage_ != Stage::First) signer_fatal("signing: a first-pass piece after the first pass");
  hashing_->add(piece.data(), piece.size());
  first_bytes_ += piece.size();
}

void StreamedSigner::begin_second() {
  std::array<std::uint8_t, 64> digest = hashing_->end();
  nonce_ = reduced(digest);
  if (std::all_of(nonce_.begin(), nonce_.end(), [](std::uint8_t b) { return b == 0; })) {
    // rB is then the neutral point, which libsodium refuses to compute; its encoding is y = 1.
    commitment_ = {};
    commitment_[0] = 1;
  } else if (crypto_scalarmult_ed25519_base_noclamp(commitment_.data(), nonce_.data()) != 0) {
    signer_fatal("libsodium base point multiplication");
  }
  hashing_->start();
  hashing_->add(commitment_.data(), commitment_.size());
  hashing_->add(public_key_.data(), public_key_.size());
  stage_ = Stage::Second;
}

void StreamedSigner::second(ByteSpan piece) {
  if (stage_ == Stage::First) begin_second();
  if (stage_ != Stage::Second) signer_fatal("signing: a second-pass piece after the signature");
  hashing_->add(piece.data(), piece.size());
  second_bytes_ += piece.size();
}

std::optional<Signature> StreamedSigner::finish() {
  if (stage_ == Stage::First) begin_second();
  if (stage_ != Stage::Second) signer_fatal("signing: a second signature from one signer");
  stage_ = Stage::Done;
  std::array<std::uint8_t, 64> digest = hashing_->end();
  const std::array<std::uint8_t, 32> challenge = reduced(digest);
  if (first_bytes_ != second_bytes_) return std::nullopt;
  // S = r + k * a (mod L).
  std::array<std::uint8_t, 32> product;
  crypto_core_ed25519_scalar_mul(product.data(), challenge.data(), scalar_.data());
  Signature out;
  std::copy(commitment_.begin(), commitment_.end(), out.begin());
  crypto_core_ed25519_scalar_add(out.data() + 32, product.data(), nonce_.data());
  sodium_memzero(product.data(), product.size());
  return out;
}

}  // namespace orvane::core
