/*
 * Remembers keys in a fixed set of shards, each with its own lock, hash set and ring of insertion
 * order. A key's first byte picks its shard, so look-ups and insertions of keys in different
 * shards do not wait for each other. The set answers look-ups, while the ring tells an insertion
 * into a full shard which key to drop.
 */
#include "storage/sender_proof_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvane::storage {

namespace {

constexpr std::size_t kShards = 16;

struct KeyHash {
  std::size_t operator()(const SenderProofCache::Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

}  // namespace

struct SenderProofCache::Shard {
  mutable std::mutex lock;
  std::unordered_set<Key, KeyHash> keys;
  std::vector<Key> order;  // a ring: the oldest key sits at `next` once the ring is full
  std::size_t next = 0;
  std::size_t capacity = 1;
  mutable std::atomic<std::uint64_t> hits{0};
  mutable std::atomic<std::uint64_t> misses{0};
};

SenderProofCache::SenderProofCache(std::size_t capacity) : shards_(new Shard[kShards]) {
  // The default 65536 gives 4096 keys a shard; a capacity below 16 still gives one each, so 16 in
  // all.
  const std::size_t per_shard = std::max<std::size_t>(1, capacity / kShards);
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_[i].capacity = per_shard;
    shards_[i].keys.reserve(per_shard);
  }
}

// Defined here because the array's deletion needs Shard complete, and the header only declares it.
SenderProofCache::~SenderProofCache() = default;

SenderProofCache::Key SenderProofCache::key_of(const core::Hash& tx_hash, core::ByteSpan proof) {
  Key key{};
  std::memcpy(key.data(), tx_hash.bytes.data(), 32);
  std::memcpy(key.data() + 32, proof.data(), std::min(proof.size(), kSenderProofSize));
  return key;
}

SenderProofCache::Shard& SenderProofCache::shard_of(const Key& key) const {
  // The transaction's hash is uniform, so its first byte spreads the keys evenly.
  return shards_[key[0] % kShards];
}

bool SenderProofCache::contains(const Key& key) const {
  Shard& shard = shard_of(key);
  bool found = false;
  {
    std::lock_guard guard(shard.lock);
    found = shard.keys.contains(key);
  }
  (found ? shard.hits : shard.misses).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void SenderProofCache::insert(const Key& key) {
  Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  // A second ring slot for the same key would break the one-to-one match between ring and set. A
  // repeat does not renew the key's age either.
  if (shard.keys.contains(key)) return;
  if (shard.order.size() < shard.capacity) {
    shard.order.push_back(key);
  } else {
    // The slot is read before it is overwritten, as it names the key to erase. With capacity 3 and
    // A, B, C held, D replaces A and `next` becomes 1, where B is now oldest.
    shard.keys.erase(shard.order[shard.next]);
    shard.order[shard.next] = key;
    shard.next = (shard.next + 1) % shard.capacity;
  }
  shard.keys.insert(key);
}

void SenderProofCache::clear() {
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard guard(shard.lock);
    shard.keys.clear();
    shard.order.clear();
    shard.next = 0;
    shard.hits = 0;
    shard.misses = 0;
  }
}

// Shards are locked in turn, so under concurrent insertions the sum may match no single moment.
std::size_t SenderProofCache::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard guard(shards_[i].lock);
    total += shards_[i].keys.size();
  }
  return total;
}

std::uint64_t SenderProofCache::hits() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i)
    total += shards_[i].hits.load(std::memory_order_relaxed);
  return total;
}

std::uint64_t SenderProofCache::misses() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i)
    total += shards_[i].misses.load(std::memory_order_relaxed);
  return total;
}

SenderProofCache& sender_proof_cache() {
  static SenderProofCache cache;
  return cache;
}

}  // namespace orvane::storage
