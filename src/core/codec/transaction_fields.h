// Field-by-field encoding, size and debug text for the transaction records, on top of the record
// encoding's Writer and Reader. A record describes itself once (name, field names, field tuple) in
// a RecordInfo specialisation; encode, encoded_size, decode and debug all follow from it, so the
// four can never disagree on the field order. Internal to the transaction sources.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/debug_text.h"
#include "core/crypto/hash.h"
#include "core/records/header.h"
#include "core/records/transaction_box.h"
#include "core/records/transaction_payloads.h"

namespace orvane::core::detail {

using Status = std::expected<void, DecodeError>;

// Variant count (for the decode range check) and variant names (for the debug text) of the
// payload-less enums.
template <class E>
struct EnumInfo;

// Names stand in the order of the enumerators' numeric values, because debug indexes the array
// with the value and read passes the array's size as the range limit.
template <>
struct EnumInfo<PrivacyFlag> {
  static constexpr std::array<std::string_view, 3> kNames{"Transparent", "Shielded", "Compliant"};
};
template <>
struct EnumInfo<SlashOffense> {
  static constexpr std::array<std::string_view, 3> kNames{"DoubleSign", "ForkAttack", "Downtime"};
};
template <>
struct EnumInfo<ActivityKind> {
  // The size is written out, so a new name needs a larger number here. A size above the count of
  // names would still compile, leaving empty names at the end and widening the range accepted on
  // read.
  static constexpr std::array<std::string_view, 10> kNames{
      "Step", "CheckIn", "DailyTask", "Invite", "TransferOut",
      "Post", "Like",    "Comment",   "Vote",   "Stake"};
};

// Specialised per record: kName, kFieldNames and `static auto fields(R& record)` returning a tuple
// of references in wire order (R const or not).
template <class T>
struct RecordInfo;

// The primary RecordInfo is only declared, so a type without a specialisation fails this test
// quietly and drops out of overload resolution. Only kName is tested; a missing fields or
// kFieldNames shows up as an error inside the functions that use it.
template <class T>
concept DescribedRecord = requires { RecordInfo<T>::kName; };

template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

// Turns a reader's result into a status plus an assignment. On failure `out` keeps its old value.
// T is deduced from both arguments, so the reader call must yield exactly the field's type.
template <class T>
Status assign(DecodeResult<T>&& value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Overloads live in one struct so each can call any other, whatever the declaration order.
struct Field {
  // Integers are selected by exact type, and that type alone fixes the width on the wire. Changing
  // a field from u32 to u64 in a record therefore changes its bytes without any edit here.
  static void write(Writer& w, std::uint8_t v) { w.u8(v); }
  static void write(Writer& w, std::uint32_t v) { w.u32(v); }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static void write(Writer& w, u128 v) { w.u128(v); }
  static void write(Writer& w, const Bytes& v) { w.byte_string(v); }
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static void write(Writer& w, const std::array<std::uint8_t, 32>& v) { w.bytes32(v); }
  template <class E>
    requires std::is_enum_v<E>
  static void write(Writer& w, E v) {
    // The enumerator's numeric value is what goes on the wire, so renumbering or reordering
    // enumerators changes the encoding.
    w.enum_tag(static_cast<std::uint32_t>(v));
  }
  template <class T>
  static void write(Writer& w, const std::optional<T>& v) {
    w.option_tag(v.has_value());
    // An absent value writes the tag alone; size and read follow the same rule.
    if (v) write(w, *v);
  }
  template <class T>
  static void write(Writer& w, const std::vector<T>& v) {
    w.count(v.size());
    // The count comes first because read needs it to know where the list ends. An empty list is
    // just its count.
    for (const T& e : v) write(w, e);
  }
  template <class... T>
  static void write(Writer& w, const std::tuple<T...>& v) {
    // A fold over the comma operator runs strictly left to right, which is what keeps the members
    // in wire order.
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
  }
  template <class T>
  static void write(Writer& w, const Box<T>& v) {
    // The box leaves no trace in the bytes: a boxed value encodes exactly as the bare one.
    write(w, *v);
  }
  template <Encodable T>
  static void write(Writer& w, const T& v) {
    // Nested records come through here: their encode, defined by the macro below, calls
    // encode_record, which returns to the tuple overload above.
    v.encode(w);
  }

  // Each size overload must add up exactly what the write overload of the same kind emits, so a
  // change to one needs the same change in the other.
  static std::uint64_t size(std::uint8_t) { return encoded_size::kU8; }
  static std::uint64_t size(std::uint32_t) { return encoded_size::kU32; }
  static std::uint64_t size(std::uint64_t) { return encoded_size::kU64; }
  static std::uint64_t size(u128) { return encoded_size::kU128; }
  static std::uint64_t size(const Bytes& v) { return encoded_size::byte_string(v.size()); }
  static std::uint64_t size(const std::string& v) { return encoded_size::text(v.size()); }
  static std::uint64_t size(const std::array<std::uint8_t, 32>&) {
    return encoded_size::kBytes32;
  }
  template <class E>
    requires std::is_enum_v<E>
  static std::uint64_t size(E) {
    return encoded_size::kEnumTag;
  }
  template <class T>
  static std::uint64_t size(const std::optional<T>& v) {
    // A present u64 counts kOptionTag + kU64, an absent one kOptionTag only.
    return encoded_size::kOptionTag + (v ? size(*v) : 0);
  }
  template <class T>
  static std::uint64_t size(const std::vector<T>& v) {
    std::uint64_t total = encoded_size::kCount;
    // Elements are measured one by one since they can differ in length, as texts do. Three u32
    // values give kCount + 3 * kU32.
    for (const T& e : v) total += size(e);
    return total;
  }
  template <class... T>
  static std::uint64_t size(const std::tuple<T...>& v) {
    // Starting the fold from a 64-bit zero keeps the sum in 64 bits and gives an empty tuple the
    // size 0.
    return std::apply([](const auto&... e) { return (std::uint64_t{0} + ... + size(e)); }, v);
  }
  template <class T>
  static std::uint64_t size(const Box<T>& v) {
    return size(*v);
  }
  template <Encodable T>
  static std::uint64_t size(const T& v) {
    return v.encoded_size();
  }

  static Status read(Reader& r, std::uint8_t& v) { return assign(r.u8(), v); }
  static Status read(Reader& r, std::uint32_t& v) { return assign(r.u32(), v); }
  static Status read(Reader& r, std::uint64_t& v) { return assign(r.u64(), v); }
  static Status read(Reader& r, u128& v) { return assign(r.u128(), v); }
  static Status read(Reader& r, Bytes& v) { return assign(r.byte_string(), v); }
  static Status read(Reader& r, std::string& v) { return assign(r.text(), v); }
  static Status read(Reader& r, std::array<std::uint8_t, 32>& v) { return assign(r.bytes32(), v); }
  // The range is checked as soon as the 4 index bytes are read, before the next field.
  template <class E>
    requires std::is_enum_v<E>
  static Status read(Reader& r, E& v) {
    auto index = r.enum_tag(static_cast<std::uint32_t>(EnumInfo<E>::kNames.size()));
    if (!index) return std::unexpected(std::move(index.error()));
    // The cast happens only after enum_tag has accepted the index, so a failed read leaves `v` as
    // it was.
    v = static_cast<E>(*index);
    return {};
  }
  template <class T>
  static Status read(Reader& r, std::optional<T>& v) {
    auto present = r.option_tag();
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
      // Clears a value the caller's optional may already hold; without this, an absent field would
      // keep the old one.
      v.reset();
      return {};
    }
    // Decoded into a local first, so `v` is not touched if the value fails after its tag was read.
    // T has to be default-constructible for this.
    T value{};
    if (auto s = read(r, value); !s) return s;
    v = std::move(value);
    return {};
  }
  // read_list bounds what is reserved ahead of the elements, whatever count the input claims.
  template <class T>
  static Status read(Reader& r, std::vector<T>& v) {
    // read_list wants a function that returns an element, while read fills a reference, so the
    // lambda converts one form to the other. The list is assigned only once it has been read
    // whole.
    return assign(read_list<T>(r,
                               [](Reader& in) -> DecodeResult<T> {
                                 T element{};
                                 if (auto s = read(in, element); !s) {
                                   return std::unexpected(std::move(s.error()));
                                 }
                                 return element;
                               }),
                  v);
  }
  template <class... T>
  static Status read(Reader& r, std::tuple<T...>& v) {
    return read_all(r, v);
  }
  template <class T>
  static Status read(Reader& r, Box<T>& v) {
    // Reads into the object the box already holds rather than making a new box.
    return read(r, *v);
  }
  template <Decodable T>
  static Status read(Reader& r, T& v) {
    return assign(T::decode(r), v);
  }

  // Reads every element of a tuple of references or values in order; the first failure stops.
  template <class Tuple>
  static Status read_all(Reader& r, Tuple&& fields) {
    // Starts out as success, so a record with no fields reads successfully without consuming
    // input.
    Status status;
    // Each step stores the status and then tests it, and && skips the rest after a failure. If the
    // second of three fields fails, the first already has its new value and the third is never
    // read, so callers should discard the target on error.
    std::apply([&](auto&... f) { (void)((status = read(r, f), status.has_value()) && ...); },
               fields);
    return status;
  }

  static std::string debug(std::uint8_t v) { return fmt::format("{}", v); }
  static std::string debug(std::uint32_t v) { return fmt::format("{}", v); }
  static std::string debug(std::uint64_t v) { return fmt::format("{}", v); }
  static std::string debug(u128 v) { return u128_to_decimal(v); }
  static std::string debug(const Bytes& v) { return debug_byte_list(v); }
  static std::string debug(const std::array<std::uint8_t, 32>& v) { return debug_byte_list(v); }
  static std::string debug(const std::string& v) { return debug_quote(v); }
  // Hash, Address and Amount have non-template overloads, which win over the HasDebug template
  // when both match equally well.
  static std::string debug(const Hash& v) { return v.to_string(); }
  static std::string debug(const Address& v) { return v.to_string(); }
  static std::string debug(const Amount& v) { return format_amount(v); }
  template <class E>
    requires std::is_enum_v<E>
  static std::string debug(E v) {
    const auto index = static_cast<std::size_t>(v);
    // A value past the names, which a cast can produce, prints as its number instead of indexing
    // outside the array: 3 for an enum with three names.
    if (index >= EnumInfo<E>::kNames.size()) return fmt::format("{}", index);
    return std::string(EnumInfo<E>::kNames[index]);
  }
  template <class T>
  static std::string debug(const std::optional<T>& v) {
    if (!v) return "None";
    std::string out = "Some(";
    // The inner value keeps its own form, so a text inside an option is still quoted: Some("hi").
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
    // Suppresses the separator before the first member only: (), (7) and (7, 0) for none, one and
    // two members.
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
  // The tuple holds references, so the fields are not copied. Nothing is written around them,
  // neither name nor field count, so a reader must know the record type beforehand.
  Field::write(w, RecordInfo<T>::fields(record));
}

template <DescribedRecord T>
std::uint64_t record_size(const T& record) {
  return Field::size(RecordInfo<T>::fields(record));
}

template <DescribedRecord T>
DecodeResult<T> decode_record(Reader& r) {
  // The record is default-constructed and then filled through references into it. On failure this
  // partly filled local is dropped and only the error gets out.
  T record{};
  if (auto s = Field::read_all(r, RecordInfo<T>::fields(record)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return record;
}

// "Name { a: 1, b: [2, 3] }": each field as name, colon, blank and value.
template <DescribedRecord T>
std::string debug_record(const T& record) {
  // Names are paired with fields by position alone. The check catches a missing or extra name at
  // compile time, but not two names in the wrong order.
  static_assert(std::tuple_size_v<decltype(RecordInfo<T>::fields(record))> ==
                    RecordInfo<T>::kFieldNames.size(),
                "every field needs a name");
  std::string out = std::string(RecordInfo<T>::kName) + " { ";
  // Serves both as the index into kFieldNames and as the test for the first separator; it advances
  // only after the field's value is appended. A record without fields prints as the name followed
  // by "{  }" with two blanks.
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((out += (i == 0 ? "" : ", "), out += RecordInfo<T>::kFieldNames[i],
          out += ": ", out += Field::debug(f), ++i),
         ...);
      },
      RecordInfo<T>::fields(record));
  return out + " }";
}

}  // namespace orvane::core::detail

// The members every described record declares, defined from its RecordInfo.
#define ORVANE_DESCRIBED_RECORD_MEMBERS(T)                                                    \
  void T::encode(Writer& w) const { detail::encode_record(w, *this); }                        \
  std::uint64_t T::encoded_size() const { return detail::record_size(*this); }                \
  DecodeResult<T> T::decode(Reader& r) { return detail::decode_record<T>(r); }                \
  std::string T::debug() const { return detail::debug_record(*this); }
