// The one way a record describes its bytes: a RecordInfo specialisation lists its fields in wire
// order (and, for records with a debug text, its name and field names); encode, encoded_size,
// decode and debug all follow from that list, so the four can never disagree on the order.
//
// Each field is written by FieldCodec on top of the record encoding's Writer and Reader:
// integers, byte strings, texts and 32-byte arrays as the Writer writes them, enums as a u32
// variant index (range checked on read, names from EnumInfo), options as a tag and the value,
// lists and sets as a u64 count and their elements, maps as a count and each key then value,
// pairs and tuples as their members in order, and records through their own members. A type with
// a CustomField specialisation is written the way it says instead.
//
// Sets and maps are std::set / std::map, so they are written in ascending key order: equal state
// encodes to equal bytes on every node and in every run. (Readers accept entries in any order, as
// other writers may have produced them; a repeated set member is dropped and a repeated map key
// takes the later value.)
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/debug_text.h"
#include "core/codec/enum_names.h"
#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/transaction_box.h"

namespace orvane::core {

using FieldStatus = std::expected<void, DecodeError>;

// Specialised per record: `static auto fields(R& record)` returning a tuple of references in wire
// order (R const or not), and, for records with a debug text, kName and kFieldNames.
template <class T>
struct RecordInfo;

// Specialised for a field type whose bytes are not those FieldCodec gives its kind, with
// `write(Writer&, const T&)`, `size(const T&)` and `read(Reader&) -> DecodeResult<T>`.
template <class T>
struct CustomField;

template <class T>
concept DescribedRecord = requires(const T& v) {
  RecordInfo<T>::fields(v);
};

template <class T>
concept HasCustomField = requires(Writer& w, Reader& r, const T& v) {
  CustomField<T>::write(w, v);
  { CustomField<T>::size(v) } -> std::convertible_to<std::uint64_t>;
  { CustomField<T>::read(r) } -> std::same_as<DecodeResult<T>>;
};

template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

template <class E>
concept TaggedEnum = std::is_enum_v<E> && !HasCustomField<E>;

// A record described by its RecordInfo alone, without codec members of its own (a small entry
// kept inside a larger record).
template <class T>
concept PlainRecord = DescribedRecord<T> && !Encodable<T> && !Decodable<T>;

template <class T>
FieldStatus assign(DecodeResult<T>&& value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Overloads live in one struct so each can call any other, whatever the declaration order.
struct FieldCodec {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void write(Writer& w, std::uint8_t v) { w.u8(v); }
  static void write(Writer& w, std::uint32_t v) { w.u32(v); }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static void write(Writer& w, u128 v) { w.u128(v); }
  static void write(Writer& w, const Bytes& v) { w.byte_string(v); }
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static void write(Writer& w, const std::array<std::uint8_t, 32>& v) { w.bytes32(v); }
  template <TaggedEnum E>
  static void write(Writer& w, E v) {
    w.enum_tag(static_cast<std::uint32_t>(v));
  }
  template <class T>
  static void write(Writer& w, const std::optional<T>& v) {
    w.option_tag(v.has_value());
    if (v) write(w, *v);
  }
  template <class T>
  static void write(Writer& w, const std::vector<T>& v) {
    write_elements(w, v);
  }
  template <class T>
  static void write(Writer& w, const std::set<T>& v) {
    write_elements(w, v);
  }
  template <class K, class V>
  static void write(Writer& w, const std::map<K, V>& v) {
    w.count(v.size());
    for (const auto& [key, value] : v) {
      write(w, key);
      write(w, value);
    }
  }
  template <class A, class B>
  static void write(Writer& w, const std::pair<A, B>& v) {
    write(w, v.first);
    write(w, v.second);
  }
  template <class... T>
  static void write(Writer& w, const std::tuple<T...>& v) {
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
  }
  template <class T>
  static void write(Writer& w, const Box<T>& v) {
    write(w, *v);
  }
  template <HasCustomField T>
  static void write(Writer& w, const T& v) {
    CustomField<T>::write(w, v);
  }
  template <Encodable T>
  static void write(Writer& w, const T& v) {
    v.encode(w);
  }
  template <PlainRecord T>
  static void write(Writer& w, const T& v) {
    write(w, RecordInfo<T>::fields(v));
  }
  template <class Sequence>
  static void write_elements(Writer& w, const Sequence& v) {
    w.count(v.size());
    for (const auto& e : v) write(w, e);
  }

  static std::uint64_t size(bool) { return encoded_size::kBool; }
  static std::uint64_t size(std::uint8_t) { return encoded_size::kU8; }
  static std::uint64_t size(std::uint32_t) { return encoded_size::kU32; }
  static std::uint64_t size(std::uint64_t) { return encoded_size::kU64; }
  static std::uint64_t size(u128) { return encoded_size::kU128; }
  static std::uint64_t size(const Bytes& v) { return encoded_size::byte_string(v.size()); }
  static std::uint64_t size(const std::string& v) { return encoded_size::text(v.size()); }
  static std::uint64_t size(const std::array<std::uint8_t, 32>&) { return encoded_size::kBytes32; }
  template <TaggedEnum E>
  static std::uint64_t size(E) {
    return encoded_size::kEnumTag;
  }
  template <class T>
  static std::uint64_t size(const std::optional<T>& v) {
    return encoded_size::kOptionTag + (v ? size(*v) : 0);
  }
  template <class T>
  static std::uint64_t size(const std::vector<T>& v) {
    return elements_size(v);
  }
  template <class T>
  static std::uint64_t size(const std::set<T>& v) {
    return elements_size(v);
  }
  template <class K, class V>
  static std::uint64_t size(const std::map<K, V>& v) {
    std::uint64_t total = encoded_size::kCount;
    for (const auto& [key, value] : v) total += size(key) + size(value);
    return total;
  }
  template <class A, class B>
  static std::uint64_t size(const std::pair<A, B>& v) {
    return size(v.first) + size(v.second);
  }
  template <class... T>
  static std::uint64_t size(const std::tuple<T...>& v) {
    return std::apply([](const auto&... e) { return (std::uint64_t{0} + ... + size(e)); }, v);
  }
  template <class T>
  static std::uint64_t size(const Box<T>& v) {
    return size(*v);
  }
  template <HasCustomField T>
  static std::uint64_t size(const T& v) {
    return CustomField<T>::size(v);
  }
  template <Encodable T>
  static std::uint64_t size(const T& v) {
    return v.encoded_size();
  }
  template <PlainRecord T>
  static std::uint64_t size(const T& v) {
    return size(RecordInfo<T>::fields(v));
  }
  template <class Sequence>
  static std::uint64_t elements_size(const Sequence& v) {
    std::uint64_t total = encoded_size::kCount;
    for (const auto& e : v) total += size(e);
    return total;
  }

  static FieldStatus read(Reader& r, bool& v) { return assign(r.boolean(), v); }
  static FieldStatus read(Reader& r, std::uint8_t& v) { return assign(r.u8(), v); }
  static FieldStatus read(Reader& r, std::uint32_t& v) { return assign(r.u32(), v); }
  static FieldStatus read(Reader& r, std::uint64_t& v) { return assign(r.u64(), v); }
  static FieldStatus read(Reader& r, u128& v) { return assign(r.u128(), v); }
  static FieldStatus read(Reader& r, Bytes& v) { return assign(r.byte_string(), v); }
  static FieldStatus read(Reader& r, std::string& v) { return assign(r.text(), v); }
  static FieldStatus read(Reader& r, std::array<std::uint8_t, 32>& v) {
    return assign(r.bytes32(), v);
  }
  // The range is checked as soon as the 4 index bytes are read, before the next field.
  template <TaggedEnum E>
  static FieldStatus read(Reader& r, E& v) {
    auto index = r.enum_tag(static_cast<std::uint32_t>(EnumInfo<E>::kNames.size()));
    if (!index) return std::unexpected(std::move(index.error()));
    v = static_cast<E>(*index);
    return {};
  }
  template <class T>
  static FieldStatus read(Reader& r, std::optional<T>& v) {
    auto present = r.option_tag();
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
      v.reset();
      return {};
    }
    T value{};
    if (auto s = read(r, value); !s) return s;
    v = std::move(value);
    return {};
  }
  // read_list bounds what is reserved ahead of the elements, whatever count the input claims.
  template <class T>
  static FieldStatus read(Reader& r, std::vector<T>& v) {
    return assign(read_list<T>(r, read_value<T>), v);
  }
  template <class T>
  static FieldStatus read(Reader& r, std::set<T>& v) {
    return assign(read_set<T>(r, read_value<T>), v);
  }
  template <class K, class V>
  static FieldStatus read(Reader& r, std::map<K, V>& v) {
    return assign(read_map<K, V>(r, read_value<K>, read_value<V>), v);
  }
  template <class A, class B>
  static FieldStatus read(Reader& r, std::pair<A, B>& v) {
    if (auto s = read(r, v.first); !s) return s;
    return read(r, v.second);
  }
  template <class... T>
  static FieldStatus read(Reader& r, std::tuple<T...>& v) {
    return read_all(r, v);
  }
  template <class T>
  static FieldStatus read(Reader& r, Box<T>& v) {
    return read(r, *v);
  }
  template <HasCustomField T>
  static FieldStatus read(Reader& r, T& v) {
    return assign(CustomField<T>::read(r), v);
  }
  template <Decodable T>
  static FieldStatus read(Reader& r, T& v) {
    return assign(T::decode(r), v);
  }
  template <PlainRecord T>
  static FieldStatus read(Reader& r, T& v) {
    return read_all(r, RecordInfo<T>::fields(v));
  }

  // One value of type T, read as a field of that type.
  template <class T>
  static DecodeResult<T> read_value(Reader& r) {
    if constexpr (Decodable<T> && !HasCustomField<T>) {
      return T::decode(r);
    } else {
      T value{};
      if (auto s = read(r, value); !s) return std::unexpected(std::move(s.error()));
      return value;
    }
  }

  // Reads every element of a tuple of references or values in order; the first failure stops.
  template <class Tuple>
  static FieldStatus read_all(Reader& r, Tuple&& fields) {
    FieldStatus status;
    std::apply([&](auto&... f) { (void)((status = read(r, f), status.has_value()) && ...); },
               fields);
    return status;
  }

  static std::string debug(bool v) { return v ? "true" : "false"; }
  static std::string debug(std::uint8_t v) { return fmt::format("{}", v); }
  static std::string debug(std::uint32_t v) { return fmt::format("{}", v); }
  static std::string debug(std::uint64_t v) { return fmt::format("{}", v); }
  static std::string debug(u128 v) { return u128_to_decimal(v); }
  static std::string debug(const Bytes& v) { return debug_byte_list(v); }
  static std::string debug(const std::array<std::uint8_t, 32>& v) { return debug_byte_list(v); }
  static std::string debug(const std::string& v) { return debug_quote(v); }
  static std::string debug(const Hash& v) { return v.to_string(); }
  static std::string debug(const Address& v) { return v.to_string(); }
  static std::string debug(const Amount& v) { return format_amount(v); }
  template <TaggedEnum E>
  static std::string debug(E v) {
    const auto index = static_cast<std::size_t>(v);
    if (index < EnumInfo<E>::kNames.size()) return std::string(EnumInfo<E>::kNames[index]);
    if constexpr (requires { EnumInfo<E>::kUnknownName; }) {
      return std::string(EnumInfo<E>::kUnknownName);
    } else {
      return fmt::format("{}", index);
    }
  }
  template <class T>
  static std::string debug(const std::optional<T>& v) {
    if (!v) return "None";
    std::string out = "Some(";
    out += debug(*v);
    out += ')';
    return out;
  }
  template <class T>
  static std::string debug(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ", ";
      out += debug(v[i]);
    }
    return out + "]";
  }
  template <class... T>
  static std::string debug(const std::tuple<T...>& v) {
    std::string out = "(";
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          ((out += (first ? "" : ", "), out += debug(e), first = false), ...);
        },
        v);
    return out + ")";
  }
  template <class T>
  static std::string debug(const Box<T>& v) {
    return debug(*v);
  }
  template <HasDebug T>
  static std::string debug(const T& v) {
    return v.debug();
  }
};

