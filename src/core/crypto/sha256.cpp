#include "core/crypto/sha256.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest context per thread, reused by every call on it: allocating and binding a context
// costs more than hashing a short input. The owning wrapper frees it when the thread exits.
EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) digest_fatal();
  return ctx.get();
}

}  // namespace

Hash sha256(ByteSpan data) {
  const EVP_MD* md = sha256_algorithm();
  if (md == nullptr) digest_fatal();
  EVP_MD_CTX* ctx = thread_context();
  Hash out;
  unsigned int length = 0;
  // Re-initialising a context with the algorithm it already holds only resets its state; none
  // of these fails short of libcrypto itself being broken.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.bytes.data(), &length) != 1 || length != out.bytes.size()) {
    digest_fatal();
  }
  return out;
}

}  // namespace orvane::core
