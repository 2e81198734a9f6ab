/*
 * Passes the main loop's requests to the peer-to-peer layer and gathers the state of that layer
 * and of the sync manager into one status record. Outgoing records are encoded to bytes, then
 * gossiped by topic through publish or queued for one peer through unicast, where a refusal is
 * logged and not reported to the caller. The layer is tested for before it is used, so calls made
 * before it is installed do no harm.
 */
#include "network/network_handle.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/codec/codec.h"
#include "network/detail/log.h"
#include "network/peer_address.h"

namespace orvane::network {

std::uint32_t snapshot_chunk_count(std::uint64_t length) {
  // Rounds up: 1048577 bytes give 2 chunks, 1048576 give 1 and 0 gives 0.
  return static_cast<std::uint32_t>((length + kSnapshotChunkSize - 1) / kSnapshotChunkSize);
}

// Members initialise in declaration order, so clock_ must stay declared before last_redial_, which
// calls it. Starting from the current time makes the first redial wait out the interval too.
NetworkHandle::NetworkHandle(std::uint64_t height, MonotonicClock clock)
    : sync(height), local_height(height), clock_(std::move(clock)), last_redial_(clock_()) {}

NetworkStatus NetworkHandle::status() const {
  NetworkStatus s;
  s.sync_state = static_cast<std::uint32_t>(sync.state);
  s.cursor = sync.cursor;
  s.target = sync.target;
  if (p2p) {
    s.known_peers = p2p->peer_list();
    s.connected_peer_count = p2p->peers.size();
    const std::set<std::string> listed(s.known_peers.begin(), s.known_peers.end());
    // A peer this node dialed can be listed under its connection key; one that dialed in has a key
    // with another port and is matched by the address it advertised. What matches neither way is
    // reported as inbound.
    for (const auto& [connection, sender] : p2p->peers) {
      const auto advertised = p2p->advertised_by_connection.find(connection);
      const bool named =
          listed.contains(connection) || (advertised != p2p->advertised_by_connection.end() &&
                                          listed.contains(advertised->second));
      if (!named) s.inbound_peers.push_back(connection);
    }
  }
  s.known_peer_count = bootnode_count + s.connected_peer_count;
  s.local_height = sync.applied_height;
  s.best_remote_height = sync.best_height;
  // Outside syncing, progress keeps its default of 100. A zero target is tested first because
  // dividing by it gives no usable number; cursor 50 of target 200 gives 25.0.
  if (sync.syncing()) {
    s.progress = sync.target == 0
                     ? 100.0
                     : static_cast<double>(sync.cursor) / static_cast<double>(sync.target) * 100.0;
  }
  return s;
}

void NetworkHandle::request_blocks(const BlockSyncRequest& request) {
  if (p2p) p2p->publish(kTopicBlockSyncRequest, core::to_bytes(request));
}

void NetworkHandle::send_block_sync_response(const std::string& peer,
                                             const BlockSyncResponse& response) {
  if (!p2p) return;
  auto message =
      WireMessage::with_payload(WireMessage::Kind::BlockSyncResponse, core::to_bytes(response));
  // unicast returns false for an unknown peer as well as for a full or closed queue, so the log
  // line cannot tell which.
  if (!message || !p2p->unicast(peer, *message)) {
    node_log()->debug("(Network) block sync response to {} not queued", peer);
  }
}

void NetworkHandle::set_sync_batch_size(std::uint64_t n) {
  if (n != 0) sync.batch_size = std::min(n, kMaxSyncBatch);
}

void NetworkHandle::publish_block(const core::Block& block) {
  if (p2p) p2p->publish(kTopicBlocks, block.to_bytes());
  local_height = block.header.height;
}

void NetworkHandle::note_local_height(std::uint64_t height) {
  local_height = height;
  if (!p2p) return;
  p2p->announced_height = height;
  p2p->live_height->store(height);
}

void NetworkHandle::publish_height(std::uint64_t height) {
  if (p2p) {
    p2p->announced_height = height;
    p2p->live_height->store(height);
    // Little-endian, the order message_for_topic reads back: 258 becomes 02 01 and six zero bytes.
    core::Bytes le(8);
    for (int i = 0; i < 8; ++i)
      le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(height >> (8 * i));
    p2p->publish(kTopicHeight, le);
  }
  local_height = height;
}

void NetworkHandle::report_misbehaviour(const std::string& peer, Misbehaviour what) {
  // An empty key would pool unrelated reports under one empty source, so it is dropped.
  if (p2p && !peer.empty()) p2p->penalize(peer, what);
}

void NetworkHandle::report_delivery(const std::string& peer, Delivery what) {
  if (p2p && !peer.empty()) p2p->credit(peer, what);
}

void NetworkHandle::redial_bootnodes() {
  if (bootnode_count == 0 || !p2p) return;
  // A bootnode is redialled once its own connection is lost, not only when every peer is: a
  // node whose one link to a peer was closed (it went silent for a while, say) while others
  // stayed would otherwise never meet that peer again, and a peer that dials nobody itself
  // would stay cut off.
  std::vector<const std::string*> lost;
  for (const auto& bootnode : bootnodes) {
    // The peer table is looked up by normalised text; a bootnode compared as written could look
    // lost while its link is up.
    if (!p2p->peers.contains(normalized_address_text(bootnode))) lost.push_back(&bootnode);
  }
  if (lost.empty()) return;
  const auto now = clock_();
  // The count is cut to whole seconds: 14.9 s counts as 14 and is too early, 15.0 s passes. One
  // clock serves all bootnodes, so one lost just after another's redial waits too.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_redial_).count() <= 14) return;
  last_redial_ = now;
  // The pointers refer into bootnodes, which must not change until this loop ends.
  for (const std::string* lost_bootnode : lost) {
    const std::string& bootnode = *lost_bootnode;
    p2p->dial_peer(bootnode);
    node_log()->info("(Network) Redialing bootnode: {}", bootnode);
  }
}

void NetworkHandle::request_snapshot(std::uint64_t requester_height, std::uint64_t snapshot_height,
                                     const std::vector<std::uint32_t>& missing_chunks) {
  if (!p2p) return;
  const SnapshotRequestPayload payload{requester_height, snapshot_height, missing_chunks};
  p2p->publish(kTopicSnapshotRequest, core::to_bytes(payload));
}

void NetworkHandle::publish_snapshot(core::Bytes snapshot, std::uint64_t snapshot_height) {
  send_snapshot_chunks(snapshot, snapshot_height, std::nullopt, std::nullopt);
}

void NetworkHandle::publish_poz_results(core::ByteSpan bytes) {
  if (p2p) p2p->publish(kTopicPozResults, bytes);
}

void NetworkHandle::publish_transaction(const core::Transaction& tx) {
  if (p2p) p2p->publish(kTopicTransactions, tx.to_bytes());
}

void NetworkHandle::send_transaction(const std::string& peer, const core::Transaction& tx) {
  if (!p2p) return;
  auto message = message_for_topic(kTopicTransactions, tx.to_bytes());
  if (!message || !p2p->unicast(peer, *message)) {
    node_log()->debug("(Network) transaction to {} not queued", peer);
  }
}

void NetworkHandle::send_snapshot_chunks(core::ByteSpan snapshot, std::uint64_t snapshot_height,
                                         const std::optional<std::string>& peer,
                                         const std::optional<std::vector<std::uint32_t>>& indices) {
  if (snapshot.empty() || !p2p) return;
  const std::uint32_t total = snapshot_chunk_count(snapshot.size());
  std::vector<std::uint32_t> chosen;
  if (indices) {
    // A list may name an index many times; each chunk goes once, so an answer never holds more
    // than the snapshot itself.
    std::vector<bool> taken(total, false);
    for (std::uint32_t i : *indices) {
      // The range test must come first, since i indexes taken. With 3 chunks, the list 2, 7, 2, 0
      // yields 2, 0.
      if (i < total && !taken[i]) {
        taken[i] = true;
        chosen.push_back(i);
      }
    }
  } else {
    chosen.reserve(total);
    for (std::uint32_t i = 0; i < total; ++i) chosen.push_back(i);
  }
  if (chosen.empty()) return;
  std::size_t sent = 0;
  for (std::uint32_t i : chosen) {
    const std::size_t begin = static_cast<std::size_t>(i) * kSnapshotChunkSize;
    // The last chunk may be short: of a 2.5 MiB snapshot, chunk 2 runs from 2 MiB to 2.5 MiB.
    const std::size_t end = std::min(begin + kSnapshotChunkSize, snapshot.size());
    SnapshotChunk chunk;
    chunk.snapshot_height = snapshot_height;
    // Total and index refer to the whole snapshot even when a few chunks are sent, so each chunk
    // can be placed by itself.
    chunk.total_chunks = total;
    chunk.chunk_index = i;
    chunk.total_bytes = snapshot.size();
    chunk.data.assign(snapshot.begin() + static_cast<std::ptrdiff_t>(begin),
                      snapshot.begin() + static_cast<std::ptrdiff_t>(end));
    core::Bytes encoded = core::to_bytes(chunk);
    if (peer) {
      auto message =
          WireMessage::with_payload(WireMessage::Kind::SnapshotChunk, std::move(encoded));
      if (!p2p->unicast(*peer, *message)) {
        // The peer's queue is full (or it is gone): the rest would not fit either.
        node_log()->debug("(Network) resume chunk unicast to {} failed", *peer);
        break;
      }
    } else {
      p2p->publish(kTopicSnapshotChunk, encoded);
    }
    ++sent;
  }
  node_log()->info("(Network) sent {} snapshot chunk(s) at height {} ({})", sent, snapshot_height,
                   peer ? "unicast resume" : "gossip");
}

}  // namespace orvane::network
