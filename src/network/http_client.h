// The plain HTTP/1.1 client of the HTTP sync mode: one GET or one JSON POST over a fresh TCP
// connection, the whole response read until the peer closes, and the split of a GET response into
// status, headers and body. There is no TLS: an https:// peer is refused before connecting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/bytes.h"
#include "network/error.h"

namespace orvane::network {

inline constexpr std::uint16_t kDefaultSyncPeerPort = 8545;
inline constexpr std::size_t kMaxHttpGetResponse = std::size_t{2} * 1024 * 1024;
inline constexpr std::size_t kMaxHttpPostResponse = std::size_t{256} * 1024 * 1024;
inline constexpr auto kHttpGetBound = std::chrono::seconds(30);
// The variable the daemon reads, at start-up, the bearer token this node presents to sync peers
// from. Every request below takes that token as `token`: empty, none is sent.
inline constexpr const char* kSyncAuthVariable = "ORVANE_SYNC_AUTH";

struct HttpResponse {
  std::uint16_t status = 0;  // 0 when the status line has no readable code
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  core::Bytes body;

  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// (host, port): every leading "http://" removed, split at the last ':' when what follows is a
// valid port, else the whole text with port 8545. An https:// peer fails.
NetResult<std::pair<std::string, std::uint16_t>> parse_sync_peer_url(std::string_view peer);

// The raw response (status line, headers, body) of a GET of `path`; at most 2 MiB.
boost::asio::awaitable<NetResult<core::Bytes>> http_get(std::string host, std::uint16_t port,
                                                        std::string path, std::string token);
// The raw response of a POST of a JSON body to "/"; at most 256 MiB.
boost::asio::awaitable<NetResult<core::Bytes>> http_post_json(std::string host, std::uint16_t port,
                                                              std::string body, std::string token);
// A GET of `path` from a peer URL within `bound` (connect, write and read together), split.
boost::asio::awaitable<NetResult<HttpResponse>> http_get_with_timeout(
    std::string peer, std::string path, std::string token,
    std::chrono::steady_clock::duration bound = kHttpGetBound);

// Status, headers and body of a raw response; fails without a "\r\n\r\n".
NetResult<HttpResponse> split_http_response(core::ByteSpan raw);
// (lower-cased name, value), both trimmed; nothing for a line without ':'.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(core::ByteSpan bytes);
}  // namespace orvane::network
