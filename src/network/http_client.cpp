/*
 * Performs single HTTP/1.1 requests over plain TCP. The public calls build the request text and
 * hand it to detail::http_exchange with a size cap, a chunk size and an optional deadline; that
 * runs resolve, connect, write and read in turn on one strand and yields the raw response, head
 * included. The end of the answer is the server closing the connection. http_get_with_timeout also
 * parses the peer text beforehand and splits the response into status, headers and body
 * afterwards.
 */
#include "network/http_client.h"

#include <charconv>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/codec/utf8.h"
#include "network/detail/http_exchange.h"
#include "network/peer_address.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kHttpsRefused =
    "http-sync peer '{}' uses https:// but this channel has no TLS support (a plain-text "
    "downgrade would be silent); deploy a TLS reverse proxy and point at the http:// internal "
    "address instead";

// The line carries its own CRLF, so it can stand right before the blank line that ends a request
// head; an empty token adds nothing there.
std::string bearer_line(std::string_view token) {
  if (token.empty()) return {};
  return fmt::format("Authorization: Bearer {}\r\n", token);
}

// What the coroutine and the deadline handler share. It is held by shared_ptr because the handler
// may still be queued when the coroutine has finished.
struct Exchange {
  explicit Exchange(const asio::strand<asio::any_io_executor>& strand)
      : resolver(strand), socket(strand), timer(strand) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

asio::awaitable<NetResult<core::Bytes>> exchange_on_strand(
    std::shared_ptr<Exchange> x, std::string host, std::uint16_t port, std::string request,
    std::size_t cap, std::string too_large, std::size_t read_chunk,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string timed_out) {
  if (deadline) {
    x->timer.expires_at(*deadline);
    x->timer.async_wait([x](const error_code& ec) {
      // Cancelling the timer also runs this handler, with an error set; that is no timeout.
      if (ec) return;
      x->timed_out = true;
      error_code ignored;
      // Whichever step is pending gets woken: the resolver during the lookup, the socket during
      // connect, write or read.
      x->resolver.cancel();
      x->socket.cancel(ignored);
      x->socket.close(ignored);
    });
  }
  // Each exit goes through here. The socket is closed and the timer stopped, and a failure after
  // the deadline is reported with the caller's timeout text instead of the cancelled operation's
  // own error.
  auto finish = [&](NetResult<core::Bytes> result) {
    x->timer.cancel();
    error_code ignored;
    x->socket.close(ignored);
    if (!result && x->timed_out) return NetResult<core::Bytes>(net_fail(timed_out));
    return result;
  };

  // The resolver wants an IPv6 literal without brackets: "[::1]" becomes "::1". The request was
  // built earlier, so its Host line keeps them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  auto endpoints = co_await x->resolver.async_resolve(
      host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  // The flag is tested besides ec because a step may have completed without error just before the
  // timer fired; the next step must not start then.
  if (ec || x->timed_out) co_return finish(net_fail(ec ? ec.message() : "resolve cancelled"));
  co_await asio::async_connect(x->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || x->timed_out) co_return finish(net_fail(ec ? ec.message() : "connect cancelled"));
  co_await asio::async_write(x->socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec || x->timed_out) co_return finish(net_fail(ec ? ec.message() : "write cancelled"));

  core::Bytes response;
  std::vector<std::uint8_t> chunk(read_chunk);
  std::size_t head_scanned = 0;
  bool head_read = false;
  for (;;) {
    const std::size_t n = co_await x->socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    response.insert(response.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    // The cap covers head and body together. It is tested after each chunk, so the buffer passes
    // it by one chunk at most.
    if (response.size() > cap) co_return finish(net_fail(too_large));
    if (!head_read) {
      // The announced length settles the bound before the body is read, and sizes the buffer
      // once instead of letting it double past what the answer needs.
      const auto head = detail::response_head_length(response, head_scanned);
      head_scanned = response.size();
      if (head) {
        head_read = true;
        if (const auto length =
                detail::announced_content_length(core::ByteSpan(response).first(*head))) {
          // Subtracting from the cap cannot wrap, as the head already fits within it, while adding
          // a huge announced length to the head could. With a cap of 1000 and a head of 200, a
          // length of 800 passes and 801 is refused.
          if (*length > cap - *head) co_return finish(net_fail(too_large));
          response.reserve(*head + static_cast<std::size_t>(*length));
        }
      }
    }
    // End of stream is the normal end, whatever length was announced. It is tested before the
    // timeout flag, so an answer that is already complete still counts if the deadline passes at
    // that moment.
    if (ec == asio::error::eof) break;
    if (ec || x->timed_out) co_return finish(net_fail(ec ? ec.message() : "read cancelled"));
  }
  co_return finish(std::move(response));
}

}  // namespace

namespace detail {

std::optional<std::size_t> response_head_length(core::ByteSpan received, std::size_t scanned) {
  static constexpr std::string_view kTerminator = "\r\n\r\n";
  const std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
  // A terminator may straddle what was scanned before and what came since.
  const std::size_t from = scanned > 3 ? scanned - 3 : 0;
  // With 100 bytes scanned the search resumes at 97: a terminator starting there ends at 100 and
  // was not yet whole, while one starting at 96 would have been found before.
  const std::size_t end = text.find(kTerminator, from);
  if (end == std::string_view::npos) return std::nullopt;
  return end + kTerminator.size();
}

std::optional<std::uint64_t> announced_content_length(core::ByteSpan head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  std::optional<std::uint64_t> length;
  // Starting at the first newline skips the status line.
  std::size_t start = text.find('\n');
  while (start != std::string_view::npos && start + 1 < text.size()) {
    ++start;
    const std::size_t newline = text.find('\n', start);
    const std::string_view line =
        text.substr(start, newline == std::string_view::npos ? text.npos : newline - start);
    if (auto header = parse_header_line(line); header && header->first == "content-length") {
      std::uint64_t value = 0;
      const char* first = header->second.data();
      const char* last = first + header->second.size();
      const auto [ptr, parsed] = std::from_chars(first, last, value);
      // The whole value must be a number that fits 64 bits; something like "12abc" is passed over
      // as if the header were absent. Of several valid lengths the last one wins.
      if (parsed == std::errc() && ptr == last) length = value;
    }
    start = newline;
  }
  return length;
}

// Without a deadline no timer is started and the timed_out text goes unused. The strings are taken
// by value so that they live in the coroutine across its suspensions.
asio::awaitable<NetResult<core::Bytes>> http_exchange(
    std::string host, std::uint16_t port, std::string request, std::size_t cap,
    std::string too_large, std::size_t read_chunk,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string timed_out) {
  // The exchange and its deadline timer share a strand, so the timer never races a completion.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto x = std::make_shared<Exchange>(strand);
  NetResult<core::Bytes> result = co_await asio::co_spawn(
      strand,
      exchange_on_strand(x, std::move(host), port, std::move(request), cap, std::move(too_large),
                         read_chunk, deadline, std::move(timed_out)),
      asio::use_awaitable);
  co_return result;
}

// Content-Length counts the body's bytes, and the body is appended unchanged after the blank line.
std::string post_json_request(std::string_view host, std::string_view body,
                              std::string_view token) {
  std::string request = fmt::format(
      "POST / HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
      host, body.size(), bearer_line(token));
  request += body;
  return request;
}

}  // namespace detail

NetResult<std::pair<std::string, std::uint16_t>> parse_sync_peer_url(std::string_view peer) {
  if (peer.starts_with("https://")) return net_fail(fmt::format(fmt::runtime(kHttpsRefused), peer));
  std::string_view rest = peer;
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto port = parse_port(rest.substr(colon + 1))) {
      return std::pair{std::string(rest.substr(0, colon)), *port};
    }
  }
  return std::pair{std::string(rest), kDefaultSyncPeerPort};
}

