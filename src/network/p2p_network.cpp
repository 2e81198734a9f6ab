/*
 * Moves encoded messages into the outbound queues of connected peers, opens new connections, and
 * closes and bans sources that misbehave. dial_peer runs its checks on the main loop, marks the
 * address pending and spawns a task; the task resolves, connects, registers the connection and
 * clears the mark, working from copies and shared handles so that the peer table is left to the
 * main loop. Bans are consulted twice: on the address as given, and on each endpoint before
 * connecting to it.
 */
#include "network/p2p_network.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "network/detail/log.h"
#include "network/peer_address.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = WireMessage::Kind;

// What a dial task takes with it: copies made when the dial was decided.
struct DialContext {
  std::string address;
  ConnectionSetup setup;
  SharedGuarded<std::set<std::string>> pending_dials;
  SharedGuarded<std::set<std::string>> known_addresses;
  SharedGuarded<std::map<std::string, P2pNetwork::SteadyTime>> dial_failures;
  SteadyClock clock;
  std::shared_ptr<const SourceBans> bans;
  std::shared_ptr<void> slot;  // given back when the dial has connected or failed
};

// "host:port" split for the resolver; brackets of an IPv6 host are dropped.
std::pair<std::string, std::string> resolver_query(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  // Without a colon, substr keeps the whole text as host and the port is left empty. "[::1]:5000"
  // gives "::1" and "5000".
  std::string host = address.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// The context is taken by value so that it lives on in the coroutine after dial_peer has returned.
// Both outcomes clear the pending mark; an address left there could not be dialed again.
asio::awaitable<void> dial_peer_task(DialContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto [host, port] = resolver_query(ctx.address);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  // One bound for resolving and connecting: an address that never answers must not hold its
  // dial (and the slot it may count against) for as long as the system would let it. The task
  // runs on a strand of its own, so the deadline's handler never runs beside it.
  auto timed_out = std::make_shared<bool>(false);
  // The deadline's handler also runs when cancelled, possibly after the coroutine has finished, so
  // what it holds is shared, not local. attempt is empty when no connect is in progress.
  auto attempt = std::make_shared<std::optional<tcp::socket>>();
  asio::steady_timer deadline(executor);
  deadline.expires_after(ctx.setup.timings.dial);
  deadline.async_wait([timed_out, attempt, resolver](const error_code& wait_ec) {
    if (wait_ec) return;
    *timed_out = true;
    // Whichever wait is in progress, cancelling the resolver or closing the socket completes it
    // with an error and lets the coroutine go on.
    resolver->cancel();
    error_code ignored;
    if (*attempt) (*attempt)->close(ignored);
  });
  error_code ec;
  auto endpoints =
      co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  std::optional<tcp::socket> connected;
  std::string error = "could not resolve to any address";
  if (ec) {
    error = ec.message();
  } else {
    for (const auto& entry : endpoints) {
      // The deadline fires once, so another attempt after it would have no bound.
      if (*timed_out) break;
      // A name may lead to an address that is refused for misbehaviour.
      if (ctx.bans->banned(entry.endpoint().address().to_string(), ctx.clock())) {
        error = "address refused for misbehaviour";
        continue;
      }
      attempt->emplace(executor);
      error_code connect_ec;
      co_await (*attempt)->async_connect(entry.endpoint(),
                                         asio::redirect_error(asio::use_awaitable, connect_ec));
      // A connect can succeed just as the deadline's handler runs and closes the socket, so both
      // are tested.
      if (!connect_ec && !*timed_out) {
        connected.emplace(std::move(**attempt));
        attempt->reset();
        break;
      }
      error = connect_ec.message();
      attempt->reset();
    }
  }
  deadline.cancel();
  if (*timed_out && !connected) error = "dial timed out";
  auto forget_pending = [&] {
    ctx.pending_dials->with([&](auto& pending) { return pending.erase(ctx.address); });
  };
  if (!connected) {
    // Said, not only traced: an operator whose bootnode is down or misspelt would otherwise see
    // the same "Dialing" line forever. Peer lists can name many dead addresses, hence the limit.
    p2p_warn_limited("Failed to dial", "(Network) Failed to dial {}: {}", ctx.address, error);
    // Recorded before the pending mark goes, so a reader who finds the mark gone can then find the
    // failure.
    ctx.dial_failures->with([&](auto& failures) {
      failures[ctx.address] = ctx.clock();
      return 0;
    });
    forget_pending();
    co_return;
  }
  enable_nodelay(*connected);
  ctx.setup.connection_count->increment();
  Registration registration = register_connection(std::move(*connected), ctx.setup);
  // The mark stays until register_connection has returned, so dial_peer refuses a second dial
  // during the handover.
  forget_pending();
  p2p_log()->info("(Network) Connected to {}", ctx.address);
  P2pNetwork::send_peer_list(registration.sender, *ctx.known_addresses);
}

}  // namespace

