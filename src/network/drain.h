// The main loop's one entry into the peer-to-peer layer. Each call does the layer's housekeeping
// (registering new connections, settling two connections to one peer, checking hellos against
// their source address, dialing addresses peers told us about, the periodic peer exchange,
// forgetting a disconnected peer) and then hands back the next event, if any. It never waits.
#pragma once

#include <optional>
#include <string>

#include "network/events.h"
#include "network/p2p_network.h"

namespace orvane::network {

// Nothing when the event channel is empty. The main loop calls it until it returns nothing and
// then handles the events in the order returned.
std::optional<NetworkEvent> drain_network_events(P2pNetwork& net);

// Two registered connections, `conn` (where the peer's hello arrived) and `adv` (the one held
// under the peer's advertised address), lead to one peer: keep the one that the node with the
// smaller (advertised address, node id) pair dialed. Nothing unless both are registered.
void resolve_duplicate_connection(P2pNetwork& net, const std::string& conn, const std::string& adv,
                                  const std::string& id);

}  // namespace orvane::network
