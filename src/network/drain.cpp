#include "network/drain.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "network/detail/log.h"
#include "network/peer_address.h"

namespace orvane::network {
namespace {

using SteadyTime = P2pNetwork::SteadyTime;

// Dial failures hold an address back this long; peer lists go out this often.
constexpr std::int64_t kDialBackoffSeconds = 30;
constexpr std::int64_t kPeerExchangeSeconds = 30;
// Addresses from peer lists are a stranger's word: at most this many dials started a minute;
// the rest of a list is dropped (it comes again with the next exchange).
constexpr std::size_t kListedDialsPerMinute = 8;
constexpr std::int64_t kListedDialWindowSeconds = 60;

std::int64_t whole_seconds_between(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// An address that cannot lead to a peer: a wildcard or loopback one, or none.
bool unusable_address(const std::string& addr) {
  return addr.empty() || addr.starts_with("0.0.0.0:") || addr.starts_with("127.0.0.1:");
}

// The text before the first ':' of a connection key; empty for a key without one ("unknown").
std::string key_host(const std::string& key) {
  const std::size_t colon = key.find(':');
  return colon == std::string::npos ? std::string() : key.substr(0, colon);
}

void insert_known(std::set<std::string>& known, const std::string& addr) {
  if (known.size() < kMaxKnownAddresses) known.insert(addr);
}

void register_new_connections(P2pNetwork& net) {
  while (auto item = net.channels.registrations.try_receive()) {
    // A connection closed for this newcomer may not have reported its end yet; its queue says so.
    if (net.peers.size() >= net.max_peers) {
      std::erase_if(net.peers, [](const auto& peer) {
        const auto& queue = peer.second.queue();
        return !queue || queue->closed();
      });
    }
    // Refused by dropping the write handle: the connection ends and reports its disconnect. A
    // dial that was under way when its address was banned ends here too.
    if (net.peers.size() >= net.max_peers || net.banned(item->peer)) continue;
    const std::string key = item->peer;
    net.peers.insert_or_assign(key, std::move(item->sender));
    for (auto it = net.pending_hellos.begin(); it != net.pending_hellos.end();) {
      if (it->advertised != key) {
        ++it;
        continue;
      }
      PendingHello parked = std::move(*it);
      it = net.pending_hellos.erase(it);
      resolve_duplicate_connection(net, parked.peer, parked.advertised, parked.node_id);
    }
    net.pending_dials->with([&](auto& pending) { return pending.erase(key); });
  }
}

void prune_dial_failures(P2pNetwork& net) {
  const SteadyTime now = net.clock();
  net.dial_failures->with([&](auto& failures) {
    return std::erase_if(failures, [&](const auto& entry) {
      return whole_seconds_between(entry.second, now) >= kDialBackoffSeconds;
    });
  });
}

void dial_listed_addresses(P2pNetwork& net) {
  for (const std::vector<std::string>& list : net.channels.peer_lists.drain()) {
    for (const std::string& text : list) {
      const std::string addr = normalized_address_text(text);
      // A banned address is neither dialed nor passed on to other peers.
      if (addr == net.listen_address || unusable_address(addr) || net.banned(addr)) continue;
      const SteadyTime now = net.clock();
      const bool backing_off = net.dial_failures->with([&](auto& failures) {
        auto it = failures.find(addr);
        return it != failures.end() && whole_seconds_between(it->second, now) < kDialBackoffSeconds;
      });
      if (backing_off || net.peers.contains(addr)) continue;
      net.known_addresses->with([&](auto& known) {
        insert_known(known, addr);
        return 0;
      });
      if (whole_seconds_between(net.listed_dial_window_start, now) >= kListedDialWindowSeconds) {
        net.listed_dial_window_start = now;
        net.listed_dials_in_window = 0;
      }
      if (net.listed_dials_in_window >= kListedDialsPerMinute) continue;
      std::shared_ptr<void> slot = net.listed_dial_slots->take();
      if (!slot) continue;
      if (net.dial_peer(addr, std::move(slot))) ++net.listed_dials_in_window;
    }
  }
}

void check_hello(P2pNetwork& net, const HelloItem& hello) {
  const std::string& conn = hello.peer;
  const auto [host, port] = normalize_peer_address(hello.advertised);
  const std::string addr = host + ":" + std::to_string(port);
  if (unusable_address(addr)) {
    net.known_addresses->with([&](auto& known) { return known.erase(conn); });
    net.advertised_by_connection[conn] = std::string();
    return;
  }
  // A hello that leads back to this node itself.
  if (addr == net.shared_advertised_address->copy() || addr == net.listen_address) return;
  if (key_host(conn) != host) {
    p2p_log()->debug(
        "(Network) PeerHello from {} advertises {} on a different source IP — ignoring ([N-4])",
        conn, addr);
    return;
  }
  // The known addresses stay locked until this hello is settled, the tie-break included.
  net.known_addresses->with([&](auto& known) {
    if (conn != addr) known.erase(conn);
    insert_known(known, addr);
    net.advertised_by_connection[conn] = addr;
    if (conn == addr) return 0;
    if (net.peers.contains(addr) && net.peers.contains(conn)) {
      resolve_duplicate_connection(net, conn, addr, hello.node_id);
    } else if (net.peers.contains(conn)) {
      // One parked hello per connection: a peer repeating its hello replaces the earlier one
      // rather than growing the list.
      PendingHello parked{conn, addr, hello.node_id};
      auto same = std::find_if(net.pending_hellos.begin(), net.pending_hellos.end(),
                               [&](const PendingHello& p) { return p.peer == conn; });
      if (same != net.pending_hellos.end()) {
        *same = std::move(parked);
      } else {
        net.pending_hellos.push_back(std::move(parked));
      }
    }
    return 0;
  });
}

void exchange_peer_lists(P2pNetwork& net) {
  const SteadyTime now = net.clock();
  if (whole_seconds_between(net.last_peer_exchange, now) < kPeerExchangeSeconds) return;
  net.last_peer_exchange = now;
  for (const auto& [key, sender] : net.peers)
    P2pNetwork::send_peer_list(sender, *net.known_addresses);
}

void forget_peer(P2pNetwork& net, const std::string& key) {
  net.peers.erase(key);
  net.advertised_by_connection.erase(key);
  std::erase_if(net.pending_hellos, [&](const PendingHello& parked) {
    return parked.peer == key || parked.advertised == key;
  });
}

}  // namespace

void resolve_duplicate_connection(P2pNetwork& net, const std::string& conn, const std::string& adv,
                                  const std::string& id) {
  if (!net.peers.contains(conn) || !net.peers.contains(adv)) return;
  const std::string own = net.shared_advertised_address->copy();
  // std::string compares as unsigned bytes, then by length: the order both ends agree on.
  if (std::tie(own, net.node_id) < std::tie(adv, id)) {
    net.peers.erase(conn);
  } else {
    net.peers.erase(adv);
  }
}

std::optional<NetworkEvent> drain_network_events(P2pNetwork& net) {
  // The event is taken before the registrations are: a connection is registered before its task
  // runs, so the connection of any event taken is in the table by the time the event is handled,
  // even one registered while this drain ran.
  std::optional<NetworkEvent> event = net.channels.events.try_receive();
  register_new_connections(net);
  prune_dial_failures(net);
  dial_listed_addresses(net);
  for (const HelloItem& hello : net.channels.hellos.drain()) check_hello(net, hello);
  exchange_peer_lists(net);

  if (event && event->kind == NetworkEvent::Kind::PeerDisconnected) forget_peer(net, event->peer);
  return event;
}

}  // namespace orvane::network
