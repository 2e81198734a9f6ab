// Peer addresses as operators and peers write them: "host:port", a bare host, or a multi-address
// such as /ip4/10.0.0.5/tcp/4000.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::network {

inline constexpr std::uint16_t kDefaultP2pPort = 30333;

// An optional '+' and one or more decimal digits whose value fits 16 bits; nothing otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// (host, port): a multi-address takes its ip4/ip6/dns/dns4/dns6 value as host (default
// "0.0.0.0") and its tcp/udp value as port; any other text is split at its last ':'. A missing
// or invalid port is 30333.
std::pair<std::string, std::uint16_t> normalize_peer_address(std::string_view text);

// normalize_peer_address formatted "host:port".
std::string normalized_address_text(std::string_view text);

}  // namespace orvane::network
