// Where the HTTP sync task and the snapshot puller leave what they pulled for the main loop:
// queues bounded in items and in bytes. A batch that would pass either bound is refused whole,
// so a producer never grows a queue past what the main loop agreed to hold.
#pragma once

#include <cstddef>
#include <cstdint>  // SIZE_MAX
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/block.h"

namespace orvane::network {

// A lock-guarded list with a bound on its items and on the bytes they weigh.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t max_items, std::uint64_t max_bytes)
      : max_items_(max_items), max_bytes_(max_bytes) {}

  // Appends the whole batch in order, or nothing when it would pass a bound. `weights[i]` is
  // what items[i] counts against the byte bound.
  bool try_push_all(std::vector<T>& items, const std::vector<std::uint64_t>& weights) {
    std::uint64_t batch_bytes = 0;
    for (std::uint64_t w : weights) batch_bytes += w;
    std::lock_guard lock(mutex_);
    if (items.size() > max_items_ - items_.size()) return false;
    if (batch_bytes > max_bytes_ - bytes_) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
      items_.emplace_back(std::move(items[i]), weights[i]);
    bytes_ += batch_bytes;
    items.clear();
    return true;
  }

  // At most `limit` items, oldest first.
  std::vector<T> take(std::size_t limit = SIZE_MAX) {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    while (!items_.empty() && out.size() < limit) {
      bytes_ -= items_.front().second;
      out.push_back(std::move(items_.front().first));
      items_.pop_front();
    }
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::uint64_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t max_items() const { return max_items_; }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<T, std::uint64_t>> items_;
  std::uint64_t bytes_ = 0;
  const std::size_t max_items_;
  const std::uint64_t max_bytes_;
};

// What the HTTP sync task hands its pulled blocks to. The node connects it to the queue of
// submitted blocks that its main loop feeds to the runtime.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // Takes the whole batch, in order, and leaves `blocks` empty; or takes nothing and returns
  // false when the batch would pass the sink's bound on blocks or bytes.
  virtual bool try_append(std::vector<core::Block>& blocks) = 0;
};

// The submitted-block queue's own bound: as many blocks as block submission admits.
inline constexpr std::size_t kMaxQueuedBlocks = 4096;
inline constexpr std::uint64_t kMaxQueuedBlockBytes = 256ull << 20;

// A bounded block sink weighing each block by its encoded size.
class BoundedBlockQueue final : public BlockSink {
 public:
  explicit BoundedBlockQueue(std::size_t max_blocks = kMaxQueuedBlocks,
                             std::uint64_t max_bytes = kMaxQueuedBlockBytes)
      : queue_(max_blocks, max_bytes) {}

  bool try_append(std::vector<core::Block>& blocks) override {
    std::vector<std::uint64_t> weights;
    weights.reserve(blocks.size());
    for (const core::Block& b : blocks) weights.push_back(b.encoded_size());
    return queue_.try_push_all(blocks, weights);
  }
  // Every queued block, oldest first.
  std::vector<core::Block> take_all() { return queue_.take(); }
  std::size_t size() const { return queue_.size(); }
  std::uint64_t bytes() const { return queue_.bytes(); }

 private:
  BoundedQueue<core::Block> queue_;
};

// Encoded SnapshotChunk records from the snapshot puller. One chunk weighs at most the GET
// client's 2 MiB response plus its 32-byte record head, so the default bounds hold 128 of the
// largest chunks.
inline constexpr std::size_t kMaxQueuedChunks = 128;
inline constexpr std::uint64_t kMaxQueuedChunkBytes = 257ull << 20;

class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t max_chunks = kMaxQueuedChunks,
                      std::uint64_t max_bytes = kMaxQueuedChunkBytes)
      : queue_(max_chunks, max_bytes) {}

  // Queues one encoded chunk; false, and `encoded` untouched, when it would pass a bound.
  bool try_push(core::Bytes& encoded) {
    std::vector<core::Bytes> one;
    one.push_back(std::move(encoded));
    if (queue_.try_push_all(one, {one.front().size()})) return true;
    encoded = std::move(one.front());
    return false;
  }
  // At most `limit` chunks, oldest first (the main loop takes 50 a pass).
  std::vector<core::Bytes> take(std::size_t limit) { return queue_.take(limit); }
  std::size_t size() const { return queue_.size(); }
  std::uint64_t bytes() const { return queue_.bytes(); }

 private:
  BoundedQueue<core::Bytes> queue_;
};

}  // namespace orvane::network