// Returns the response undivided and does not look at its status. No deadline applies, so the wait
// lasts until the server closes or an error occurs.
asio::awaitable<NetResult<core::Bytes>> http_get(std::string host, std::uint16_t port,
                                                 std::string path, std::string token) {
  // Built before the call below moves host away.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}\r\n",
                                    path, host, bearer_line(token));
  NetResult<core::Bytes> raw =
      co_await detail::http_exchange(std::move(host), port, std::move(request), kMaxHttpGetResponse,
                                     "http-get response too large", 16384, std::nullopt, {});
  co_return raw;
}

asio::awaitable<NetResult<core::Bytes>> http_post_json(std::string host, std::uint16_t port,
                                                       std::string body, std::string token) {
  std::string request = detail::post_json_request(host, body, token);
  NetResult<core::Bytes> raw = co_await detail::http_exchange(
      std::move(host), port, std::move(request), kMaxHttpPostResponse,
      "http-sync response too large", 8192, std::nullopt, {});
  co_return raw;
}

// One deadline, fixed when the exchange starts, covers lookup, connect, write and read together.
// An HTTP error status is still a successful result here; the caller finds it in the response.
asio::awaitable<NetResult<HttpResponse>> http_get_with_timeout(
    std::string peer, std::string path, std::string token,
    std::chrono::steady_clock::duration bound) {
  auto target = parse_sync_peer_url(peer);
  if (!target) co_return std::unexpected(target.error());
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}\r\n",
                                    path, target->first, bearer_line(token));
  NetResult<core::Bytes> raw = co_await detail::http_exchange(
      target->first, target->second, std::move(request), kMaxHttpGetResponse,
      "http-get response too large", 16384, std::chrono::steady_clock::now() + bound,
      "deadline has elapsed");
  if (!raw) co_return std::unexpected(raw.error());
  co_return split_http_response(*raw);
}

