// The accept loop of the P2P listening socket. Each accepted socket passes the filters in order
// (private source addresses, the allowlist, the connections of its source address, the cap on
// live inbound connections), then is registered with the main loop, gets its connection task and
// receives our known-address list. At the cap, the oldest inbound connection that is not
// established yet is closed for the newcomer, or else the least useful established one
// (InboundPeers); dialed connections are not counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/connection.h"
#include "network/events.h"
#include "network/guarded.h"
#include "network/inbound_peers.h"
#include "network/p2p_network.h"

namespace orvane::network {

// Everything the accept loop uses, copied or shared from the P2P layer when it is spawned.
// Connections one source address may hold before they are established; established peers
// do not count.
inline constexpr std::size_t kMaxPendingPerSource = 4;
// Inbound connections one source address may hold at all, whatever their ports.
inline constexpr std::size_t kMaxConnectionsPerSource = 8;

// Slots per source address: the not-yet-established inbound connections of each source, or all
// of its live ones.
class PendingSources : public std::enable_shared_from_this<PendingSources> {
 public:
  explicit PendingSources(std::size_t per_source = kMaxPendingPerSource)
      : per_source_(per_source) {}
  // A slot held until its holder lets go; null when the source holds its share already.
  std::shared_ptr<void> take(const boost::asio::ip::address& source);
  std::size_t held(const boost::asio::ip::address& source) const;
  // Over all sources.
  std::size_t total() const;

 private:
  void release(const boost::asio::ip::address& source);

  const std::size_t per_source_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, std::size_t> held_;  // only sources holding a slot
  std::size_t total_ = 0;
};

struct InboundAcceptState {
  bool allow_private_inbound = false;
  std::set<std::string> allowlist;  // empty: none configured, everyone passes
  std::size_t max_peers = kDefaultMaxPeers;
  std::shared_ptr<ConnectionCount> connection_count;
  MainLoopChannels channels;
  SharedGuarded<std::string> shared_advertised_address;
  std::string node_id;
  std::optional<std::string> token;
  std::uint64_t announced_height = 0;  // the height announced when live_height is not set
  // The node's current height, read at each accept: a peer that connects learns the height the
  // node has then, not the one it had when the loop began accepting.
  std::shared_ptr<const std::atomic<std::uint64_t>> live_height;
  SharedGuarded<std::set<std::string>> known_addresses;
  ConnectionTimings timings;
  // After a failed accept: a listener out of descriptors fails every accept at once, and
  // retrying without a pause would spin.
  std::chrono::steady_clock::duration accept_error_pause = std::chrono::milliseconds(100);
  std::shared_ptr<PendingSources> pending_sources = std::make_shared<PendingSources>();
  // Every live inbound connection holds a slot here; their total is what the cap counts.
  std::shared_ptr<PendingSources> connected_sources =
      std::make_shared<PendingSources>(kMaxConnectionsPerSource);
  std::shared_ptr<EstablishingConnections> establishing =
      std::make_shared<EstablishingConnections>();
  // The established ones, and what they did for the node (credited by the main loop).
  std::shared_ptr<InboundPeers> inbound_peers = std::make_shared<InboundPeers>();
  // Sources refused for misbehaviour, and the clock their bans are read by.
  std::shared_ptr<const SourceBans> bans = std::make_shared<SourceBans>();
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
};

InboundAcceptState inbound_accept_state(const P2pNetwork& net, bool allow_private_inbound);

// Loops until the listener is closed. Refused sockets are closed with a warning (those of banned
// sources with a warning per ban period at most).
boost::asio::awaitable<void> accept_inbound_connections(boost::asio::ip::tcp::acceptor listener,
                                                        InboundAcceptState state);

// 0.0.0.0, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; ::, ::1, fc00::/7, fe80::/10. An
// IPv4-mapped IPv6 address is judged by the IPv6 rules alone.
bool is_private_source(const boost::asio::ip::address& ip);

// An entry equal to "ip:port", or whose text before its first ':' is the IP (so an entry with
// a port admits its IP from any port). IPv6 texts are written without brackets.
bool allowlist_admits(const std::set<std::string>& allowlist, const boost::asio::ip::address& ip,
                      std::uint16_t port);

}  // namespace orvane::network
