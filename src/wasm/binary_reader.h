#pragma once
// A bounded cursor over module bytes. Every read checks the bytes that remain, and the LEB128
// readers enforce the exact length and range rules of the binary format: an encoding longer than
// the type needs is "integer representation too long", and unused bits in the final byte that do
// not match the value (zero, or the sign for signed types) are "integer too large".

#include <cstddef>
#include <cstdint>
#include <span>

#include "wasm/error.h"

namespace orvane::wasm {

class BinaryReader {
 public:
  // `end_message` is the error text when a read runs past the end of these bytes.
  explicit BinaryReader(std::span<const uint8_t> bytes, const char* end_message = "unexpected end")
      : bytes_(bytes), end_message_(end_message) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  // The bytes not yet read.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  Result<uint8_t> peek_u8() const {
    if (at_end()) return fail(end_message_);
    return bytes_[pos_];
  }

  Result<uint8_t> read_u8() {
    if (at_end()) return fail(end_message_);
    return bytes_[pos_++];
  }

  Result<std::span<const uint8_t>> read_bytes(size_t n) {
    if (n > remaining()) return fail(end_message_);
    std::span<const uint8_t> out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A reader over the next `n` bytes, which this reader skips. Runs past the end of the part
  // read that way are reported with `end_message`.
  Result<BinaryReader> sub_reader(size_t n, const char* end_message) {
    auto bytes = read_bytes(n);
    if (!bytes) return std::unexpected(bytes.error());
    return BinaryReader(*bytes, end_message);
  }

  // Little-endian fixed-width values (the bit patterns of float constants).
  Result<uint32_t> read_fixed_u32() { return read_fixed<uint32_t>(); }
  Result<uint64_t> read_fixed_u64() { return read_fixed<uint64_t>(); }

  Result<uint32_t> read_u32() {
    auto v = read_leb<false, 32>();
    if (!v) return std::unexpected(v.error());
    return static_cast<uint32_t>(*v);
  }
  Result<int32_t> read_s32() {
    auto v = read_leb<true, 32>();
    if (!v) return std::unexpected(v.error());
    return static_cast<int32_t>(*v);
  }
  // Block types use a signed 33-bit number so that type indices and the negative one-byte type
  // codes share an encoding.
  Result<int64_t> read_s33() {
    auto v = read_leb<true, 33>();
    if (!v) return std::unexpected(v.error());
    return static_cast<int64_t>(*v);
  }
  Result<int64_t> read_s64() {
    auto v = read_leb<true, 64>();
    if (!v) return std::unexpected(v.error());
    return static_cast<int64_t>(*v);
  }
  // A length-prefixed vector count that cannot be larger than the bytes left, given that every
  // element takes at least `min_element_size` bytes. Checked before anything is allocated.
  Result<uint32_t> read_count(size_t min_element_size = 1) {
    auto n = read_u32();
    if (!n) return n;
    if (uint64_t{*n} * min_element_size > remaining()) return fail("length out of bounds");
    return n;
  }

 private:
  // Reads an unsigned (Signed = false) or two's-complement (Signed = true) number of `Bits` bits
  // and returns its bits, sign-extended to 64 for signed types.
  template <class T>
  Result<T> read_fixed() {
    auto b = read_bytes(sizeof(T));
    if (!b) return std::unexpected(b.error());
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>((*b)[i]) << (8 * i);
    return v;
  }

  template <bool Signed, unsigned Bits>
  Result<uint64_t> read_leb() {
    constexpr unsigned kMaxBytes = (Bits + 6) / 7;
    uint64_t result = 0;
    for (unsigned i = 0; i < kMaxBytes; ++i) {
      if (at_end()) return fail(end_message_);
      const uint8_t byte = bytes_[pos_++];
      const unsigned shift = 7 * i;
      if (i + 1 == kMaxBytes) {
        if (byte & 0x80) return fail("integer representation too long");
        // Bits of the final byte beyond the type's width must repeat the value's top bit
        // (signed) or be zero (unsigned).
        const unsigned used = Bits - shift;  // 1..7
        const uint8_t unused_mask = static_cast<uint8_t>(0x7F & ~((1u << used) - 1));
        uint8_t expected = 0;
        if (Signed && (byte & (1u << (used - 1)))) expected = unused_mask;
        if ((byte & unused_mask) != expected) return fail("integer too large");
      }
      result |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) {
        const unsigned total = shift + 7;
        if (Signed && total < 64 && (byte & 0x40)) result |= ~uint64_t{0} << total;
        if (Bits < 64) {
          // Keep exactly Bits bits (sign-extended for signed types).
          if constexpr (Signed) {
            const unsigned drop = 64 - Bits;
            result = static_cast<uint64_t>(static_cast<int64_t>(result << drop) >> drop);
          } else {
            result &= (uint64_t{1} << Bits) - 1;
          }
        }
        return result;
      }
    }
    return fail("integer representation too long");  // not reached: the last byte returns
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  const char* end_message_;
};

}  // namespace orvane::wasm
