#include "core/crypto/sha256.h"

#include <cstdio>
#include <cstdlib>

// The one-shot calls below are marked deprecated in OpenSSL 3 in favour of the provider
// interface, but remain part of it and run the same compression code. The provider interface
// costs more per call (dispatch, context binding) than hashing a 32-byte input does, and most
// hashes here are of short inputs (ids, keys, tree nodes).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace orvane::core {
namespace {

[[noreturn]] void digest_fatal() {
  std::fprintf(stderr, "fatal: libcrypto SHA-256 failed\n");
  std::abort();
}

}  // namespace

Hash sha256(ByteSpan data) {
  // The state lives on this stack frame: nothing is kept between calls or per thread. Final
  // wipes the buffered input block, so a secret seed hashed here leaves only its digest behind.
  // These calls fail only if libcrypto itself is broken.
  SHA256_CTX ctx;
  Hash out;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 ||
      SHA256_Final(out.bytes.data(), &ctx) != 1) {
    digest_fatal();
  }
  return out;
}

}  // namespace orvane::core
