// The JSON form of block headers in both directions. The reader reports the first error in
// reading order with the texts callers show to RPC users ("invalid type: ..., expected ...").
#include "core/records/header_json.h"

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/codec/debug_text.h"

namespace orvane::core {

using nlohmann::json;

void json_insert_u32_field(json& object, std::string_view key, std::uint32_t value) {
  object[std::string(key)] = value;
}

void json_insert_u64_field(json& object, std::string_view key, std::uint64_t value) {
  object[std::string(key)] = value;
}

void json_insert_hash_field(json& object, std::string_view key,
                            const std::array<std::uint8_t, 32>& value) {
  json_insert_byte_list_field(object, key, value);
}

void json_insert_byte_list_field(json& object, std::string_view key, ByteSpan value) {
  // Starting from an explicit array makes an empty byte string come out as [] and not null, which
  // read_byte_list would refuse.
  json list = json::array();
  for (std::uint8_t b : value) list.push_back(b);
  object[std::string(key)] = std::move(list);
}

void json_insert_address_field(json& object, std::string_view key, const Address& value) {
  json_insert_byte_list_field(object, key, value.bytes);
}

void json_insert_vrf_proof_field(json& object, std::string_view key, const VrfProof& value) {
  object[std::string(key)] = value.to_json();
}

void json_insert_text_field(json& object, std::string_view key, std::string_view value) {
  object[std::string(key)] = std::string(value);
}

json VrfProof::to_json() const {
  json object = json::object();
  json_insert_byte_list_field(object, "public_key", public_key);
  json_insert_byte_list_field(object, "proof", proof);
  json_insert_hash_field(object, "output", output);
  return object;
}

// The member names must equal those in header_fields(), because from_json() looks members up by
// these names. A name changed on one side only makes a header written here fail to read back with
// a "missing field" error.
json BlockHeader::to_json() const {
  json object = json::object();
  json_insert_u32_field(object, "version", version);
  json_insert_u64_field(object, "height", height);
  json_insert_hash_field(object, "parent_hash", parent_hash.bytes);
  json_insert_hash_field(object, "state_root", state_root.bytes);
  json_insert_hash_field(object, "transactions_root", transactions_root.bytes);
  json_insert_hash_field(object, "zelvance_root", zelvance_root.bytes);
  json_insert_u64_field(object, "timestamp", timestamp);
  json_insert_address_field(object, "proposer", proposer);
  json_insert_vrf_proof_field(object, "vrf_proof", vrf_proof);
  json_insert_hash_field(object, "proposer_pubkey", proposer_pubkey);
  json_insert_byte_list_field(object, "signature", signature);
  return object;
}

namespace {

using ReadError = std::string;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// Shortest text that reads back to the same double, marked as floating point when it would
// otherwise look like an integer.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // For 1.0 the formatted text is "1", so ".0" is added to keep the message from calling an
  // integer a floating point number. 0.5 and 1e+20 already contain "." or "e" and stay as they
  // are, as do infinities and NaN.
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Names the offending value in an error text. Scalars are shown with their value, while arrays and
// objects are named by shape only, so a message does not grow with the size of a nested input.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + debug_quote(value.get_ref<const std::string&>());
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::null:
    case json::value_t::discarded: break;
  }
  return "null";
}

// For input of the wrong kind: `true` where a byte belongs gives "invalid type: boolean `true`,
// expected u8".
std::unexpected<ReadError> invalid_type(const json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// For input of the right kind but out of range: 256 where a byte belongs gives "invalid value:
// integer `256`, expected u8".
std::unexpected<ReadError> invalid_value(const json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

std::unexpected<ReadError> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected(fmt::format("invalid length {}, expected {}", length, expected));
}

// Stands in the "expected" place when an array is too long: 33 numbers for a hash give "invalid
// length 33, expected fewer elements in array".
constexpr std::string_view kFewerElements = "fewer elements in array";

// An unsigned integer no larger than `max`. Negative or larger integers are invalid values;
// anything else (fractions, exponents, integers too large to hold exactly) has the wrong type.
ReadResult<std::uint64_t> read_unsigned(const json& value, std::uint64_t max,
                                        std::string_view expected) {
  // This test has to come first, because is_number_integer() is also true for unsigned values.
  // Read as int64, a number above 2^63 - 1 would turn negative and be refused even where u64
  // allows it.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return invalid_value(value, expected);
    return v;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The sign is checked before the cast, since -1 cast to u64 becomes 2^64 - 1 and would pass
    // the limit used by read_u64.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return invalid_value(value, expected);
    return static_cast<std::uint64_t>(v);
  }
  return invalid_type(value, expected);
}

