// A sync peer's HTTP endpoint on a loopback socket: one thread accepts connection after
// connection, reads one request (head and Content-Length body), asks the handler what to answer,
// writes it and closes. An answer may instead stall: its bytes are written and the connection is
// held open, unanswered, until the server is destroyed. Every wait is bounded.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "network/loopback.h"

namespace orvane::network::testing {

struct HttpRequest {
  std::string head;  // request line and headers
  std::string body;

  std::string path() const {  // "GET /snapshot/info HTTP/1.1" -> "/snapshot/info"
    const std::size_t first = head.find(' ');
    const std::size_t second = head.find(' ', first + 1);
    return head.substr(first + 1, second - first - 1);
  }
};

struct HttpAnswer {
  std::string bytes;
  bool stall = false;  // hold the connection open after writing `bytes`
};

inline HttpAnswer http_ok(const std::string& body, const std::string& extra_headers = "") {
  return {"HTTP/1.1 200 OK\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body};
}

// Reads one request (head, then a Content-Length body) into `got`; false when the stream fails
// first, with what arrived in `got`.
inline bool read_http_request(tcp::socket& socket, std::string& got) {
  std::array<char, 8192> buffer{};
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length) {
        got.resize(head_end + 4 + length);
        return true;
      }
    }
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return false;
    got.append(buffer.data(), n);
  }
}

class HttpPeer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  explicit HttpPeer(Handler handler)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    stop_ = true;
    thread_.join();
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  void serve() {
    std::vector<tcp::socket> held;
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      socket.non_blocking(false);
      timeval tv{5, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      HttpRequest request;
      if (!read_request(socket, request)) continue;
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(request.path());
      }
      const HttpAnswer answer = handler_(request);
      asio::write(socket, asio::buffer(answer.bytes), ec);
      if (answer.stall) held.push_back(std::move(socket));
    }
  }

  static bool read_request(tcp::socket& socket, HttpRequest& request) {
    std::string got;
    if (!read_http_request(socket, got)) return false;
    const std::size_t head_end = got.find("\r\n\r\n");
    request.head = got.substr(0, head_end);
    request.body = got.substr(head_end + 4);
    return true;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

}  // namespace orvane::network::testing
