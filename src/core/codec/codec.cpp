/*
 * Turns integers, strings and tags into little-endian bytes and back. Writes append to the
 * caller's buffer. Typed reads all go through take, which checks the bounds and is the one place
 * that moves the position, so they only interpret the span it returns. Values with a restricted
 * range, such as bools, tags and UTF-8 text, are checked after their bytes are consumed.
 */
#include "core/codec/codec.h"

#include <fmt/format.h>

#include "core/codec/utf8.h"

namespace orvane::core {

DecodeError eof_error() { return {"io error: unexpected end of file"}; }
DecodeError empty_eof_error() { return {"io error: "}; }

DecodeError bool_error(std::uint8_t byte) {
  return {fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte)};
}

DecodeError option_tag_error(std::uint8_t tag) {
  return {fmt::format("tag for enum is not valid, found {}", tag)};
}

DecodeError variant_error(std::uint32_t index, std::uint32_t variant_count) {
  return {fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                      variant_count)};
}

DecodeError address_length_error() { return {"expected 42 bytes"}; }

DecodeError wrap_deserialize(const DecodeError& error) { return {"deserialize: " + error.text}; }

namespace {

// One append of the whole width rather than a push per byte: records are mostly integers.
template <class T>
void put_le(Bytes& out, T v) {
  // Shifting the value, rather than copying its memory, makes the order independent of the host:
  // the u32 0x01020304 is appended as 04 03 02 01.
  std::array<std::uint8_t, sizeof(T)> bytes;
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class T>
T get_le(ByteSpan bytes) {
  T v = 0;
  // Runs from the last byte down, so 04 03 02 01 builds up as 0x01, 0x0102, 0x010203, 0x01020304.
  // The span must hold at least sizeof(T) bytes; the callers take exactly that many.
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | bytes[i]);
  return v;
}

DecodeError utf8_error(const Utf8Error& e) {
  std::string detail =
      e.error_len ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len,
                                e.valid_up_to)
                  : fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
  return {"string is not valid utf8: " + detail};
}

}  // namespace

void Writer::u32(std::uint32_t v) { put_le(out_, v); }
void Writer::u64(std::uint64_t v) { put_le(out_, v); }
void Writer::u128(core::u128 v) { put_le(out_, v); }

void Writer::byte_string(ByteSpan v) {
  u64(v.size());
  raw(v);
}

// The length counts bytes, not characters: a lone U+00E9 is written as length 2, then C3 A9.
void Writer::text(std::string_view v) {
  u64(v.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
  out_.insert(out_.end(), p, p + v.size());
}

// The result is a view into the input, not a copy, so it is usable only while the input's bytes
// live.
DecodeResult<ByteSpan> Reader::take(std::uint64_t n) {
  // Comparing n with what is left, instead of adding it to the position, means a huge n cannot
  // overflow; it also makes the casts to size_t below lossless.
  if (n > remaining()) return std::unexpected(eof_error());
  ByteSpan out = input_.subspan(position_, static_cast<std::size_t>(n));
  position_ += static_cast<std::size_t>(n);
  return out;
}

DecodeResult<std::uint8_t> Reader::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

DecodeResult<std::uint32_t> Reader::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return get_le<std::uint32_t>(*b);
}

DecodeResult<std::uint64_t> Reader::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return get_le<std::uint64_t>(*b);
}

DecodeResult<core::u128> Reader::u128() {
  auto b = take(16);
  if (!b) return std::unexpected(b.error());
  return get_le<core::u128>(*b);
}

DecodeResult<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  // Refusing 2 to 255 leaves each bool exactly one accepted encoding.
  if (*b > 1) return std::unexpected(bool_error(*b));
  return *b == 1;
}

DecodeResult<std::array<std::uint8_t, 32>> Reader::bytes32() {
  auto b = take(32);
  if (!b) return std::unexpected(b.error());
  std::array<std::uint8_t, 32> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

DecodeResult<Bytes> Reader::byte_string() {
  auto length = u64();
  if (!length) return std::unexpected(length.error());
  // The bytes that are present would be read before the input ran out; the outcome is the same
  // failure, decided here before anything is allocated.
  auto b = take(*length);
  if (!b) return std::unexpected(b.error());
  return Bytes(b->begin(), b->end());
}

DecodeResult<std::string> Reader::text() {
  auto length = u64();
  if (!length) return std::unexpected(length.error());
  // Tested ahead of take because an oversized length must fail here with a different text from
  // take's. Once this passes, take cannot fail, so its result is used untested.
  if (*length > remaining()) return std::unexpected(empty_eof_error());
  auto b = take(*length);
  std::string out(reinterpret_cast<const char*>(b->data()), b->size());
  if (auto bad = check_utf8(out)) return std::unexpected(utf8_error(*bad));
  return out;
}

DecodeResult<bool> Reader::option_tag() {
  auto tag = u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag > 1) return std::unexpected(option_tag_error(*tag));
  return *tag == 1;
}

DecodeResult<std::uint32_t> Reader::enum_tag(std::uint32_t variant_count) {
  auto index = u32();
  if (!index) return std::unexpected(index.error());
  // With a variant_count of 3, indexes 0 to 2 pass and 3 fails; a count of 0 refuses every index.
  if (*index >= variant_count) return std::unexpected(variant_error(*index, variant_count));
  return *index;
}

}  // namespace orvane::core
