#pragma once
// The bytes of a linear memory. Every store creates its memories anew and a run usually touches
// a small part of them (a C program's stack sits in pages of which it uses the top few), so fresh
// bytes must cost what the run touches, not what the module declares: memories are pages mapped
// from the system, zero until first written, and grow in place without a copy.

#include <cstddef>
#include <cstdint>

namespace orvane::wasm {

class MemoryBuffer {
 public:
  // Buffers up to this size live on the heap. A memory is at least one 64 KiB page, and even for
  // one page clearing a heap block costs more than returning a kept mapping to zero, which
  // clears only the pages a run wrote.
  static constexpr size_t kHeapBytes = size_t{1} << 12;

  MemoryBuffer() = default;
  ~MemoryBuffer();
  MemoryBuffer(MemoryBuffer&& other) noexcept;
  MemoryBuffer& operator=(MemoryBuffer&& other) noexcept;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;

  // Grows to `size` bytes (never shrinks), the new bytes zero. A mapping may take address space
  // for later growth, never past `room` bytes; pages past size() are not touched and cost no
  // memory. False, with the buffer unchanged, when the system has no room for it. The bytes may
  // move: take data() again afterwards.
  [[nodiscard]] bool grow_to(size_t size, size_t room = 0);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // length of our own mapping; 0 for a heap block (or nothing)
};

}  // namespace orvane::wasm
