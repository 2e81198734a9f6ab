// Encode, size and decode of a record from one list of its fields: a record hands its fields
// as a tuple of references (std::tie) in wire order, and these three follow from it, so they
// cannot disagree on the order. Each field is written as core's element codecs write it;
// a list is a u64 count and its elements, read with the usual reservation limit.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "core/codec/codec.h"
#include "core/codec/collection_codec.h"

namespace orvane::governance::detail {

template <class T>
struct FieldCodec : core::ElementCodec<T> {};

template <class T>
struct FieldCodec<std::vector<T>> {
  static void encode(core::Writer& w, const std::vector<T>& v) { core::write_sequence(w, v); }
  static std::uint64_t size(const std::vector<T>& v) { return core::sequence_size(v); }
  static core::DecodeResult<std::vector<T>> decode(core::Reader& r) {
    return core::read_list_of<T>(r);
  }
};

// A byte string, not a list of one-byte elements (same bytes, read in one piece).
template <>
struct FieldCodec<core::Bytes> : core::ElementCodec<core::Bytes> {};

template <class K, class V>
struct FieldCodec<std::map<K, V>> {
  static void encode(core::Writer& w, const std::map<K, V>& v) { core::write_map(w, v); }
  static std::uint64_t size(const std::map<K, V>& v) { return core::map_size(v); }
  static core::DecodeResult<std::map<K, V>> decode(core::Reader& r) {
    return core::read_map_of<K, V>(r);
  }
};

template <class... F>
void write_fields(core::Writer& w, const std::tuple<F&...>& fields) {
  std::apply([&](auto&... f) { (FieldCodec<std::remove_cv_t<F>>::encode(w, f), ...); }, fields);
}

template <class... F>
std::uint64_t fields_size(const std::tuple<F&...>& fields) {
  return std::apply(
      [](auto&... f) {
        return (std::uint64_t{0} + ... + FieldCodec<std::remove_cv_t<F>>::size(f));
      },
      fields);
}

// Reads the fields in order into the referenced members; the first failure stops.
template <class... F>
std::expected<void, core::DecodeError> read_fields(core::Reader& r, std::tuple<F&...> fields) {
  std::expected<void, core::DecodeError> status;
  auto read_one = [&](auto& field) {
    auto value = FieldCodec<std::remove_cvref_t<decltype(field)>>::decode(r);
    if (!value) {
      status = std::unexpected(std::move(value.error()));
      return false;
    }
    field = std::move(*value);
    return true;
  };
  std::apply([&](auto&... f) { (void)(read_one(f) && ...); }, fields);
  return status;
}

}  // namespace orvane::governance::detail
