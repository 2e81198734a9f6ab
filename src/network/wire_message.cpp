#include "network/wire_message.h"

#include <type_traits>
#include <utility>

namespace orvane::network {
namespace {

using core::DecodeResult;
using core::Reader;
using core::Writer;
using Kind = WireMessage::Kind;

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

template <class T>
std::uint64_t body_size(const T& v) {
  if constexpr (IsPayload<T>::value) {
    return core::encoded_size::byte_string(v.bytes.size());
  } else if constexpr (IsSignal<T>::value) {
    return 0;
  } else if constexpr (IsDigest<T>::value) {
    return 32;
  } else if constexpr (std::is_same_v<T, WireMessage::PeerList>) {
    std::uint64_t n = core::encoded_size::kCount;
    for (const auto& a : v.addresses) n += core::encoded_size::text(a.size());
    return n;
  } else if constexpr (std::is_same_v<T, WireMessage::PeerHello>) {
    return core::encoded_size::text(v.listen_address.size()) +
           core::encoded_size::text(v.node_identity.size());
  } else {
    static_assert(std::is_same_v<T, WireMessage::Height>);
    return 8;
  }
}

template <class T>
void encode_body(const T& v, Writer& w) {
  if constexpr (IsPayload<T>::value) {
    w.byte_string(v.bytes);
  } else if constexpr (IsSignal<T>::value) {
  } else if constexpr (IsDigest<T>::value) {
    w.bytes32(v.bytes);
  } else if constexpr (std::is_same_v<T, WireMessage::PeerList>) {
    w.count(v.addresses.size());
    for (const auto& a : v.addresses) w.text(a);
  } else if constexpr (std::is_same_v<T, WireMessage::PeerHello>) {
    w.text(v.listen_address);
    w.text(v.node_identity);
  } else {
    w.u64(v.height);
  }
}

template <class T>
DecodeResult<T> decode_body(Reader& r) {
  if constexpr (IsPayload<T>::value) {
    auto bytes = r.byte_string();
    if (!bytes) return std::unexpected(bytes.error());
    return T{std::move(*bytes)};
  } else if constexpr (IsSignal<T>::value) {
    return T{};
  } else if constexpr (IsDigest<T>::value) {
    auto bytes = r.bytes32();
    if (!bytes) return std::unexpected(bytes.error());
    return T{*bytes};
  } else if constexpr (std::is_same_v<T, WireMessage::PeerList>) {
    auto list = core::read_list<std::string>(r, [](Reader& rr) { return rr.text(); });
    if (!list) return std::unexpected(list.error());
    return T{std::move(*list)};
  } else if constexpr (std::is_same_v<T, WireMessage::PeerHello>) {
    auto address = r.text();
    if (!address) return std::unexpected(address.error());
    auto identity = r.text();
    if (!identity) return std::unexpected(identity.error());
    return T{std::move(*address), std::move(*identity)};
  } else {
    auto h = r.u64();
    if (!h) return std::unexpected(h.error());
    return T{*h};
  }
}

template <std::size_t... I>
DecodeResult<WireMessage> decode_alternative(std::size_t index, Reader& r,
                                             std::index_sequence<I...>) {
  DecodeResult<WireMessage> out = std::unexpected(core::DecodeError{});
  // Exactly one index matches: the fold picks the alternative whose position is the tag.
  ((index == I ? (out = [&]() -> DecodeResult<WireMessage> {
     using T = std::variant_alternative_t<I, WireMessage::Value>;
     auto body = decode_body<T>(r);
     if (!body) return std::unexpected(body.error());
     return WireMessage{WireMessage::Value(std::in_place_index<I>, std::move(*body))};
   }(), 0) : 0), ...);
  return out;
}

template <std::size_t... I>
std::optional<WireMessage> payload_alternative(Kind kind, core::Bytes& bytes,
                                               std::index_sequence<I...>) {
  std::optional<WireMessage> out;
  ((static_cast<std::size_t>(kind) == I
        ? (void)[&] {
            using T = std::variant_alternative_t<I, WireMessage::Value>;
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
        if constexpr (IsPayload<std::decay_t<decltype(v)>>::value) return &v.bytes;
        return nullptr;
      },
      value);
}

std::uint64_t WireMessage::encoded_size() const {
  return core::encoded_size::kEnumTag + std::visit([](const auto& v) { return body_size(v); }, value);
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
  if (!message) return std::unexpected(core::wrap_deserialize(message.error()));
  return message;
}

}  // namespace orvane::network
