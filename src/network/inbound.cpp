/*
 * Accepts inbound TCP connections and decides which of them may stay before any is registered. The
 * accept loop takes each socket through the ban, private-range and allowlist checks, then a slot
 * for its source address, a second slot for connections not yet established, and last the overall
 * cap. Slots are shared handles whose destruction gives the count back, so a refusal at a later
 * step undoes the earlier ones simply by ending the loop pass. A connection that passes is
 * recorded, registered together with its slots and sent the known addresses.
 */
#include "network/inbound.h"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "network/detail/log.h"
#include "network/detail/pacing.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The brackets keep an IPv6 address apart from its port: ::1 with port 8000 reads [::1]:8000.
std::string endpoint_text(const tcp::endpoint& remote) {
  if (remote.address().is_v6())
    return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
  return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

// True when the socket passes the private and allowlist filters; a refused one is closed with
// its warning.
bool admit(tcp::socket& socket, const tcp::endpoint& remote, const InboundAcceptState& state) {
  const asio::ip::address ip = remote.address();
  error_code ignored;
  // Bans are looked up by address without the port and come first, so an address that is banned is
  // refused even when the allowlist names it.
  if (state.bans->banned(ip.to_string(), state.clock())) {
    socket.close(ignored);
    p2p_warn_limited("banned source",
                     "(Network) Rejected inbound connection from {}: refused for misbehaviour",
                     endpoint_text(remote));
    return false;
  }
  if (!state.allow_private_inbound && is_private_source(ip)) {
    socket.close(ignored);
    p2p_warn_limited("private source",
                     "(Network) Rejected inbound connection from private address {} (H-13)",
                     ip.to_string());
    return false;
  }
  // An empty allowlist filters nothing.
  if (!state.allowlist.empty() && !allowlist_admits(state.allowlist, ip, remote.port())) {
    socket.close(ignored);
    p2p_warn_limited(
        "source not allowed",
        "(Network) Rejected inbound connection from {} (not in allowed_peers whitelist, [X-2])",
        endpoint_text(remote));
    return false;
  }
  return true;
}

// Room under the inbound cap, made when it is reached by closing the oldest connection that is
// not established yet, or else the least useful established one. Closing takes a moment, so the
// count may pass the cap by those being closed, never beyond twice the cap.
bool room_under_cap(tcp::socket& socket, const tcp::endpoint& remote,
                    const InboundAcceptState& state) {
  const std::size_t live = state.connected_sources->total();
  // The newcomer's own slot is among those counted.
  if (live <= state.max_peers) return true;
  // With max_peers at 50, a count of 50 passes above, 51 to 100 must close another connection
  // first, and 101 is dropped without closing any.
  if (live <= 2 * state.max_peers) {
    // The newcomer cannot be picked here or by evict: the accept loop enters it into both sets
    // only after this function returns true.
    if (state.establishing->close_oldest()) return true;
    if (auto evicted = state.inbound_peers->evict(std::chrono::steady_clock::now())) {
      p2p_warn_limited(
          "evicted peer",
          "(Network) {} evicted for {}: the least useful inbound peer while the cap is reached",
          *evicted, endpoint_text(remote));
      return true;
    }
  }
  // Reached past twice the cap, and also below that when there was nothing to close.
  p2p_warn_limited("inbound cap", "(Network) Inbound connection cap reached ({}), dropping {}",
                   state.max_peers, endpoint_text(remote));
  error_code ignored;
  socket.close(ignored);
  return false;
}

}  // namespace

bool is_private_source(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (b == asio::ip::address_v4::bytes_type{0, 0, 0, 0}) return true;
    // The mask on the second byte covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32
    // and does not match.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  const asio::ip::address_v6 v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  // fc00::/7 (first byte fc or fd) and link-local fe80::/10 (fe80 to febf).
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool allowlist_admits(const std::set<std::string>& allowlist, const asio::ip::address& ip,
                      std::uint16_t port) {
  const std::string ip_text = ip.to_string();
  const std::string with_port = fmt::format("{}:{}", ip_text, port);
  for (const std::string& entry : allowlist) {
    if (entry == with_port || entry.substr(0, entry.find(':')) == ip_text) return true;
  }
  return false;
}

// Returns null once the source holds per_source_ slots. Check and count happen under one lock, so
// two callers cannot both take the last slot. The shared_ptr<void> still runs ~Slot, because it
// keeps the deleter of the type it was made with.
std::shared_ptr<void> PendingSources::take(const asio::ip::address& source) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(source);
  if (found != held_.end() && found->second >= per_source_) return nullptr;
  ++held_[source];
  ++total_;
  // The slot gives itself back when its last holder lets go.
  struct Slot {
    // Weak, so a slot does not keep the counter alive; one that outlives it has nothing to give
    // back to.
    std::weak_ptr<PendingSources> owner;
    asio::ip::address source;
    ~Slot() {
      if (auto sources = owner.lock()) sources->release(source);
    }
  };
  // Filled in place: a temporary slot would give itself back while the lock is held.
  auto slot = std::make_shared<Slot>();
  // This needs the counter itself to be owned by a shared_ptr; otherwise the pointer is empty and
  // the slot would never be returned.
  slot->owner = weak_from_this();
  slot->source = source;
  return slot;
}

