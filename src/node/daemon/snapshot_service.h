// The snapshot exchange as the main loop runs it: answering peers' requests from the cached
// snapshot file, keeping that cache warm for the HTTP download endpoints, asking for a snapshot
// when the node is new, far behind or stalled, and installing what arrives whole, in chunks from
// peers or in chunks pulled over HTTP. The loop calls each operation at its place in the pass
// with the pass's time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "network/network_handle.h"
#include "network/pull_queues.h"
#include "node/daemon/snapshot_exchange.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// What the exchange asks of the network; the loop passes none without a network handle.
class SnapshotNetwork {
 public:
  virtual ~SnapshotNetwork() = default;
  // The file's chunks, all or the listed indices that exist, to one peer.
  virtual void send_snapshot_chunks(core::ByteSpan file, std::uint64_t height,
                                    const std::string& peer,
                                    const std::optional<std::vector<std::uint32_t>>& indices) = 0;
  // Gives the peers the request went to.
  virtual std::vector<std::string> request_snapshot(std::uint64_t requester_height,
                                                    std::uint64_t resume_height,
                                                    const std::vector<std::uint32_t>& missing) = 0;
  virtual std::uint64_t best_height() = 0;
  // The sync bookkeeping after an installed snapshot: applied at its height, best at least it.
  virtual void note_snapshot_installed(std::uint64_t height) = 0;
};

// The peers a request published now reaches: every connection in the peer table.
std::vector<std::string> connected_peers(const network::NetworkHandle& handle);

class HandleSnapshotNetwork final : public SnapshotNetwork {
 public:
  explicit HandleSnapshotNetwork(network::NetworkHandle& handle) : handle_(handle) {}
  void send_snapshot_chunks(core::ByteSpan file, std::uint64_t height, const std::string& peer,
                            const std::optional<std::vector<std::uint32_t>>& indices) override;
  std::vector<std::string> request_snapshot(std::uint64_t requester_height,
                                            std::uint64_t resume_height,
                                            const std::vector<std::uint32_t>& missing) override;
  std::uint64_t best_height() override { return handle_.sync.best_height; }
  void note_snapshot_installed(std::uint64_t height) override;

 private:
  network::NetworkHandle& handle_;
};

// The exchange's own state, kept by the loop: its three duty clocks, set at loop entry so that
// every duty is due on the first pass, the last snapshot request and whom it went to, when each
// source address was last served a resume, and the reassembly of chunked snapshots.
struct SnapshotExchange {
  static SnapshotExchange at_entry(SnapshotTime now);

  SnapshotTime last_served;
  SnapshotTime last_cache_warm;
  SnapshotTime last_request;
  std::optional<SnapshotAsk> asked;
  std::map<std::string, SnapshotTime> resumes_served;
  SnapshotAssembler assembler;
};

// A SnapshotRequest event. A resume is answered from the cache alone, to the peer that asked,
// each chunk it names once, and at most once per kResumeServePacing for its source address; a
// full request, within the cooldown and only from height 100 at or above the requester's
// height, from the cache when it serves or a fresh export, likewise to the peer that asked.
void serve_snapshot_request(NodeRuntime& runtime, SnapshotNetwork* network,
                            SnapshotExchange& exchange, const std::string& peer,
                            core::ByteSpan payload, SnapshotTime now);

// The pass's cache duty: exports and replaces the cache when cache_needs_warm says so.
void warm_snapshot_cache(NodeRuntime& runtime, SnapshotExchange& exchange, SnapshotTime now);

// What the request duty reads of the loop beside the runtime.
struct SnapshotWish {
  bool no_snapshot = false;  // --no-snapshot
  bool http_sync_enabled = false;
  SnapshotTime tip_changed_at;
  std::atomic<bool>* http_snapshot_wanted = nullptr;  // written here
  const std::atomic<bool>* http_snapshot_active = nullptr;
};
// Every 30 s unless the node runs from a snapshot or --no-snapshot: drops stalled assemblies,
// sets the HTTP wish, and asks peers for the missing chunks of a partial assembly (a resume),
// else for a whole snapshot when the node is new, stalled or 10,000 blocks behind. No P2P
// request while an HTTP pull is running.
void snapshot_request_duty(NodeRuntime& runtime, SnapshotNetwork* network,
                           SnapshotExchange& exchange, const SnapshotWish& wish, SnapshotTime now);

// A SnapshotResponse event: a whole snapshot file, installed when it is above the tip.
void receive_whole_snapshot(NodeRuntime& runtime, SnapshotNetwork* network, core::ByteSpan payload);

// A SnapshotChunk event from `peer`: taken only while the last request to that peer stands and
// for the height it named.
void receive_snapshot_chunk(NodeRuntime& runtime, SnapshotNetwork* network,
                            SnapshotExchange& exchange, const std::string& peer,
                            core::ByteSpan encoded, SnapshotTime now);

inline constexpr std::size_t kHttpChunksPerPass = 50;
// Up to 50 chunks from the HTTP snapshot inbox, in queue order. The puller fetched them because
// this node wanted a snapshot, so they are asked for; they go into the same assembly.
void drain_http_snapshot_inbox(NodeRuntime& runtime, SnapshotNetwork* network,
                               SnapshotExchange& exchange, network::ChunkQueue& inbox,
                               SnapshotTime now);

}  // namespace orvane::node
