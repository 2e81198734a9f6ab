// One task per TCP connection, dialed or accepted: the optional token handshake, the Height and
// PeerHello announcements, then the loop that writes the outbound queue, reads frames, keeps the
// connection alive with a Ping after 20 s without writing and hands what arrives to the main
// loop. A peer that sends no whole frame for kMaxSilence is closed. It ends with one
// PeerDisconnected event and releases its connection slot on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "network/channels.h"
#include "network/events.h"
#include "network/guarded.h"
#include "network/inbound_peers.h"
#include "network/session_cipher.h"

namespace orvane::network {

// How long a connection may send no whole frame before it is closed. A node writes something at
// least every keepalive period (20 s) whatever its main loop is doing, its main loop states its
// height and sends its peer list about every 30 s, so an honest peer that has nothing to say is
// heard several times within it; a socket that trickles a byte now and then, or nothing, is not.
inline constexpr std::chrono::seconds kMaxSilence{60};

struct ConnectionTimings {
  // A Ping goes out when the connection has written nothing for this long, so the peer hears
  // from us however much it sends.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(20);
  std::chrono::steady_clock::duration handshake_read = std::chrono::seconds(10);
  // A connection holds a slot of the peer cap from the start; one that has not finished its
  // handshake (with a token) or sent its first valid frame (without) by then is closed, so idle
  // sockets cannot keep every peer out.
  std::chrono::steady_clock::duration establish = std::chrono::seconds(15);
  // An established connection that has sent nothing but keepalives, hellos and peer lists for
  // this long is closed: a live node states its height every 20 s.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(180);
  std::chrono::steady_clock::duration silence = kMaxSilence;
  // A dial that has not connected by then has failed.
  std::chrono::steady_clock::duration dial = std::chrono::seconds(10);
};

// The accepted connections that are not established yet, oldest first. When the inbound cap is
// reached the accept loop closes the oldest of them for the newcomer, so sockets that never
// finish their start cannot hold the slots that established peers need.
class EstablishingConnections : public std::enable_shared_from_this<EstablishingConnections> {
 public:
  // A connection's place in the list; it leaves the list when the entry is dropped.
  class Entry {
   public:
    ~Entry();
    // How to close the connection; set by its task when it starts.
    void set_closer(std::function<void()> close);

   private:
    friend class EstablishingConnections;
    std::weak_ptr<EstablishingConnections> owner_;
    std::uint64_t id_ = 0;
  };

  std::shared_ptr<Entry> enter();
  // Closes the oldest connection that has a closer and is not being closed already; false when
  // there is none.
  bool close_oldest();
  std::size_t size() const;

 private:
  struct Waiting {
    std::function<void()> close;
    bool closing = false;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Waiting> entries_;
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
  // Held while the connection lives: what the accept loop counts of its inbound connections.
  std::shared_ptr<void> inbound_slot;
  // The accepted connection's place among those not established yet (none for a dial).
  std::shared_ptr<EstablishingConnections::Entry> establishing;
  // The accepted connection's record among the inbound peers that may make room at the cap
  // (none for a dial); held while the connection lives.
  std::shared_ptr<InboundPeers::Entry> inbound_record;
};

struct Registration {
  OutboundSender sender;
  std::string peer;
};

// The peer id of a connection: its remote address ("ip:port", "[ip6]:port"), or "unknown".
std::string peer_id_of(const boost::asio::ip::tcp::socket& socket);

// Registers the connection with the main loop (setup.channels.registrations), then spawns its
// task on the socket's executor, and returns the sending end of its outbound queue (capacity
// 1024) with its peer id. The caller accounts for the connection slot before the call; the task
// releases it when it ends.
Registration register_connection(boost::asio::ip::tcp::socket socket, ConnectionSetup setup);

// TCP no-delay, errors ignored.
void enable_nodelay(boost::asio::ip::tcp::socket& socket);

void release_connection_slot(ConnectionCount& count);

// The address a connection announces: empty when it is unset or a wildcard or loopback one.
std::string announced_listen_address(const std::string& advertised);

}  // namespace orvane::network
