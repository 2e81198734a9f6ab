// The node's peer-to-peer layer: the table of connected peers with one outbound queue each, the
// known, pending and failed addresses, the allowlist, dialing, gossip by topic, sending to one
// peer and the peer-list exchange. It lives on the main loop; dial and connection tasks hold
// copies of its shared handles and reach the main loop through its four channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/bytes.h"
#include "network/channels.h"
#include "network/connection.h"
#include "network/events.h"
#include "network/guarded.h"
#include "network/inbound_peers.h"
#include "network/misbehaviour.h"
#include "network/wire_message.h"

namespace orvane::network {

inline constexpr std::string_view kTopicBlocks = "orvane-blocks";
inline constexpr std::string_view kTopicTransactions = "orvane-txs";
inline constexpr std::string_view kTopicPozResults = "orvane-poz-results";
inline constexpr std::string_view kTopicBlockSyncRequest = "orvane-block-sync-req";
inline constexpr std::string_view kTopicBlockSyncResponse = "orvane-block-sync-resp";
inline constexpr std::string_view kTopicSnapshotRequest = "orvane-snapshot-req";
inline constexpr std::string_view kTopicSnapshotResponse = "orvane-snapshot-resp";
inline constexpr std::string_view kTopicSnapshotChunk = "orvane-snapshot-chunk";
inline constexpr std::string_view kTopicHeight = "orvane-height";

// Known addresses that dialing records; beyond this a dial still proceeds but is not recorded.
inline constexpr std::size_t kMaxKnownAddresses = 2048;
inline constexpr std::size_t kDefaultMaxPeers = 50;
inline constexpr std::size_t kMaxListedDialsInFlight = 4;

// The message published bytes become on a topic; nothing for a topic outside the table. On the
// height topic exactly 8 bytes are read as a little-endian u64, any other length gives 0.
std::optional<WireMessage> message_for_topic(std::string_view topic, core::ByteSpan bytes);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct P2pSetup {
  std::string listen_address;  // the bound listen address, "host:port"
  std::string node_id;
  std::optional<std::string> auth_token;
  std::optional<std::set<std::string>> allowlist;
  std::size_t max_peers = kDefaultMaxPeers;
  ConnectionTimings timings;
  // The time of dial failures, their back-off and the peer-exchange period.
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The node identity: Unix time in nanoseconds, lower-case hex, zero-padded to 16 digits.
std::string make_node_id();

class P2pNetwork {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Dial and connection tasks are spawned on `executor`. The first peer exchange comes one
  // period after construction.
  P2pNetwork(boost::asio::any_io_executor executor, P2pSetup setup);

  // Adds the normalised externals to the known addresses; when the node listens on 0.0.0.0 the
  // first one becomes the local and the advertised address.
  void set_external_addresses(const std::vector<std::string>& addresses);

  // Starts a dial task unless the address is our own, banned, already connected or being
  // dialed, outside the allowlist, or the peer table is full (a name that resolves to a banned
  // address is not connected to either). Refusals are silent; true when a task
  // started. `slot` is held until the dial has connected or failed.
  bool dial_peer(std::string_view address, std::shared_ptr<void> slot = {});

  // Queues a copy of the body to every peer without waiting. A full queue loses the body and
  // keeps the peer; a closed one removes the peer.
  void broadcast(const core::Bytes& body);

  // True when the message was queued to that peer.
  bool unicast(const std::string& peer, const WireMessage& message);

  // Queues a PeerList of every known address to one peer (nothing when none is known).
  static void send_peer_list(const OutboundSender& sender, Guarded<std::set<std::string>>& known);

  // The known addresses, sorted.
  std::vector<std::string> peer_list() const;

  // Builds the topic's message from the bytes and broadcasts it; unknown topics send nothing.
  void publish(std::string_view topic, core::ByteSpan bytes);

  // Scores the peer's source address for what it sent. Past the ban score every connection of
  // that address is dropped from the table (which closes it) and the address is refused for the
  // ban period; true then.
  bool penalize(const std::string& peer, Misbehaviour what);

  // What the peer sent was of use to the node: it counts towards keeping the peer when the
  // inbound cap makes room for a newcomer.
  void credit(const std::string& peer, Delivery what);

  // Whether the address ("host:port", or a bare host) is refused for misbehaviour now.
  bool banned(std::string_view address) const;

  // The members below are the peer table's state. `peers`, `advertised_by_connection`,
  // `pending_hellos` and `allowlist` belong to the main loop alone; the shared handles are copied
  // into the tasks.
  std::string listen_address;
  std::string node_id;
  std::optional<std::string> auth_token;
  std::map<std::string, OutboundSender> peers;
  std::map<std::string, std::string> advertised_by_connection;
  std::vector<PendingHello> pending_hellos;
  std::optional<std::set<std::string>> allowlist;
  std::size_t max_peers;
  SharedGuarded<std::set<std::string>> known_addresses;
  SharedGuarded<std::set<std::string>> pending_dials;
  SharedGuarded<std::map<std::string, SteadyTime>> dial_failures;
  SharedGuarded<std::string> shared_advertised_address;
  std::shared_ptr<ConnectionCount> connection_count;
  std::uint64_t announced_height = 0;
  // The node's height as the accept loop reads it for each new connection; the network handle
  // keeps it and announced_height at the local height.
  std::shared_ptr<std::atomic<std::uint64_t>> live_height =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  MainLoopChannels channels;
  ConnectionTimings timings;
  SteadyClock clock;
  MisbehaviourScores misbehaviour;
  // Shared with the accept loop, which refuses these sources.
  std::shared_ptr<SourceBans> bans = std::make_shared<SourceBans>();
  // Shared with the accept loop, which closes the least useful of them at the inbound cap.
  std::shared_ptr<InboundPeers> inbound_peers;
  SteadyTime last_peer_exchange;
  // Dials of addresses from peer lists: the ones in flight, and those started in this minute.
  std::shared_ptr<SlotPool> listed_dial_slots = std::make_shared<SlotPool>(kMaxListedDialsInFlight);
  SteadyTime listed_dial_window_start;
  std::size_t listed_dials_in_window = 0;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace orvane::network
