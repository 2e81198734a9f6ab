// The 16 messages two peers exchange, and their encoding: a u32 kind tag, then the payload in the
// chain's record layout. The variant's alternative index is the tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/codec.h"

namespace orvane::network {

struct WireMessage {
  enum class Kind : std::uint32_t {
    Block,
    Transaction,
    PozResult,
    BlockSyncRequest,
    BlockSyncResponse,
    SnapshotRequest,
    SnapshotResponse,
    SnapshotChunk,
    PeerList,
    PeerHello,
    Auth,
    Ping,
    Pong,
    Height,
    AuthChallenge,
    AuthResponse,
  };
  static constexpr std::uint32_t kKindCount = 16;

  // A kind that carries one opaque byte string (an encoded record the network does not read).
  template <Kind K>
  struct Payload {
    core::Bytes bytes;
    friend bool operator==(const Payload&, const Payload&) = default;
  };
  // A kind without payload.
  template <Kind K>
  struct Signal {
    friend bool operator==(const Signal&, const Signal&) = default;
  };
  // A kind that carries 32 raw bytes (a handshake nonce or MAC).
  template <Kind K>
  struct Digest {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const Digest&, const Digest&) = default;
  };
  struct PeerList {
    std::vector<std::string> addresses;
    friend bool operator==(const PeerList&, const PeerList&) = default;
  };
  struct PeerHello {
    std::string listen_address;  // "host:port", or empty when the sender announces none
    std::string node_identity;
    friend bool operator==(const PeerHello&, const PeerHello&) = default;
  };
  struct Height {
    std::uint64_t height = 0;
    friend bool operator==(const Height&, const Height&) = default;
  };

  using Value =
      std::variant<Payload<Kind::Block>, Payload<Kind::Transaction>, Payload<Kind::PozResult>,
                   Payload<Kind::BlockSyncRequest>, Payload<Kind::BlockSyncResponse>,
                   Payload<Kind::SnapshotRequest>, Payload<Kind::SnapshotResponse>,
                   Payload<Kind::SnapshotChunk>, PeerList, PeerHello, Payload<Kind::Auth>,
                   Signal<Kind::Ping>, Signal<Kind::Pong>, Height, Digest<Kind::AuthChallenge>,
                   Digest<Kind::AuthResponse>>;

  Value value;

  // A message of one of the nine byte-carrying kinds; nothing for the other kinds.
  static std::optional<WireMessage> with_payload(Kind kind, core::Bytes bytes);
  static WireMessage ping() { return {Signal<Kind::Ping>{}}; }
  static WireMessage pong() { return {Signal<Kind::Pong>{}}; }
  static WireMessage height_of(std::uint64_t h) { return {Height{h}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The bytes of a byte-carrying kind; null for the others.
  const core::Bytes* payload() const;
  core::Bytes* payload() { return const_cast<core::Bytes*>(std::as_const(*this).payload()); }

  // 12 + length for the byte kinds, 12 + sum(8 + length) for PeerList, 20 + both lengths for
  // PeerHello, 4 for Ping and Pong, 12 for Height, 36 for the two digests.
  std::uint64_t encoded_size() const;
  void encode(core::Writer& w) const;
  void encode_into(core::Bytes& out) const;
  core::Bytes to_bytes() const;
  static core::DecodeResult<WireMessage> decode(core::Reader& r);
  // One message from the start of `bytes` (trailing bytes ignored); failures read
  // "deserialize: {text}".
  static core::DecodeResult<WireMessage> decode(core::ByteSpan bytes);

  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

}  // namespace orvane::network
