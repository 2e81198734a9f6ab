// What connection and dial tasks hand to the node's main loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "network/channels.h"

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
  std::string peer;     // SnapshotRequest, PeerConnected, PeerDisconnected, PeerHeight
  core::Bytes bytes;    // the byte-carrying kinds
  std::uint64_t height = 0;  // PeerHeight

  friend bool operator==(const NetworkEvent&, const NetworkEvent&) = default;
};

// A PeerHello as received: who sent it, the listen address it announced, its node identity.
struct PeerHelloNote {
  std::string peer;
  std::string listen_address;
  std::string node_identity;

  friend bool operator==(const PeerHelloNote&, const PeerHelloNote&) = default;
};

// A connection just registered, for the main loop to enter into its peer table.
struct NewSession {
  std::string peer;
  OutboundSender sender;
};

// The four channels from the network's tasks to the main loop.
struct MainLoopChannels {
  UnboundedChannel<NetworkEvent> events;
  UnboundedChannel<std::vector<std::string>> peer_lists;
  UnboundedChannel<PeerHelloNote> hellos;
  UnboundedChannel<NewSession> new_sessions;
};

}  // namespace orvane::network