template <DescribedRecord T>
void encode_record(Writer& w, const T& record) {
  FieldCodec::write(w, RecordInfo<T>::fields(record));
}

template <DescribedRecord T>
std::uint64_t record_size(const T& record) {
  return FieldCodec::size(RecordInfo<T>::fields(record));
}

template <DescribedRecord T>
DecodeResult<T> decode_record(Reader& r) {
  T record{};
  if (auto s = FieldCodec::read_all(r, RecordInfo<T>::fields(record)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return record;
}

// "Name { a: 1, b: [2, 3] }": each field as name, colon, blank and value.
template <DescribedRecord T>
std::string debug_record(const T& record) {
  static_assert(std::tuple_size_v<decltype(RecordInfo<T>::fields(record))> ==
                    RecordInfo<T>::kFieldNames.size(),
                "every field needs a name");
  std::string out = std::string(RecordInfo<T>::kName) + " { ";
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((out += (i == 0 ? "" : ", "), out += RecordInfo<T>::kFieldNames[i], out += ": ",
          out += FieldCodec::debug(f), ++i),
         ...);
      },
      RecordInfo<T>::fields(record));
  return out + " }";
}

// A whole value (a collection, most often) as a fresh byte string reserved at its exact size,
// and back from the start of `bytes` with the plain decode failure; nothing of a value that fails
// is returned and trailing bytes are ignored.
template <class T>
Bytes encode_value(const T& value) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(FieldCodec::size(value)));
  Writer w(out);
  FieldCodec::write(w, value);
  return out;
}

template <class T>
DecodeResult<T> decode_value(ByteSpan bytes) {
  Reader r(bytes);
  return FieldCodec::read_value<T>(r);
}

}  // namespace orvane::core

// The members a record declares, defined from its RecordInfo: the codec alone, or the codec and
// the debug text.
#define ORVANE_RECORD_CODEC_MEMBERS(T)                                                         \
  void T::encode(::orvane::core::Writer& w) const { ::orvane::core::encode_record(w, *this); } \
  std::uint64_t T::encoded_size() const { return ::orvane::core::record_size(*this); }         \
  ::orvane::core::DecodeResult<T> T::decode(::orvane::core::Reader& r) {                       \
    return ::orvane::core::decode_record<T>(r);                                                \
  }

#define ORVANE_DESCRIBED_RECORD_MEMBERS(T) \
  ORVANE_RECORD_CODEC_MEMBERS(T)           \
  std::string T::debug() const { return ::orvane::core::debug_record(*this); }
