// The largest frame bodies a connection reads, before and after the peer has introduced itself.
// Every length a peer announces is measured against these before a byte of its body is taken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "network/session_cipher.h"

namespace orvane::network {

// The longest listen address a PeerHello carries: a 253-character host name, ':' and a port.
inline constexpr std::uint32_t kMaxAnnouncedAddressText = 253 + 1 + 5;
// Node identities are 16 hexadecimal digits; longer ones are accepted up to this.
inline constexpr std::uint32_t kMaxNodeIdentityText = 128;

// Before the peer has proven the token (with one) or stated its height or hello (without), it
// may send only the handshake's nonce and MAC (tag and 32 bytes), a Height (tag and 8 bytes), a
// PeerHello (tag, two text lengths, the texts) or a Ping: the largest of them.
inline constexpr std::uint32_t kMaxPreHandshakeFrameBody =
    std::max({std::uint32_t{4 + 32}, std::uint32_t{4 + 8},
              4 + 8 + kMaxAnnouncedAddressText + 8 + kMaxNodeIdentityText});

// The block bytes one sync answer carries at most; the serving node stops adding blocks there.
inline constexpr std::uint64_t kMaxSyncAnswerBlockBytes = 52'428'800;

// The largest message after it: a sync answer (tag, payload length, block count, the blocks,
// the sender's height) in its encrypted form. A single block is far below (its byte budget is
// the chain's max_block_size), and so are snapshot chunks (1 MiB and their header).
inline constexpr std::uint32_t kMaxEstablishedFrameBody =
    static_cast<std::uint32_t>(kEncryptedHeaderSize + 4 + 8 + 8 + kMaxSyncAnswerBlockBytes + 8);

}  // namespace orvane::network
