// The one HTTP round trip that the sync client's operations share, and the POST they send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "core/base/bytes.h"
#include "network/error.h"

namespace orvane::network::detail {

// Writes `request` on a fresh connection to (host, port) and reads until the peer closes, in
// reads of `read_chunk` bytes. More than `cap` bytes fail with `too_large`; when a deadline is
// given, passing it abandons the exchange with `timed_out`.
boost::asio::awaitable<NetResult<core::Bytes>> http_exchange(
    std::string host, std::uint16_t port, std::string request, std::size_t cap,
    std::string too_large, std::size_t read_chunk,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string timed_out);

// The length of a response's head (status line, headers and the blank line after them) once
// `received` holds all of it; the first `scanned` bytes were looked at before.
std::optional<std::size_t> response_head_length(core::ByteSpan received, std::size_t scanned);
// The Content-Length a response head announces; nothing without a readable one.
std::optional<std::uint64_t> announced_content_length(core::ByteSpan head);

// The JSON POST to "/", with `token` as its bearer token unless it is empty.
std::string post_json_request(std::string_view host, std::string_view body, std::string_view token);

}  // namespace orvane::network::detail
