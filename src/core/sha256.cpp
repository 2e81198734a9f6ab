#include "core/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace orvane::core {

Hash sha256(ByteSpan data) {
  Hash out;
  unsigned int length = 0;
  // A one-shot digest into a fixed buffer fails only if libcrypto itself is broken.
  if (EVP_Digest(data.data(), data.size(), out.bytes.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.bytes.size()) {
    std::abort();
  }
  return out;
}

}  // namespace orvane::core
