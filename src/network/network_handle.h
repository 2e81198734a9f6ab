// The one object through which the main loop and the runtime talk to the network: the block-sync
// manager, the local height as the network sees it, the bootnodes and their redial clock, and the
// peer-to-peer layer once start-up installs it. Without that layer (--no-p2p) every publishing
// operation does nothing beyond its local-height bookkeeping. Main loop only; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "network/network_status.h"
#include "network/p2p_network.h"
#include "network/sync_manager.h"
#include "network/sync_records.h"

namespace orvane::network {

inline constexpr std::size_t kSnapshotChunkSize = 1 << 20;

// ceil(length / 1 MiB), carried as a u32.
std::uint32_t snapshot_chunk_count(std::uint64_t length);

class NetworkHandle {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit NetworkHandle(
      std::uint64_t local_height,
      MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  NetworkStatus status() const;
  void request_blocks(const BlockSyncRequest& request);
  // To the peer that asked alone: an answer may be tens of MiB, and no other peer wants it.
  void send_block_sync_response(const std::string& peer, const BlockSyncResponse& response);
  // 0 keeps the batch size, anything else becomes min(n, 100).
  void set_sync_batch_size(std::uint64_t n);
  // Sets local_height to the block's height, with or without P2P.
  void publish_block(const core::Block& block);
  void publish_height(std::uint64_t height);
  // The node's tip as the network tells it: what a connection made from now on announces in its
  // handshake. Sends nothing.
  void note_local_height(std::uint64_t height);
  // What the peer sent failed its checks: scored against its source address, which past the ban
  // score is disconnected and refused for a while. Nothing without P2P.
  void report_misbehaviour(const std::string& peer, Misbehaviour what);
  // What the peer sent was of use (a block that moved the tip, a transaction the pool took): it
  // counts for keeping the peer when the inbound cap makes room. Nothing without P2P.
  void report_delivery(const std::string& peer, Delivery what);
  // With bootnodes and no connected peer, dials every bootnode at most once per 15 s.
  void redial_bootnodes();
  void request_snapshot(std::uint64_t requester_height, std::uint64_t snapshot_height,
                        const std::vector<std::uint32_t>& missing_chunks);
  void publish_snapshot(core::Bytes snapshot, std::uint64_t snapshot_height);
  void publish_poz_results(core::ByteSpan bytes);
  void publish_transaction(const core::Transaction& tx);
  // The transaction to that peer alone; nothing when the peer is gone or its queue is full.
  void send_transaction(const std::string& peer, const core::Transaction& tx);
  // The snapshot in 1 MiB chunks: every chunk to every peer, or the listed indices (those in
  // range, in list order) to one peer.
  void send_snapshot_chunks(core::ByteSpan snapshot, std::uint64_t snapshot_height,
                            const std::optional<std::string>& peer,
                            const std::optional<std::vector<std::uint32_t>>& indices);

  SyncManager sync;
  std::uint64_t local_height;
  std::vector<std::string> bootnodes;
  std::size_t bootnode_count = 0;
  std::optional<P2pNetwork> p2p;

 private:
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point last_redial_;
};

}  // namespace orvane::network
