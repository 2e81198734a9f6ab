// The sender proofs already found to hold, so that a transaction checked when the mempool
// admitted it is not checked again when its block is applied. Only successes are kept, under the
// transaction's hash (which covers all it reads: the signed bytes, the sender and the proof) and
// the 96-byte proof, so a hit gives exactly what the check would: a proof that failed, or any
// other bytes, are checked afresh every time. The block's commit holds that hash already.
//
// Bounded: each shard forgets its oldest entry when it is full. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"

namespace orvane::storage {

// Size of a sender proof: the signer's Ed25519 public key, then its signature of the
// transaction's signing hash.
inline constexpr std::size_t kSenderProofSize = 32 + 64;
inline constexpr std::size_t kSenderProofCacheCapacity = 1 << 16;

class SenderProofCache {
 public:
  using Key = std::array<std::uint8_t, 32 + kSenderProofSize>;

  explicit SenderProofCache(std::size_t capacity = kSenderProofCacheCapacity);
  ~SenderProofCache();
  SenderProofCache(const SenderProofCache&) = delete;
  SenderProofCache& operator=(const SenderProofCache&) = delete;

  static Key key_of(const core::Hash& tx_hash, core::ByteSpan proof);

  bool contains(const Key& key) const;
  void insert(const Key& key);
  void clear();

  std::size_t size() const;
  // Look-ups that found their key, and those that did not, since the cache was made or cleared.
  std::uint64_t hits() const;
  std::uint64_t misses() const;

 private:
  struct Shard;
  Shard& shard_of(const Key& key) const;

  std::unique_ptr<Shard[]> shards_;
};

// The one cache the node's checks share: mempool admission, RPC submission and block application.
SenderProofCache& sender_proof_cache();

}  // namespace orvane::storage
