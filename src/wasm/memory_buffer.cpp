// Heap blocks for small buffers, anonymous mappings for the rest: a mapping is zero until a page
// is first touched and grows with mremap, which moves page tables rather than bytes.
//
// A first touch of a page is a page fault, and on a virtual machine a fault, a map and an unmap
// each cost microseconds, more than clearing the page. So each thread keeps a few released
// mappings, scrubbed back to zero, for the next memory: the pages a run used are cleared on
// release and come back without a fault, the pages no run touched are still never touched.

#include "wasm/memory_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace orvane::wasm {

namespace {

// Mappings are whole multiples of 64 KiB, which every system page size we run on divides.
constexpr size_t kMapUnit = size_t{1} << 16;
constexpr size_t kCopyBlock = 4096;

size_t mapped_length(size_t size) { return (size + kMapUnit - 1) & ~(kMapUnit - 1); }

uint8_t* fresh_mapping(size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Looks at 256 bytes at a time and stops at the first that are not all zero: a page a run wrote
// usually shows it early, and is cleared at once.
bool all_zero(const uint8_t* p, size_t n) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint64_t any = 0;
    for (size_t j = 0; j < kBlock; j += 8) {
      uint64_t w;
      std::memcpy(&w, p + i + j, 8);
      any |= w;
    }
    if (any != 0) return false;
  }
  uint64_t any = 0;
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

// Kept mappings are bounded in number and size, so a thread never holds more than
// kPoolBuffers * kPoolBufferBytes of them (and only the pages its runs touched are resident).
constexpr size_t kPoolBuffers = 4;
constexpr size_t kPoolBufferBytes = size_t{16} << 20;
// A mapping whose untouched pages lie in more separate stretches than this is unmapped instead.
constexpr size_t kMaxColdRuns = 16;

struct Mapping {
  uint8_t* data;
  size_t length;
};

// Returns every byte of a mapping to zero, touching only what is resident. A page that is not
// resident was never touched, or was written and then swapped out: dropping those with
// MADV_DONTNEED makes both read as zero again.
bool scrub(uint8_t* data, size_t length, std::vector<unsigned char>& residency) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = length / page;
  try {
    residency.resize(pages);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (::mincore(data, length, residency.data()) != 0) return false;
  size_t cold_runs = 0;
  for (size_t i = 0; i < pages;) {
    const bool resident = residency[i] & 1;
    size_t j = i + 1;
    while (j < pages && (residency[j] & 1) == resident) ++j;
    uint8_t* run = data + i * page;
    const size_t run_length = (j - i) * page;
    if (resident) {
      // Read-only touched pages map the shared zero page: reading them is free, writing is not.
      for (size_t at = 0; at < run_length; at += page)
        if (!all_zero(run + at, page)) std::memset(run + at, 0, page);
    } else {
      // A mapping made of holes in a long pattern costs more to scrub than to map anew.
      if (++cold_runs > kMaxColdRuns) return false;
      if (::madvise(run, run_length, MADV_DONTNEED) != 0) return false;
    }
    i = j;
  }
  return true;
}

// Set when this thread's pool is gone: a buffer that outlives it (one held by a static object,
// destroyed after the thread's own objects) unmaps its pages itself.
thread_local bool pool_gone = false;

class MappingPool {
 public:
  // Giving back happens in destructors: it must not allocate.
  MappingPool() { kept_.reserve(kPoolBuffers); }
  ~MappingPool() {
    pool_gone = true;
    for (const Mapping& m : kept_) ::munmap(m.data, m.length);
  }

  // The smallest kept mapping of at least `length` bytes, all zero; null when none.
  Mapping take(size_t length) {
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i)
      if (kept_[i].length >= length &&
          (best == kept_.size() || kept_[i].length < kept_[best].length))
        best = i;
    if (best == kept_.size()) return {nullptr, 0};
    const Mapping m = kept_[best];
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    return m;
  }

  void give(uint8_t* data, size_t length) {
    if (kept_.size() < kPoolBuffers && length <= kPoolBufferBytes &&
        scrub(data, length, residency_)) {
      kept_.push_back({data, length});
      return;
    }
    ::munmap(data, length);
  }

 private:
  std::vector<Mapping> kept_;
  std::vector<unsigned char> residency_;
};

MappingPool& pool() {
  thread_local MappingPool p;
  return p;
}

// A zero mapping of at least `length` bytes, kept or fresh; `length` becomes its own length.
uint8_t* take_mapping(size_t& length) {
  if (pool_gone) return fresh_mapping(length);
  if (const Mapping m = pool().take(length); m.data) {
    length = m.length;
    return m.data;
  }
  return fresh_mapping(length);
}

}  // namespace

MemoryBuffer::~MemoryBuffer() { release(); }

MemoryBuffer::MemoryBuffer(MemoryBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MemoryBuffer& MemoryBuffer::operator=(MemoryBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void MemoryBuffer::release() {
  if (mapped_ && pool_gone)
    ::munmap(data_, mapped_);
  else if (mapped_)
    pool().give(data_, mapped_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

bool MemoryBuffer::grow_to(size_t size, size_t room) {
  if (size <= size_) return true;
  if (size <= mapped_) {
    // Already mapped and never touched past size_: still zero.
    size_ = size;
    return true;
  }
  if (size <= kHeapBytes) {
    if (!data_) {
      data_ = static_cast<uint8_t*>(std::calloc(size, 1));
      if (!data_) return false;
    } else {
      auto* p = static_cast<uint8_t*>(std::realloc(data_, size));
      if (!p) return false;
      std::memset(p + size_, 0, size - size_);
      data_ = p;
    }
    size_ = size;
    return true;
  }
  // Growing doubles the mapping (within `room`), so a memory grown a page at a time remaps a
  // logarithmic number of times; a fresh one maps exactly what it asks for.
  const size_t length =
      mapped_length(size_ == 0 ? size : std::max(size, std::min(room, 2 * size_)));
  if (mapped_) {
    // mremap moves page tables, not bytes; the pages it adds are zero.
    void* p = ::mremap(data_, mapped_, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    mapped_ = length;
    size_ = size;
    return true;
  }
  size_t taken = length;
  uint8_t* p = take_mapping(taken);
  if (!p) return false;
  // Leaving the heap: copy only the blocks that hold something, so the zero ones stay untouched
  // pages of the mapping.
  for (size_t at = 0; at < size_; at += kCopyBlock) {
    const size_t n = std::min(kCopyBlock, size_ - at);
    if (!all_zero(data_ + at, n)) std::memcpy(p + at, data_ + at, n);
  }
  std::free(data_);
  data_ = p;
  mapped_ = taken;
  size_ = size;
  return true;
}

}  // namespace orvane::wasm