std::size_t PendingSources::held(const asio::ip::address& source) const {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(source);
  return found == held_.end() ? 0 : found->second;
}

void PendingSources::release(const asio::ip::address& source) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(source);
  // Leaving before total_ is touched keeps an unknown source from wrapping the unsigned count.
  if (found == held_.end()) return;
  --total_;
  // Dropping the entry at zero keeps the map to the sources that hold a slot now, not every
  // address ever seen.
  if (--found->second == 0) held_.erase(found);
}

std::size_t PendingSources::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// The allowlist is copied by value, so a later change to the network's own list does not reach a
// running loop. The slot counters, the establishing set and the accept pause are not set here and
// keep what the state is constructed with.
InboundAcceptState inbound_accept_state(const P2pNetwork& net, bool allow_private_inbound) {
  InboundAcceptState state;
  state.allow_private_inbound = allow_private_inbound;
  if (net.allowlist) state.allowlist = *net.allowlist;
  state.max_peers = net.max_peers;
  state.connection_count = net.connection_count;
  state.channels = net.channels;
  state.shared_advertised_address = net.shared_advertised_address;
  state.node_id = net.node_id;
  state.token = net.auth_token;
  state.announced_height = net.announced_height;
  state.live_height = net.live_height;
  state.known_addresses = net.known_addresses;
  state.timings = net.timings;
  state.bans = net.bans;
  state.inbound_peers = net.inbound_peers;
  state.clock = net.clock;
  return state;
}

asio::awaitable<void> accept_inbound_connections(tcp::acceptor listener, InboundAcceptState state) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed listener is the node shutting down; anything else is retried after a pause.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      p2p_warn_limited("accept error", "(Network) Accept error: {}", ec.message());
      // Without the pause an error that persists, such as running out of file descriptors, would
      // make the loop spin.
      co_await detail::pause(state.accept_error_pause);
      continue;
    }
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) continue;  // the peer is already gone
    enable_nodelay(socket);
    if (!admit(socket, remote, state)) continue;
    // Taken before room_under_cap, which reads the total of this same counter and expects the
    // newcomer in it.
    std::shared_ptr<void> inbound_slot = state.connected_sources->take(remote.address());
    if (!inbound_slot) {
      p2p_warn_limited(
          "source connections",
          "(Network) Rejected inbound connection from {}: {} connection(s) from it already",
          endpoint_text(remote), kMaxConnectionsPerSource);
      socket.close(ec);
      continue;
    }
    std::shared_ptr<void> pending_slot = state.pending_sources->take(remote.address());
    if (!pending_slot) {
      p2p_warn_limited(
          "source pending connections",
          "(Network) Rejected inbound connection from {}: {} connection(s) from it are not established yet",
          endpoint_text(remote), kMaxPendingPerSource);
      socket.close(ec);
      continue;
    }
    if (!room_under_cap(socket, remote, state)) continue;

    p2p_info_limited("Incoming connection", "(Network) Incoming connection from {}",
                     endpoint_text(remote));
    // Counted only past the last refusal, so no path that drops the socket has to undo it.
    state.connection_count->increment();
    // Must precede the registration, since peer_id_of reads the socket that is moved away there.
    std::shared_ptr<InboundPeers::Entry> record = state.inbound_peers->enter(
        peer_id_of(socket), remote.address(), std::chrono::steady_clock::now());
    // The height given is read from live_height for each connection when there is one, else it is
    // the announced height copied at set-up. Both slots move into the setup, so they last beyond
    // this loop pass.
    Registration registration = state.shared_advertised_address->with([&](std::string& advertised) {
      return register_connection(
          std::move(socket),
          ConnectionSetup{state.channels, state.token, Role::Acceptor, advertised, state.node_id,
                          state.connection_count,
                          state.live_height ? state.live_height->load() : state.announced_height,
                          state.timings, std::move(pending_slot), std::move(inbound_slot),
                          state.establishing->enter(), std::move(record)});
    });
    P2pNetwork::send_peer_list(registration.sender, *state.known_addresses);
  }
}

}  // namespace orvane::network
