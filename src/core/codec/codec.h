// The record encoding: fixed-width little-endian integers, u64 lengths and counts, u32 enum
// tags, one-byte option tags, 32-byte arrays raw. Writer appends, Reader consumes from a span.
//
// A record X offers, as it needs them:
//   void X::encode(Writer&) const;             appends the fields in wire order
//   std::uint64_t X::encoded_size() const;     exactly the bytes encode appends
//   static DecodeResult<X> X::decode(Reader&); reads the fields, advancing the reader
// and the free templates below turn those into to_bytes / from_bytes.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"

namespace orvane::core {

// A decode failure; `text` is the exact failure text ("io error: unexpected end of file", ...).
struct DecodeError {
  std::string text;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// The failure texts of the encoding, for decoders of records outside this file.
DecodeError eof_error();        // "io error: unexpected end of file"
DecodeError empty_eof_error();  // "io error: " (text or address longer than the input)
DecodeError bool_error(std::uint8_t byte);
DecodeError option_tag_error(std::uint8_t tag);
DecodeError variant_error(std::uint32_t index, std::uint32_t variant_count);
DecodeError address_length_error();  // "expected 42 bytes"
// The wrapped form of a top-level decode failure: "deserialize: {text}".
DecodeError wrap_deserialize(const DecodeError& error);

// Encoded sizes of the variable-length kinds.
namespace encoded_size {
inline constexpr std::uint64_t kU8 = 1, kU32 = 4, kU64 = 8, kU128 = 16, kBool = 1, kBytes32 = 32;
inline constexpr std::uint64_t kEnumTag = 4, kOptionTag = 1, kCount = 8;
constexpr std::uint64_t byte_string(std::uint64_t length) { return 8 + length; }
constexpr std::uint64_t text(std::uint64_t length) { return 8 + length; }
}  // namespace encoded_size

// Appends encoded values to a byte string it does not own.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void u128(core::u128 v);
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void bytes32(const std::array<std::uint8_t, 32>& v) { raw(v); }
  void byte_string(ByteSpan v);   // u64 length, then the bytes
  void text(std::string_view v);  // u64 byte length, then the UTF-8 bytes
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void enum_tag(std::uint32_t index) { u32(index); }
  void count(std::uint64_t n) { u64(n); }  // before a list, set or map
  void raw(ByteSpan v) { out_.insert(out_.end(), v.begin(), v.end()); }

  Bytes& output() { return out_; }

 private:
  Bytes& out_;
};

// Reads encoded values from the front of a span. On failure the position is unspecified and the
// caller abandons the decode.
class Reader {
 public:
  explicit Reader(ByteSpan input) : input_(input) {}

  DecodeResult<std::uint8_t> u8();
  DecodeResult<std::uint32_t> u32();
  DecodeResult<std::uint64_t> u64();
  DecodeResult<core::u128> u128();
  DecodeResult<bool> boolean();
  DecodeResult<std::array<std::uint8_t, 32>> bytes32();
  // Length then bytes; a length beyond the input fails with eof_error() without allocating.
  DecodeResult<Bytes> byte_string();
  // Length then UTF-8; a length beyond the input fails with empty_eof_error().
  DecodeResult<std::string> text();
  // true when the value is present; a tag other than 0 or 1 fails.
  DecodeResult<bool> option_tag();
  // A u32 variant index, which must be below variant_count.
  DecodeResult<std::uint32_t> enum_tag(std::uint32_t variant_count);
  // The u64 count of a list, set or map; not checked against the input (see read_list).
  DecodeResult<std::uint64_t> count() { return u64(); }
  // Exactly n raw bytes, or eof_error().
  DecodeResult<ByteSpan> take(std::uint64_t n);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }

 private:
  ByteSpan input_;
  std::size_t position_ = 0;
};

// At most this many bytes are reserved for the elements of a list, set or map before they arrive.
inline constexpr std::size_t kMaxPreallocationBytes = 1 << 20;

template <class T>
constexpr std::size_t preallocation_limit(std::uint64_t count) {
  constexpr std::size_t cap = kMaxPreallocationBytes / (sizeof(T) == 0 ? 1 : sizeof(T));
  return count < cap ? static_cast<std::size_t>(count) : cap;
}

// A list: u64 count, then each element read by `element(reader)`.
template <class T, class ReadElement>
DecodeResult<std::vector<T>> read_list(Reader& reader, ReadElement&& element) {
  auto n = reader.count();
  if (!n) return std::unexpected(n.error());
  std::vector<T> out;
  // Every element takes at least one byte, so the bytes left bound the count worth reserving.
  out.reserve(std::min(preallocation_limit<T>(*n), reader.remaining()));
  for (std::uint64_t i = 0; i < *n; ++i) {
    DecodeResult<T> value = element(reader);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// A set: u64 count, then the members; a repeated member is dropped.
template <class T, class ReadElement>
DecodeResult<std::set<T>> read_set(Reader& reader, ReadElement&& element) {
  auto n = reader.count();
  if (!n) return std::unexpected(n.error());
  std::set<T> out;
  for (std::uint64_t i = 0; i < *n; ++i) {
    DecodeResult<T> value = element(reader);
    if (!value) return std::unexpected(value.error());
    out.insert(std::move(*value));
  }
  return out;
}

// A map: u64 count, then key and value of each entry; a repeated key takes the later value.
template <class K, class V, class ReadKey, class ReadValue>
DecodeResult<std::map<K, V>> read_map(Reader& reader, ReadKey&& key, ReadValue&& value) {
  auto n = reader.count();
  if (!n) return std::unexpected(n.error());
  std::map<K, V> out;
  for (std::uint64_t i = 0; i < *n; ++i) {
    DecodeResult<K> k = key(reader);
    if (!k) return std::unexpected(k.error());
    DecodeResult<V> v = value(reader);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

// An optional value: tag, then the value when present.
template <class T, class ReadValue>
DecodeResult<std::optional<T>> read_option(Reader& reader, ReadValue&& read_value) {
  auto present = reader.option_tag();
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<T>{};
  DecodeResult<T> value = read_value(reader);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

template <class T>
concept Encodable = requires(const T& v, Writer& w) {
  v.encode(w);
  { v.encoded_size() } -> std::convertible_to<std::uint64_t>;
};

template <class T>
concept Decodable = requires(Reader& r) {
  { T::decode(r) } -> std::same_as<DecodeResult<T>>;
};

// A fresh byte string reserved at exactly the encoded size. Encoding cannot fail: every count of
// every record is known when it is written.
template <Encodable T>
Bytes to_bytes(const T& value) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(value.encoded_size()));
  Writer writer(out);
  value.encode(writer);
  return out;
}

// One record from the start of `input`, failing with the decode failure itself. Trailing bytes
// are ignored.
template <Decodable T>
DecodeResult<T> from_bytes_plain(ByteSpan input) {
  Reader reader(input);
  return T::decode(reader);
}

// As from_bytes_plain, with a failure worded "deserialize: {text}".
template <Decodable T>
DecodeResult<T> from_bytes(ByteSpan input) {
  auto value = from_bytes_plain<T>(input);
  if (!value) return std::unexpected(wrap_deserialize(value.error()));
  return value;
}

}  // namespace orvane::core