std::optional<WireMessage> message_for_topic(std::string_view topic, core::ByteSpan bytes) {
  static const std::pair<std::string_view, Kind> kByteTopics[] = {
      {kTopicBlocks, Kind::Block},
      {kTopicTransactions, Kind::Transaction},
      {kTopicPozResults, Kind::PozResult},
      {kTopicBlockSyncRequest, Kind::BlockSyncRequest},
      {kTopicBlockSyncResponse, Kind::BlockSyncResponse},
      {kTopicSnapshotRequest, Kind::SnapshotRequest},
      {kTopicSnapshotResponse, Kind::SnapshotResponse},
      {kTopicSnapshotChunk, Kind::SnapshotChunk},
  };
  for (const auto& [name, kind] : kByteTopics) {
    if (topic == name)
      return WireMessage::with_payload(kind, core::Bytes(bytes.begin(), bytes.end()));
  }
  if (topic == kTopicHeight) {
    std::uint64_t height = 0;
    if (bytes.size() == 8) {
      // Byte 7 is the most significant and goes in first; 02 01 and six zero bytes give 258.
      for (int i = 7; i >= 0; --i) height = (height << 8) | bytes[static_cast<std::size_t>(i)];
    }
    return WireMessage::height_of(height);
  }
  return std::nullopt;
}

std::string make_node_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{:016x}", nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

// Declaration order matters: listen_address, timings and clock come before the members built from
// them, and setup's own listen_address is already moved from by then.
P2pNetwork::P2pNetwork(asio::any_io_executor executor, P2pSetup setup)
    : listen_address(std::move(setup.listen_address)),
      node_id(std::move(setup.node_id)),
      auth_token(std::move(setup.auth_token)),
      allowlist(std::move(setup.allowlist)),
      max_peers(setup.max_peers),
      known_addresses(make_guarded<std::set<std::string>>()),
      pending_dials(make_guarded<std::set<std::string>>()),
      dial_failures(make_guarded<std::map<std::string, SteadyTime>>()),
      shared_advertised_address(make_guarded<std::string>(listen_address)),
      connection_count(std::make_shared<ConnectionCount>()),
      timings(setup.timings),
      clock(std::move(setup.clock)),
      inbound_peers(std::make_shared<InboundPeers>(timings.keepalive)),
      last_peer_exchange(clock()),
      executor_(std::move(executor)) {}

void P2pNetwork::set_external_addresses(const std::vector<std::string>& addresses) {
  known_addresses->with([&](auto& known) {
    for (const auto& a : addresses) known.insert(normalized_address_text(a));
    return 0;
  });
  // The wildcard is no address a peer could dial. Replacing listen_address also makes dial_peer
  // refuse the external address as our own, and later dials announce the new one.
  if (listen_address.starts_with("0.0.0.0:") && !addresses.empty()) {
    listen_address = normalized_address_text(addresses.front());
    shared_advertised_address->with([&](auto& advertised) {
      advertised = listen_address;
      return 0;
    });
  }
}

