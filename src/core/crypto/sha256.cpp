#include "core/crypto/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace orvane::core {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a short input. The
// algorithm object is immutable and may be shared by all threads.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

[[noreturn]] void digest_fatal() {
  std::fprintf(stderr, "fatal: libcrypto SHA-256 failed\n");
  std::abort();
}

}  // namespace

Hash sha256(ByteSpan data) {
  const EVP_MD* md = sha256_algorithm();
  if (md == nullptr) digest_fatal();
  Hash out;
  unsigned int length = 0;
  // A one-shot digest into a fixed buffer fails only if libcrypto itself is broken.
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &length, md, nullptr) != 1 ||
      length != out.bytes.size()) {
    digest_fatal();
  }
  return out;
}

}  // namespace orvane::core
