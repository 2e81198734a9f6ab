// What connection and dial tasks hand to the node's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "network/channels.h"
#include "network/frame_budget.h"
#include "network/sync_records.h"

namespace orvane::network {

struct NetworkEvent {
  // The tags are fixed: the main loop dispatches on them.
  enum class Kind : std::uint8_t {
    Block = 0,
    Transaction = 1,
    PozResult = 2,
    BlockSyncRequest = 3,
    BlockSyncResponse = 4,
    SnapshotRequest = 5,  // carries the requesting peer
    SnapshotResponse = 6,
    SnapshotChunk = 7,
    PeerConnected = 8,
    PeerDisconnected = 9,
    PeerHeight = 10,
  };

  Kind kind = Kind::Block;
  std::string peer;          // the connection the event came from (empty when none is known)
  core::Bytes bytes;         // the byte-carrying kinds
  std::uint64_t height = 0;  // PeerHeight
  // A BlockSyncResponse as its connection decoded it, its bytes then left empty. None when the
  // payload does not decode: its bytes are handed on for the main loop to refuse.
  std::optional<BlockSyncResponse> sync_response;

  friend bool operator==(const NetworkEvent&, const NetworkEvent&) = default;
};

// A PeerHello as received: the connection key it came on, the listen address the peer
// advertised (as sent), and the peer's node id.
struct HelloItem {
  std::string peer;
  std::string advertised;
  std::string node_id;

  friend bool operator==(const HelloItem&, const HelloItem&) = default;
};

// A PeerHello parked until the peer's second connection registers under its advertised address.
struct PendingHello {
  std::string peer;        // the connection key the hello came on
  std::string advertised;  // normalised "host:port"
  std::string node_id;

  friend bool operator==(const PendingHello&, const PendingHello&) = default;
};

// A connection just started, for the main loop to enter into its peer table: its connection key
// and the sending end (write handle) of its outbound queue.
struct NewConnection {
  std::string peer;
  OutboundSender sender;
};

// The four channels from the network's tasks to the main loop, the gate that bounds what
// connections may have waiting in the first three, and the budget of the frames they are still
// reading. Registrations come one per connection and are bounded by the connection cap.
struct MainLoopChannels {
  InboundChannel<NetworkEvent> events;
  InboundChannel<std::vector<std::string>> peer_lists;
  InboundChannel<HelloItem> hellos;
  UnboundedChannel<NewConnection> registrations;
  std::shared_ptr<InboundGate> inbound_gate = std::make_shared<InboundGate>();
  std::shared_ptr<FrameBudget> frame_budget = std::make_shared<FrameBudget>();
  // Called on the connection's thread with each block-sync response it decoded and hands on: the
  // node starts checking the blocks' headers before its main loop reaches them.
  std::function<void(const BlockSyncResponse&)> sync_response_arrived;
};

}  // namespace orvane::network
