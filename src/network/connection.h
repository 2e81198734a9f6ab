// One task per TCP connection, dialed or accepted: the optional token handshake, the Height and
// PeerHello announcements, then the loop that writes the outbound queue, reads frames, keeps the
// connection alive with a Ping after 20 s without traffic and hands what arrives to the main
// loop. It ends with one PeerDisconnected event and releases its connection slot on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "network/channels.h"
#include "network/events.h"
#include "network/guarded.h"
#include "network/session_cipher.h"

namespace orvane::network {

struct ConnectionTimings {
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(20);
  std::chrono::steady_clock::duration handshake_read = std::chrono::seconds(10);
  // A connection holds a slot of the peer cap from the start; one that has not finished its
  // handshake (with a token) or sent its first valid frame (without) by then is closed, so idle
  // sockets cannot keep every peer out.
  std::chrono::steady_clock::duration establish = std::chrono::seconds(15);
};

struct ConnectionSetup {
  MainLoopChannels channels;  // events, peer lists and hellos are used
  std::optional<std::string> token;
  Role role = Role::Dialer;
  std::string advertised_address;
  std::string node_id;
  std::shared_ptr<ConnectionCount> connection_count;
  std::uint64_t height = 0;
  ConnectionTimings timings;
  // Held until the connection is established, then dropped: what the accept loop counts of a
  // source's connections that are not established yet.
  std::shared_ptr<void> pending_slot;
};

struct Registration {
  OutboundSender sender;
  std::string peer;
};

// The peer id of a connection: its remote address ("ip:port", "[ip6]:port"), or "unknown".
std::string peer_id_of(const boost::asio::ip::tcp::socket& socket);

// Spawns the connection task on the socket's executor and returns the sending end of its
// outbound queue (capacity 1024) with its peer id. The caller accounts for the connection slot
// before the call; the task releases it when it ends.
Registration register_connection(boost::asio::ip::tcp::socket socket, ConnectionSetup setup);

// TCP no-delay, errors ignored.
void enable_nodelay(boost::asio::ip::tcp::socket& socket);

void release_connection_slot(ConnectionCount& count);

// The address a connection announces: empty when it is unset or a wildcard or loopback one.
std::string announced_listen_address(const std::string& advertised);

}  // namespace orvane::network