bool P2pNetwork::dial_peer(std::string_view raw_address, std::shared_ptr<void> slot) {
  const std::string address = normalized_address_text(raw_address);
  if (address == listen_address) return false;
  if (banned(address)) return false;
  // A connected peer that advertised an empty address is turned away before the known set is
  // written, so this call does not add its key to the peer lists sent out.
  if (auto hello = advertised_by_connection.find(address);
      hello != advertised_by_connection.end() && hello->second.empty() && peers.contains(address)) {
    return false;
  }
  // No allowlist admits every address; an allowlist that is empty admits none.
  if (allowlist && (allowlist->empty() || !allowlist->contains(address))) return false;
  if (peers.size() >= max_peers) return false;
  known_addresses->with([&](auto& known) {
    if (known.size() < kMaxKnownAddresses) known.insert(address);
    return 0;
  });
  if (peers.contains(address)) return false;
  for (const auto& [peer, announced] : advertised_by_connection) {
    if (announced == address && peers.contains(peer)) return false;
  }
  // Inserting is test and claim in one locked step. It comes after the other checks because the
  // dial task is what removes the mark, so a later refusal would leave the address blocked.
  const bool fresh =
      pending_dials->with([&](auto& pending) { return pending.insert(address).second; });
  if (!fresh) return false;

  // The advertised address and height are those of this moment. The slot moves into the task; on
  // the refusals above, this call's hold on it ends with the return.
  DialContext ctx{
      address,
      ConnectionSetup{channels,
                      auth_token,
                      Role::Dialer,
                      shared_advertised_address->copy(),
                      node_id,
                      connection_count,
                      announced_height,
                      timings,
                      {},
                      {},
                      {},
                      {}},
      pending_dials,
      known_addresses,
      dial_failures,
      clock,
      bans,
      std::move(slot),
  };
  asio::co_spawn(asio::make_strand(executor_), dial_peer_task(std::move(ctx)), asio::detached);
  return true;
}

bool P2pNetwork::penalize(const std::string& peer, Misbehaviour what) {
  const std::string source = source_of_peer(peer);
  if (!misbehaviour.add(source, misbehaviour_points(what))) return false;
  // The ban comes before the connections are closed, so a reconnect finds it in force. Two refused
  // blocks, 50 + 50, get here.
  bans->ban(source, clock() + kMisbehaviourBanPeriod);
  std::size_t dropped = 0;
  // Drops the source's connections whatever their port. peer is read again for the log after the
  // erasing, so it must not refer to a key stored in peers.
  for (auto it = peers.begin(); it != peers.end();) {
    if (source_of_peer(it->first) == source) {
      it = peers.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  p2p_log()->warn(
      "(Network) Peer {} misbehaved (last: {}); {} connection(s) of {} closed, refused for {}s",
      peer, misbehaviour_text(what), dropped, source, kMisbehaviourBanPeriod.count());
  return true;
}

void P2pNetwork::credit(const std::string& peer, Delivery what) {
  inbound_peers->credit(peer, what);
}

bool P2pNetwork::banned(std::string_view address) const {
  return bans->banned(source_of_peer(address), clock());
}

void P2pNetwork::broadcast(const core::Bytes& body) {
  for (auto it = peers.begin(); it != peers.end();) {
    switch (it->second.try_send(body)) {
      case QueueSend::Queued: ++it; break;
      case QueueSend::Full:
        p2p_log()->debug("(Network) Peer {} write channel full — message dropped", it->first);
        ++it;
        break;
      case QueueSend::Closed:
        p2p_log()->debug("(Network) Peer {} write channel closed", it->first);
        // erase returns the next entry, so this case must not advance the iterator again.
        it = peers.erase(it);
        break;
    }
  }
}

bool P2pNetwork::unicast(const std::string& peer, const WireMessage& message) {
  const core::Bytes body = message.to_bytes();
  auto it = peers.find(peer);
  if (it == peers.end()) return false;
  // A closed queue gives false like a full one, and its entry stays in the table for broadcast to
  // remove.
  return it->second.try_send(body) == QueueSend::Queued;
}

void P2pNetwork::send_peer_list(const OutboundSender& sender,
                                Guarded<std::set<std::string>>& known) {
  // The set is copied under its lock and encoded afterwards, which keeps the lock short. The
  // method is static because a dial task calls it without the network object. A full queue loses
  // the list unreported.
  std::vector<std::string> addresses =
      known.with([](auto& set) { return std::vector<std::string>(set.begin(), set.end()); });
  if (addresses.empty()) return;
  sender.try_send(WireMessage{WireMessage::PeerList{std::move(addresses)}}.to_bytes());
}

std::vector<std::string> P2pNetwork::peer_list() const {
  return known_addresses->with(
      [](auto& set) { return std::vector<std::string>(set.begin(), set.end()); });
}

void P2pNetwork::publish(std::string_view topic, core::ByteSpan bytes) {
  auto message = message_for_topic(topic, bytes);
  if (!message) return;
  broadcast(message->to_bytes());
}

}  // namespace orvane::network
