// The client a request came from, as the methods that ration by client see it. The connection
// that answers a request names its client for the time of the answer; a call made in-process,
// outside any connection, has no client.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace orvane::rpc {

// The text a client is counted under: an IPv4 address whole (a mapped IPv6 form counts as the
// IPv4 address), an IPv6 address by its first 64 bits, since one host commonly holds a whole
// /64 and could otherwise take a fresh budget for every request.
std::string request_source_key(const boost::asio::ip::address& client);

// The dotted text of an IPv4 address, as the address's own to_string() writes it, without the
// formatted printing that costs more than a small request's whole parse.
std::string ipv4_text(const boost::asio::ip::address_v4& address);

// Names the client of the requests answered on this thread while it lives.
class RequestSourceScope {
 public:
  explicit RequestSourceScope(std::optional<std::string> source);
  ~RequestSourceScope();
  RequestSourceScope(const RequestSourceScope&) = delete;
  RequestSourceScope& operator=(const RequestSourceScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The key of the client whose request this thread is answering; none outside a connection.
std::optional<std::string> current_request_source();

}  // namespace orvane::rpc
