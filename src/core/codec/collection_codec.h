// Generic writers and readers for lists, sets and maps of encodable elements, on top of the record
// encoding: a u64 count, then each element (a map entry as its key, then its value). Every encode
// sizes its output first and reserves it once.
//
// Sets and maps are std::set / std::map, so they are written in ascending key order. That is what
// makes the bytes of a collection a function of its contents: equal state encodes to equal bytes
// on every node and in every run. (Decoders accept entries in any order, as other writers may
// have produced them.)
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/codec.h"

namespace orvane::core {

// How one element is written, sized and read. Records with encode / encoded_size / decode use
// their own; the plain values below are specialised.
template <class T>
struct ElementCodec;

template <class T>
  requires Encodable<T> && Decodable<T>
struct ElementCodec<T> {
  static void encode(Writer& w, const T& v) { v.encode(w); }
  static std::uint64_t size(const T& v) { return v.encoded_size(); }
  static DecodeResult<T> decode(Reader& r) { return T::decode(r); }
};

template <>
struct ElementCodec<std::uint8_t> {
  static void encode(Writer& w, std::uint8_t v) { w.u8(v); }
  static std::uint64_t size(std::uint8_t) { return encoded_size::kU8; }
  static DecodeResult<std::uint8_t> decode(Reader& r) { return r.u8(); }
};

template <>
struct ElementCodec<std::uint64_t> {
  static void encode(Writer& w, std::uint64_t v) { w.u64(v); }
  static std::uint64_t size(std::uint64_t) { return encoded_size::kU64; }
  static DecodeResult<std::uint64_t> decode(Reader& r) { return r.u64(); }
};

template <>
struct ElementCodec<u128> {
  static void encode(Writer& w, u128 v) { w.u128(v); }
  static std::uint64_t size(u128) { return encoded_size::kU128; }
  static DecodeResult<u128> decode(Reader& r) { return r.u128(); }
};

// std::string is a text (UTF-8 checked on read).
template <>
struct ElementCodec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.text(v); }
  static std::uint64_t size(const std::string& v) { return encoded_size::text(v.size()); }
  static DecodeResult<std::string> decode(Reader& r) { return r.text(); }
};

// Bytes is a byte string (any bytes).
template <>
struct ElementCodec<Bytes> {
  static void encode(Writer& w, const Bytes& v) { w.byte_string(v); }
  static std::uint64_t size(const Bytes& v) { return encoded_size::byte_string(v.size()); }
  static DecodeResult<Bytes> decode(Reader& r) { return r.byte_string(); }
};

// A pair is its two elements one after the other.
template <class A, class B>
struct ElementCodec<std::pair<A, B>> {
  static void encode(Writer& w, const std::pair<A, B>& v) {
    ElementCodec<A>::encode(w, v.first);
    ElementCodec<B>::encode(w, v.second);
  }
  static std::uint64_t size(const std::pair<A, B>& v) {
    return ElementCodec<A>::size(v.first) + ElementCodec<B>::size(v.second);
  }
  static DecodeResult<std::pair<A, B>> decode(Reader& r) {
    auto first = ElementCodec<A>::decode(r);
    if (!first) return std::unexpected(first.error());
    auto second = ElementCodec<B>::decode(r);
    if (!second) return std::unexpected(second.error());
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
};

// Sizes and writers of whole sequences (lists and sets) and maps, for use inside records.
template <class Sequence>
std::uint64_t sequence_size(const Sequence& elements) {
  using T = typename Sequence::value_type;
  std::uint64_t size = encoded_size::kCount;
  for (const auto& e : elements) size += ElementCodec<T>::size(e);
  return size;
}

template <class Sequence>
void write_sequence(Writer& w, const Sequence& elements) {
  using T = typename Sequence::value_type;
  w.count(elements.size());
  for (const auto& e : elements) ElementCodec<T>::encode(w, e);
}

template <class K, class V>
std::uint64_t map_size(const std::map<K, V>& entries) {
  std::uint64_t size = encoded_size::kCount;
  for (const auto& [k, v] : entries) size += ElementCodec<K>::size(k) + ElementCodec<V>::size(v);
  return size;
}

template <class K, class V>
void write_map(Writer& w, const std::map<K, V>& entries) {
  w.count(entries.size());
  for (const auto& [k, v] : entries) {
    ElementCodec<K>::encode(w, k);
    ElementCodec<V>::encode(w, v);
  }
}

// Fresh byte strings, reserved at exactly their encoded size.
// A list (std::vector) or set (std::set).
template <class Sequence>
Bytes encode_sequence(const Sequence& elements) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(sequence_size(elements)));
  Writer w(out);
  write_sequence(w, elements);
  return out;
}

template <class K, class V>
Bytes encode_map(const std::map<K, V>& entries) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(map_size(entries)));
  Writer w(out);
  write_map(w, entries);
  return out;
}

// Readers at a position, for use inside records (reservation capped as read_list does).
template <class T>
DecodeResult<std::vector<T>> read_list_of(Reader& r) {
  return read_list<T>(r, ElementCodec<T>::decode);
}
template <class T>
DecodeResult<std::set<T>> read_set_of(Reader& r) {
  return read_set<T>(r, ElementCodec<T>::decode);
}
template <class K, class V>
DecodeResult<std::map<K, V>> read_map_of(Reader& r) {
  return read_map<K, V>(r, ElementCodec<K>::decode, ElementCodec<V>::decode);
}

// One collection from the start of `bytes`, failing with the plain decode failure; nothing of a
// collection that fails is returned. Trailing bytes are ignored.
template <class T>
DecodeResult<std::vector<T>> decode_list(ByteSpan bytes) {
  Reader r(bytes);
  return read_list_of<T>(r);
}
template <class T>
DecodeResult<std::set<T>> decode_set(ByteSpan bytes) {
  Reader r(bytes);
  return read_set_of<T>(r);
}
template <class K, class V>
DecodeResult<std::map<K, V>> decode_map(ByteSpan bytes) {
  Reader r(bytes);
  return read_map_of<K, V>(r);
}

}  // namespace orvane::core
