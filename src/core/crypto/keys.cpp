#include "core/crypto/keys.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "core/crypto/sha256.h"

namespace orvane::core {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// libcrypto failing on a well-formed 32-byte key or an allocation is not a state the node can
// continue from: signing has no failure result.
[[noreturn]] void crypto_fatal(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

// A private key object built afresh for one operation. libcrypto expands the secret (SHA-512,
// clamped scalar, prefix) inside the object and during signing, wipes its expansion buffers
// before returning, and clears the stored secret when the object is freed, which happens before
// each operation here returns: nothing derived from a secret outlives the call.
PkeyPtr private_key(const SecretKey& secret) {
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  if (!key) crypto_fatal("Ed25519 private key");
  return key;
}

}  // namespace

std::array<std::uint8_t, 64> Keypair::to_block() const {
  std::array<std::uint8_t, 64> out;
  std::copy(secret.begin(), secret.end(), out.begin());
  std::copy(public_key.begin(), public_key.end(), out.begin() + 32);
  return out;
}

PublicKey public_key_from_secret(const SecretKey& secret) {
  PkeyPtr key = private_key(secret);
  PublicKey out;
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    crypto_fatal("Ed25519 public key");
  }
  return out;
}

Keypair generate_keypair() {
  // libcrypto's private generator is per thread, seeded from the operating system and reseeded
  // from it periodically; it fails only when that source cannot be read.
  Keypair pair;
  if (RAND_priv_bytes(pair.secret.data(), static_cast<int>(pair.secret.size())) != 1) {
    std::fprintf(stderr, "fatal: the operating system's random source cannot be read\n");
    std::abort();
  }
  pair.public_key = public_key_from_secret(pair.secret);
  return pair;
}

Keypair keypair_from_seed(ByteSpan seed) {
  Keypair pair;
  pair.secret = sha256(seed).bytes;
  pair.public_key = public_key_from_secret(pair.secret);
  return pair;
}

Address address_from_public_key(const PublicKey& public_key) {
  return Address::account_from_payload(sha256(public_key).bytes);
}

Signature sign_message(const SecretKey& secret, ByteSpan message) {
  PkeyPtr key = private_key(secret);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_fatal("digest context");
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    crypto_fatal("Ed25519 sign init");
  }
  Signature out;
  std::size_t length = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    crypto_fatal("Ed25519 sign");
  }
  return out;
}

namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S is accepted only fully reduced. Checked here rather than left to libcrypto so the rule does
// not depend on the library version.
bool scalar_below_group_order(const Signature& signature) {
  for (std::size_t i = 32; i-- > 0;) {
    const std::uint8_t s = signature[32 + i];
    if (s != kGroupOrder[i]) return s < kGroupOrder[i];
  }
  return false;  // S == L
}

}  // namespace

namespace {

// Public key objects built once per key and thread. Building one (provider lookup, allocation,
// copy) is a measurable part of each check, and a block's senders repeat. The table is per thread,
// so checks on different threads never wait on each other, and direct-mapped with a fixed number
// of slots, so its memory is bounded whatever keys arrive: a key that collides only replaces the
// slot's object and costs what a check without the table costs. A slot is used only when all 32
// key bytes match, so a check's result is exactly that of building the key afresh.
class VerifyKeyTable {
 public:
  // Null when libcrypto refuses the key bytes; a refusal is not remembered.
  EVP_PKEY* find_or_build(const PublicKey& public_key) {
    Slot& slot = slots_[slot_index(public_key)];
    if (slot.key && slot.public_key == public_key) return slot.key.get();
    PkeyPtr built(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                              public_key.size()));
    if (!built) return nullptr;
    slot.public_key = public_key;
    slot.key = std::move(built);
    return slot.key.get();
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    PublicKey public_key{};
    PkeyPtr key;
  };

  static std::size_t slot_index(const PublicKey& public_key) {
    return static_cast<std::size_t>(public_key[0] ^ public_key[7] ^ public_key[19] ^
                                    public_key[31]) %
           kSlots;
  }

  std::array<Slot, kSlots> slots_{};
};

// Per-thread state of verification; the owning thread_local frees every object at thread exit.
struct VerifyThreadState {
  VerifyKeyTable keys;
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

VerifyThreadState& verify_state() {
  thread_local VerifyThreadState state;
  if (!state.ctx) crypto_fatal("digest context");
  return state;
}

// The rule itself: libcrypto's verification, the cofactorless equation over the key bytes as
// received. It decodes y modulo p, accepts a sign bit on x = 0, does not refuse small-order A or
// R, and compares the encoding of [S]B - [k]A with R byte for byte. The key and signature tests of
// this module pin each of those properties.
bool libcrypto_verifies(const PublicKey& public_key, ByteSpan message, const Signature& signature) {
  VerifyThreadState& state = verify_state();
  EVP_PKEY* key = state.keys.find_or_build(public_key);
  if (key == nullptr) return false;
  // The context is reset before each use so nothing of the previous check carries over.
  EVP_MD_CTX* ctx = state.ctx.get();
  EVP_MD_CTX_reset(ctx);
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// libsodium checks the same equation about twice as fast, but refuses more: a non-canonical or
// small-order A, a small-order R. What it accepts is a canonical A of large order, which both
// libraries decode to the same point, and an R equal byte for byte to the canonical encoding of
// [S]B - [k]A under the same k = SHA-512(R || A || M): libcrypto accepts exactly that too. So its
// yes is libcrypto's yes, and only its no is asked again of libcrypto, which keeps the rule above
// whole. Its SHA-512 is slower than libcrypto's over long messages, where the hash outweighs what
// the faster curve saves: those go to libcrypto directly.
constexpr std::size_t kFastVerifyMaxMessage = std::size_t{16} * 1024;

bool sodium_accepts(const PublicKey& public_key, ByteSpan message, const Signature& signature) {
  static const bool ready = sodium_init() >= 0;
  if (!ready || message.size() > kFastVerifyMaxMessage) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace

bool verify_signature(const PublicKey& public_key, ByteSpan message, const Signature& signature) {
  if (!scalar_below_group_order(signature)) return false;
  if (sodium_accepts(public_key, message, signature)) return true;
  return libcrypto_verifies(public_key, message, signature);
}

bool verify_signature_by_libcrypto(const PublicKey& public_key, ByteSpan message,
                                   const Signature& signature) {
  return scalar_below_group_order(signature) && libcrypto_verifies(public_key, message, signature);
}

bool verify_signature_32(const PublicKey& public_key, const Hash& digest,
                         const Signature& signature) {
  return verify_signature(public_key, digest.bytes, signature);
}

}  // namespace orvane::core