// The limit given to read_unsigned guarantees that the narrowing cast drops no bits: 4294967295 is
// accepted and 4294967296 is an invalid value.
ReadResult<std::uint32_t> read_u32(const json& value) {
  auto v = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

// With the largest u64 as the limit, only negative integers can end up as invalid values here.
ReadResult<std::uint64_t> read_u64(const json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<std::uint8_t> read_u8(const json& value) {
  auto v = read_unsigned(value, 255, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

// Elements are read in order, so a bad element is reported before a wrong count.
ReadResult<std::array<std::uint8_t, 32>> read_bytes32(const json& value) {
  constexpr std::string_view kExpected = "an array of length 32";
  if (!value.is_array()) return invalid_type(value, kExpected);
  const std::size_t n = value.size();
  std::array<std::uint8_t, 32> out{};
  // Stops after 32 elements, so anything beyond them is not inspected: 32 good bytes followed by a
  // string are reported as length 33, not as a wrong type.
  for (std::size_t i = 0; i < n && i < out.size(); ++i) {
    auto b = read_u8(value[i]);
    if (!b) return std::unexpected(b.error());
    out[i] = *b;
  }
  if (n < out.size()) return invalid_length(n, kExpected);
  if (n > out.size()) return invalid_length(n, kFewerElements);
  return out;
}

ReadResult<Hash> read_hash(const json& value) {
  auto bytes = read_bytes32(value);
  if (!bytes) return std::unexpected(bytes.error());
  return Hash{*bytes};
}

// `expected` is used only when the value is no array at all; a bad element is reported by read_u8
// as "expected u8". There is no length limit here, and an empty array gives empty bytes.
ReadResult<Bytes> read_byte_list(const json& value, std::string_view expected) {
  if (!value.is_array()) return invalid_type(value, expected);
  Bytes out;
  out.reserve(value.size());
  for (const json& element : value) {
    auto b = read_u8(element);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

ReadResult<Bytes> read_byte_string(const json& value) {
  return read_byte_list(value, "a sequence");
}

// Reads the whole list before looking at its length, so unlike in read_bytes32 a bad element past
// the 42nd is reported ahead of the wrong count. Only the size is checked, not whether the bytes
// form a valid address; 41 bytes give "invalid length 41, expected 42 bytes".
ReadResult<Address> read_address(const json& value) {
  constexpr std::string_view kExpected = "42 bytes";
  auto bytes = read_byte_list(value, kExpected);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != Address::kSize) return invalid_length(bytes->size(), kExpected);
  Address out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

// One field of a record read from JSON: its name and how to read a value into the record.
template <class Record>
struct FieldRule {
  // A view, so the text must outlive the rule; the tables below use string literals.
  std::string_view name;
  // The bool carries no information: success holds true, and failure is the error text.
  std::function<ReadResult<bool>(const json&, Record&)> read;
};

// Pairs a member pointer with a reader and hides the member's type, so that rules for fields of
// different types fit in one table. The member is assigned only after its reader succeeds.
template <class Record, class T, class Read>
FieldRule<Record> field(std::string_view name, T Record::*member, Read read) {
  return {name, [member, read](const json& value, Record& record) -> ReadResult<bool> {
            auto v = read(value);
            if (!v) return std::unexpected(v.error());
            record.*member = std::move(*v);
            return true;
          }};
}

// A record from its object form (members in key order, unknown keys skipped, then the first
// missing field in field order) or its positional form (an array of the values in field order).
template <class Record>
ReadResult<Record> read_record(const json& value, std::string_view name,
                               std::span<const FieldRule<Record>> fields) {
  Record record;
  // Positional form. Values are read before the count is judged, as in read_bytes32. For a
  // VrfProof, two good values give "invalid length 2, expected struct VrfProof with 3 elements",
  // and four give "invalid length 4, expected fewer elements in array".
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < n && i < fields.size(); ++i) {
      auto ok = fields[i].read(value[i], record);
      if (!ok) return std::unexpected(ok.error());
    }
    if (n < fields.size()) {
      return invalid_length(n, fmt::format("struct {} with {} elements", name, fields.size()));
    }
    if (n > fields.size()) return invalid_length(n, kFewerElements);
    return record;
  }
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", name));

  std::vector<bool> seen(fields.size(), false);
  // The JSON object iterates in sorted key order, not in the order of the input text, and this
  // decides which error comes first: when both `height` and `version` are bad, `height` is
  // reported.
  for (const auto& [key, member] : value.items()) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != key) ++index;
    // No rule has this name. The member is skipped without looking at its value, so its content
    // cannot cause an error.
    if (index == fields.size()) continue;
    if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    auto ok = fields[index].read(member, record);
    if (!ok) return std::unexpected(ok.error());
  }
  // Runs only after every present member was read, so a bad value is reported ahead of a missing
  // field. An empty object read as a header gives "missing field `version`".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  }
  return record;
}

// Built once on first use and kept for the life of the program, so the span that read_record takes
// over it stays valid. The order is the positional form's order and also decides which missing
// field is named first.
const std::vector<FieldRule<VrfProof>>& vrf_proof_fields() {
  static const std::vector<FieldRule<VrfProof>> fields = {
      field("public_key", &VrfProof::public_key, read_byte_string),
      field("proof", &VrfProof::proof, read_byte_string),
      field("output", &VrfProof::output, read_bytes32),
  };
  return fields;
}

// The order must follow BlockHeader's field order, on which the positional form relies. The
// proof's rule calls read_record again, so the nested proof may be an object or an array whatever
// form the header has, and its error text passes up unchanged, without naming `vrf_proof`.
const std::vector<FieldRule<BlockHeader>>& header_fields() {
  static const std::vector<FieldRule<BlockHeader>> fields = {
      field("version", &BlockHeader::version, read_u32),
      field("height", &BlockHeader::height, read_u64),
      field("parent_hash", &BlockHeader::parent_hash, read_hash),
      field("state_root", &BlockHeader::state_root, read_hash),
      field("transactions_root", &BlockHeader::transactions_root, read_hash),
      field("zelvance_root", &BlockHeader::zelvance_root, read_hash),
      field("timestamp", &BlockHeader::timestamp, read_u64),
      field("proposer", &BlockHeader::proposer, read_address),
      field("vrf_proof", &BlockHeader::vrf_proof,
            [](const json& v) { return read_record<VrfProof>(v, "VrfProof", vrf_proof_fields()); }),
      field("proposer_pubkey", &BlockHeader::proposer_pubkey, read_bytes32),
      field("signature", &BlockHeader::signature, read_byte_string),
  };
  return fields;
}

// The reader's text becomes the message of the SerializationError callers receive.
template <class T>
Result<T> as_result(ReadResult<T> read) {
  if (!read) return fail(CoreError::serialization_error(std::move(read.error())));
  return std::move(*read);
}

}  // namespace

Result<VrfProof> VrfProof::from_json(const json& value) {
  return as_result(read_record<VrfProof>(value, "VrfProof", vrf_proof_fields()));
}

// Reads into a fresh record and returns it only when every field was read, so a caller never gets
// a partly filled header.
Result<BlockHeader> BlockHeader::from_json(const json& value) {
  return as_result(read_record<BlockHeader>(value, "BlockHeader", header_fields()));
}

}  // namespace orvane::core
