/*
 * Turns a peer address text into a host and port, and back into one "host:port" form. A leading
 * '/' selects the multi-address reading; other text is split at its last ':'. Both readings fall
 * back to kDefaultP2pPort when parse_port refuses the port text, so a bad port does not fail the
 * call, and the host is passed on unchecked.
 */
#include "network/peer_address.h"

#include <vector>

#include <fmt/format.h>

namespace orvane::network {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and a long
    // run of digits cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::pair<std::string, std::uint16_t> normalize_peer_address(std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t slash = text.find('/', start);
      const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
      if (end > start) pieces.push_back(text.substr(start, end - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::string host = "0.0.0.0";
    std::uint16_t port = kDefaultP2pPort;
    // Pieces are read as key and value pairs: a last piece without a partner is ignored, and a
    // repeated key overrides the earlier one.
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
      const std::string_view key = pieces[i];
      const std::string_view value = pieces[i + 1];
      if (key == "ip4" || key == "ip6" || key == "dns" || key == "dns4" || key == "dns6") {
        host = std::string(value);
      } else if (key == "tcp" || key == "udp") {
        port = parse_port(value).value_or(kDefaultP2pPort);
      }
    }
    return {host, port};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), kDefaultP2pPort};
  return {std::string(text.substr(0, colon)),
          parse_port(text.substr(colon + 1)).value_or(kDefaultP2pPort)};
}

std::string normalized_address_text(std::string_view text) {
  auto [host, port] = normalize_peer_address(text);
  return fmt::format("{}:{}", host, port);
}

}  // namespace orvane::network
