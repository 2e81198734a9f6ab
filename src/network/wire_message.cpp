/*
 * Turns a peer message into bytes and back. body_fields names the fields of each body once, and
 * sizing, writing and reading all go through it, so the three cannot disagree on the layout.
 * Encoding visits the alternative the variant holds. Decoding has only a number at run time, so it
 * runs over an index sequence to reach the type at that position.
 */
#include "network/wire_message.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "core/codec/record_codec.h"

namespace orvane::network {
namespace {

using core::DecodeResult;
using core::Reader;
using core::Writer;
using Kind = WireMessage::Kind;

// This trait and the two below recognise a body by its shape, whatever its Kind, so a new kind of
// an existing shape needs no new branch in body_fields.
template <class T>
struct IsPayload : std::false_type {};
template <Kind K>
struct IsPayload<WireMessage::Payload<K>> : std::true_type {};
template <class T>
struct IsSignal : std::false_type {};
template <Kind K>
struct IsSignal<WireMessage::Signal<K>> : std::true_type {};
template <class T>
struct IsDigest : std::false_type {};
template <Kind K>
struct IsDigest<WireMessage::Digest<K>> : std::true_type {};

// The fields of each body in wire order; a signal has none.
template <class T>
auto body_fields(T& v) {
  using Body = std::remove_const_t<T>;
  if constexpr (IsPayload<Body>::value || IsDigest<Body>::value) {
    return std::tie(v.bytes);
  } else if constexpr (IsSignal<Body>::value) {
    // With no fields to write, a signal is its tag alone: 4 bytes.
    return std::tuple<>{};
  } else if constexpr (std::is_same_v<Body, WireMessage::PeerList>) {
    return std::tie(v.addresses);
  } else if constexpr (std::is_same_v<Body, WireMessage::PeerHello>) {
    return std::tie(v.listen_address, v.node_identity);
  } else {
    // A body type put in the variant without a branch above stops the build here.
    static_assert(std::is_same_v<Body, WireMessage::Height>);
    return std::tie(v.height);
  }
}

template <class T>
std::uint64_t body_size(const T& v) {
  return core::FieldCodec::size(body_fields(v));
}

template <class T>
void encode_body(const T& v, Writer& w) {
  core::FieldCodec::write(w, body_fields(v));
}

template <class T>
DecodeResult<T> decode_body(Reader& r) {
  T body{};
  // The tuple holds references into `body`, so reading the fields fills it in place.
  if (auto s = core::FieldCodec::read_all(r, body_fields(body)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return body;
}

template <std::size_t... I>
DecodeResult<WireMessage> decode_alternative(std::size_t index, Reader& r,
                                             std::index_sequence<I...>) {
  // This error stands only if no position matches, so callers must pass an index below the
  // sequence's length.
  DecodeResult<WireMessage> out = std::unexpected(core::DecodeError{});
  // Exactly one index matches: the fold picks the alternative whose position is the tag.
  ((index == I
        ? (
              out = [&]() -> DecodeResult<WireMessage> {
                using T = std::variant_alternative_t<I, WireMessage::Value>;
                auto body = decode_body<T>(r);
                if (!body) return std::unexpected(body.error());
                // Building by position keeps value.index() equal to the tag that was read.
                return WireMessage{WireMessage::Value(std::in_place_index<I>, std::move(*body))};
              }(),
              0)
        : 0),
   ...);
  return out;
}

template <std::size_t... I>
std::optional<WireMessage> payload_alternative(Kind kind, core::Bytes& bytes,
                                               std::index_sequence<I...>) {
  std::optional<WireMessage> out;
  ((static_cast<std::size_t>(kind) == I
        ? (void)[&] {
            using T = std::variant_alternative_t<I, WireMessage::Value>;
            // Kinds of another shape leave `out` empty and `bytes` unmoved: Height is 13, and
            // alternative 13 is not a Payload.
            if constexpr (IsPayload<T>::value) {
              out = WireMessage{WireMessage::Value(std::in_place_index<I>, T{std::move(bytes)})};
            }
          }()
        : (void)0),
   ...);
  return out;
}

}  // namespace

std::optional<WireMessage> WireMessage::with_payload(Kind kind, core::Bytes bytes) {
  return payload_alternative(kind, bytes, std::make_index_sequence<kKindCount>{});
}

const core::Bytes* WireMessage::payload() const {
  return std::visit(
      [](const auto& v) -> const core::Bytes* {
        // A digest has a member called `bytes` too, but it is an array, hence the test by trait.
        // The pointer leads into this message and ends with the alternative it points into.
        if constexpr (IsPayload<std::decay_t<decltype(v)>>::value) return &v.bytes;
        return nullptr;
      },
      value);
}

std::uint64_t WireMessage::encoded_size() const {
  return core::encoded_size::kEnumTag +
         std::visit([](const auto& v) { return body_size(v); }, value);
}

void WireMessage::encode(Writer& w) const {
  w.enum_tag(static_cast<std::uint32_t>(value.index()));
  std::visit([&](const auto& v) { encode_body(v, w); }, value);
}

void WireMessage::encode_into(core::Bytes& out) const {
  out.reserve(out.size() + static_cast<std::size_t>(encoded_size()));
  Writer w(out);
  encode(w);
}

core::Bytes WireMessage::to_bytes() const { return core::to_bytes(*this); }

DecodeResult<WireMessage> WireMessage::decode(Reader& r) {
  auto tag = r.enum_tag(kKindCount);
  if (!tag) return std::unexpected(tag.error());
  return decode_alternative(*tag, r, std::make_index_sequence<kKindCount>{});
}

DecodeResult<WireMessage> WireMessage::decode(core::ByteSpan bytes) {
  Reader r(bytes);
  auto message = decode(r);
  // Only this overload wraps the error; the one taking a Reader passes it on as it came.
  if (!message) return std::unexpected(core::wrap_deserialize(message.error()));
  return message;
}

}  // namespace orvane::network
