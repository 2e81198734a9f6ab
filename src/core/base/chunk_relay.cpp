#include "core/base/chunk_relay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace orvane::core {

namespace {

// Chunks of relays that have ended, for the next ones. A relay's chunks are fresh memory
// otherwise (the allocator maps blocks of their size afresh and gives them back on free), and on
// some machines the first touch of a fresh page costs more than hashing it. A few relays' worth
// is kept, no more.
class ChunkPool {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto chunk = std::move(free_.back());
        free_.pop_back();
        return chunk;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(ChunkRelay::kChunkBytes);
  }
  void give(std::unique_ptr<std::uint8_t[]> chunk) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(chunk));
  }

 private:
  static constexpr std::size_t kKept = 2 * ChunkRelay::kChunks;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

ChunkPool& chunk_pool() {
  static ChunkPool pool;
  return pool;
}

}  // namespace

ChunkRelay::ChunkRelay(std::vector<Reader> readers, bool threaded)
    : readers_(std::move(readers)), read_(readers_.size(), 0) {
  const std::size_t count = threaded ? kChunks : 1;
  for (std::size_t i = 0; i < count; ++i) {
    chunks_.push_back(chunk_pool().take());
    sizes_.push_back(0);
  }
  current_ = chunks_[0].get();
  if (!threaded) return;
  try {
    for (std::size_t i = 0; i < readers_.size(); ++i)
      threads_.emplace_back([this, i] { read_on_thread(i); });
  } catch (const std::system_error&) {
    // Not a thread to be had: those started end, and every reader runs on this thread.
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    readers_wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    closing_ = false;
  }
}

ChunkRelay::~ChunkRelay() {
  finish();
  for (auto& chunk : chunks_) chunk_pool().give(std::move(chunk));
}

void ChunkRelay::read_on_thread(std::size_t reader) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (read_[reader] == handed_) {
      if (closing_) return;
      ++readers_waiting_;
      readers_wake_.wait(lock, [&] { return read_[reader] != handed_ || closing_; });
      --readers_waiting_;
      continue;
    }
    const std::size_t slot = static_cast<std::size_t>(read_[reader] % chunks_.size());
    const ByteSpan piece(chunks_[slot].get(), sizes_[slot]);
    lock.unlock();
    readers_[reader](piece);
    lock.lock();
    ++read_[reader];
    // Woken only once there is what it waits for: a wake costs the reader a system call and the
    // writer a switch, for nothing if it goes back to sleep.
    if (writer_waiting_ && read_[reader] >= writer_until_ && slowest_read() >= writer_until_) {
      writer_wake_.notify_one();
    }
  }
}

std::uint64_t ChunkRelay::slowest_read() const {
  return *std::min_element(read_.begin(), read_.end());
}

void ChunkRelay::wait_for_readers(std::unique_lock<std::mutex>& lock, std::uint64_t until) {
  if (slowest_read() >= until) return;
  writer_until_ = until;
  writer_waiting_ = true;
  writer_wake_.wait(lock, [&] { return slowest_read() >= until; });
  writer_waiting_ = false;
}

void ChunkRelay::hand_over() {
  if (filled_ == 0) return;
  written_ += filled_;
  if (threads_.empty()) {
    const ByteSpan piece(current_, filled_);
    for (Reader& reader : readers_) reader(piece);
    filled_ = 0;
    return;
  }
  std::unique_lock lock(mutex_);
  sizes_[static_cast<std::size_t>(handed_ % chunks_.size())] = filled_;
  ++handed_;
  filled_ = 0;
  if (readers_waiting_ > 0) readers_wake_.notify_all();
  // The next chunk is free once every reader is past the stream's use of it a round ago. A writer
  // that has to wait for that waits until a few chunks are free, so that the slowest reader, which
  // is what the whole stream waits on, wakes it once for those few rather than once a chunk; the
  // readers still have most of the ring before them meanwhile.
  const std::uint64_t ring = chunks_.size();
  if (handed_ - slowest_read() >= ring) wait_for_readers(lock, handed_ - ring + kRefillChunks);
  current_ = chunks_[static_cast<std::size_t>(handed_ % ring)].get();
}

std::uint8_t* ChunkRelay::room_in_next(std::size_t n) {
  if (n > kChunkBytes) {
    std::fprintf(stderr, "fatal: %zu bytes asked of a relay chunk of %zu\n", n, kChunkBytes);
    std::abort();
  }
  hand_over();
  std::uint8_t* out = current_ + filled_;
  filled_ += n;
  return out;
}

void ChunkRelay::put(ByteSpan bytes) {
  while (!bytes.empty()) {
    if (filled_ == kChunkBytes) hand_over();
    const std::size_t take = std::min(bytes.size(), kChunkBytes - filled_);
    std::memcpy(current_ + filled_, bytes.data(), take);
    filled_ += take;
    bytes = bytes.subspan(take);
  }
}

void ChunkRelay::drain() {
  hand_over();
  if (threads_.empty()) return;
  std::unique_lock lock(mutex_);
  wait_for_readers(lock, handed_);
}

void ChunkRelay::finish() {
  drain();
  if (threads_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  readers_wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace orvane::core
