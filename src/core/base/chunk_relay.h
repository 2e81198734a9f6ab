// A byte stream written on one thread and read, in order, by a few readers on threads of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/bytes.h"

namespace orvane::core {

// What a writer streams (an encoding being built, say) is handed chunk by chunk to every reader
// (a hash, a file), each reader on a thread of its own, so that the writing, the hashing and the
// file writes of one stream go on side by side and the stream never exists whole. A few chunks
// are held: a writer that gets that far ahead of the slowest reader waits for it. A reader sees
// every byte once, in the order written, in pieces of at most one chunk.
class ChunkRelay {
 public:
  using Reader = std::function<void(ByteSpan)>;
  static constexpr std::size_t kChunkBytes = std::size_t{128} << 10;
  static constexpr std::size_t kChunks = 24;

  // With `threaded` false, or where no thread is to be had, the readers run on the writer's thread
  // as each chunk fills: the same bytes in the same pieces, only not side by side.
  explicit ChunkRelay(std::vector<Reader> readers, bool threaded = true);
  ~ChunkRelay();
  ChunkRelay(const ChunkRelay&) = delete;
  ChunkRelay& operator=(const ChunkRelay&) = delete;

  // Room for n bytes (at most kChunkBytes) at the end of the stream, to be written through the
  // pointer before the next call.
  std::uint8_t* room(std::size_t n) {
    if (filled_ + n > kChunkBytes) [[unlikely]]
      return room_in_next(n);
    std::uint8_t* out = current_ + filled_;
    filled_ += n;
    return out;
  }
  void put(ByteSpan bytes);
  // Hands over what is written and waits until every reader has read all of it; from its return
  // until the next write, what the readers own may be used from the writer's thread.
  void drain();
  // drain(), then the readers' threads end; nothing may be written after it.
  void finish();

  std::uint64_t written() const { return written_ + filled_; }

 private:
  std::uint8_t* room_in_next(std::size_t n);
  void hand_over();
  void read_on_thread(std::size_t reader);
  // Under the lock.
  std::uint64_t slowest_read() const;
  // Until every reader has read `until` chunks.
  void wait_for_readers(std::unique_lock<std::mutex>& lock, std::uint64_t until);

  static constexpr std::size_t kRefillChunks = kChunks / 4;

  std::vector<Reader> readers_;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::vector<std::size_t> sizes_;
  std::uint8_t* current_;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;  // before the chunk being filled

  std::mutex mutex_;
  std::condition_variable readers_wake_;
  std::condition_variable writer_wake_;
  std::uint64_t handed_ = 0;         // chunks handed over
  std::vector<std::uint64_t> read_;  // per reader, chunks read
  int readers_waiting_ = 0;
  bool writer_waiting_ = false;
  std::uint64_t writer_until_ = 0;  // while it waits, the chunks every reader is to have read
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::core
