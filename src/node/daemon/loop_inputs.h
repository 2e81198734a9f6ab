// What the start-up hands to the main loop: everything it built, moved in once. The loop is the
// one owner of the runtime from then on; the HTTP sync cells are the only state it shares with
// the HTTP sync client and snapshot puller, which got their own references to the same cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "consensus/records.h"
#include "network/guarded.h"
#include "network/pull_queues.h"
#include "network/wake_signal.h"
#include "node/daemon/node_config.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// Created by the start-up whether or not HTTP sync runs; they stay at their initial values
// without --http-sync-peers.
struct HttpSyncCells {
  // The height an HTTP sync peer last reported (0 until one answered).
  network::SharedGuarded<std::uint64_t> http_peer_height = network::make_guarded<std::uint64_t>(0);
  // Set by the snapshot request duty, read by the HTTP snapshot puller.
  std::shared_ptr<std::atomic<bool>> http_snapshot_wanted =
      std::make_shared<std::atomic<bool>>(false);
  // Set by the puller once it has queued a chunk.
  std::shared_ptr<std::atomic<bool>> http_snapshot_active =
      std::make_shared<std::atomic<bool>>(false);
  // Encoded snapshot chunks the puller fetched, bounded.
  std::shared_ptr<network::ChunkQueue> http_snapshot_inbox =
      std::make_shared<network::ChunkQueue>();
  // Raised by whoever leaves the loop work between its passes (the HTTP sync client once it
  // queued blocks, the network once an event waits); the loop handles it at once.
  std::shared_ptr<network::WakeSignal> wake = std::make_shared<network::WakeSignal>();
};

struct LoopInputs {
  NodeRuntime runtime;
  NodeConfig config;
  // The parsed --validators set, the node's own entry last when it mines.
  std::vector<consensus::Participant> validators;
  std::vector<std::string> http_sync_peers;
  HttpSyncCells http_cells;
};

}  // namespace orvane::node