std::string utf8_lossy(core::ByteSpan bytes) {
  return core::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// A fixed ASCII set, independent of the locale and well defined for negative char values, which
// std::isspace is not.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits at the first colon only, so "Host: a:80" gives "host" and "a:80". The name is lowercased
// to let callers compare it directly; a line without a colon gives nothing.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(trim(line.substr(0, colon)));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::pair{std::move(name), std::string(trim(line.substr(colon + 1)))};
}

// The body is kept byte for byte as it follows the blank line, while the head is made valid UTF-8
// before it is cut into lines. A response that ends inside its head is an error.
NetResult<HttpResponse> split_http_response(core::ByteSpan raw) {
  static constexpr std::string_view kTerminator = "\r\n\r\n";
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::size_t end = text.find(kTerminator);
  if (end == std::string_view::npos) return net_fail("bad http response (no header terminator)");
  HttpResponse response;
  response.body.assign(raw.begin() + static_cast<std::ptrdiff_t>(end + kTerminator.size()),
                       raw.end());
  const std::string head = utf8_lossy(raw.first(end));
  std::size_t start = 0;
  bool first = true;
  // The head was cut before its terminator, so its last line has no newline; it is taken up to the
  // end, and start then passes head.size() and stops the loop.
  while (start <= head.size()) {
    std::size_t newline = head.find('\n', start);
    if (newline == std::string::npos) newline = head.size();
    std::string_view line(head.data() + start, newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      // The second whitespace-separated token is the status code.
      std::size_t at = 0;
      auto token = [&]() -> std::string_view {
        while (at < line.size() && is_space(line[at])) ++at;
        const std::size_t from = at;
        while (at < line.size() && !is_space(line[at])) ++at;
        return line.substr(from, at - from);
      };
      // Drops the protocol version: of "HTTP/1.1 200 OK" the next call returns "200".
      token();
      // parse_port serves as the 16-bit number parser; a missing or unreadable code becomes status
      // 0, not an error.
      response.status = parse_port(token()).value_or(0);
    } else if (auto header = parse_header_line(line)) {
      // Repeated headers are each kept, in the order received; lines without a colon are dropped.
      response.headers.push_back(std::move(*header));
    }
    start = newline + 1;
  }
  return response;
}

}  // namespace orvane::network
