// What the main loop reaches the outside through: the clock, the runtime operations it calls and
// the network. The daemon builds ports over the real runtime and NetworkHandle; tests build fakes
// and drive the loop pass by pass with a clock they move by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "core/records/zelvance_proof.h"
#include "network/events.h"
#include "network/network_handle.h"
#include "network/sync_manager.h"
#include "network/sync_records.h"

namespace orvane::node {

struct NodeRuntime;

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Whole Unix seconds; 0 before 1970.
  virtual std::uint64_t unix_now() = 0;
};

// What the runtime made of one network block.
struct LoopBlockResult {
  enum class Outcome : std::uint8_t { ignored = 0, applied = 1, orphaned = 2 };
  Outcome outcome = Outcome::ignored;
  std::uint64_t height = 0;  // with orphaned: the height the block was buffered at
  bool refused = false;      // failed the checks of a block on its own: the sender misbehaved
};

struct LoopEligibility {
  bool eligible = false;
  std::string reason;
};

// The runtime operations of a pass. The loop reads and writes the record's own fields directly
// through runtime(); everything that changes the chain goes through the operations.
class LoopRuntime {
 public:
  virtual ~LoopRuntime() = default;
  virtual NodeRuntime& runtime() = 0;

  // `source` names where the blocks came from (a peer's connection, or "rpc"), so that the
  // runtime holds each source to its own share of the orphan pool and the side branches.
  [[nodiscard]] virtual LoopBlockResult handle_network_block(const core::Block& block,
                                                             std::string_view source) = 0;
  // True when the tip height changed.
  virtual bool feed_sync_batch(std::vector<core::Block> blocks, std::string_view source) = 0;
  // True when the pool took the transaction.
  virtual bool add_to_mempool(core::Transaction tx) = 0;
  virtual void handle_zelvance_proof(const core::ZelvanceProof& proof) = 0;
  virtual void drain_rpc_transactions() = 0;
  virtual void persist_steps_day_guards() = 0;
  virtual LoopEligibility mining_eligibility(std::uint64_t now_unix) = 0;
  // To the peer that has just connected.
  virtual void announce_validator_registration(const std::string& peer) = 0;
  virtual void renew_validator_lease() = 0;
  // Asks a store that refused a write to take writes again (logged when it does); the runtime
  // stays out of production, and refuses blocks it cannot store, until then.
  virtual void retry_store_writes() = 0;
  // Lends the runtime to one block production step; the block when one was produced.
  virtual std::optional<core::Block> produce_block_step() = 0;
  virtual void upkeep_task_pools() = 0;
  virtual void reset_chain_to_genesis() = 0;
  // Stored blocks from `start`, at most `count`, in height order; empty without a chain state.
  virtual std::vector<core::Block> blocks_range(std::uint64_t start, std::uint64_t count) = 0;
  virtual void refresh_balance_indexes() = 0;
  virtual void persist_miner_bindings() = 0;
};

// The network as the loop drives it. The loop is given none without a network handle.
class LoopNetwork {
 public:
  virtual ~LoopNetwork() = default;
  // One step of the peer-to-peer layer's housekeeping and the next queued event; nothing when
  // none is queued or the layer is not running.
  virtual std::optional<network::NetworkEvent> next_event() = 0;
  virtual network::SyncManager& sync() = 0;
  virtual network::NetworkStatus status() = 0;
  virtual void redial_bootnodes() = 0;
  virtual void request_blocks(const network::BlockSyncRequest& request) = 0;
  virtual void publish_block(const core::Block& block) = 0;
  virtual void publish_height(std::uint64_t height) = 0;
  // The tip that connections made from now on announce; sends nothing.
  virtual void note_local_height(std::uint64_t height) = 0;
  virtual void publish_poz_results(core::ByteSpan bytes) = 0;
  // To the peer that asked.
  virtual void send_block_sync_response(const std::string& peer,
                                        const network::BlockSyncResponse& response) = 0;
  // Asks the peers for a snapshot: resume_height 0 and no indices for a whole one. Gives the
  // peers the request went to.
  virtual std::vector<std::string> request_snapshot(
      std::uint64_t requester_height, std::uint64_t resume_height,
      const std::vector<std::uint32_t>& missing_chunks) = 0;
  // The snapshot file in 1 MiB chunks to one peer: every chunk, or the listed indices (those in
  // range).
  virtual void send_snapshot_chunks(core::ByteSpan snapshot, std::uint64_t snapshot_height,
                                    const std::string& peer,
                                    const std::optional<std::vector<std::uint32_t>>& indices) = 0;
  // What the peer sent failed its checks; past a score its address is cut and refused.
  virtual void report_misbehaviour(const std::string& peer, network::Misbehaviour what) = 0;
  // What the peer sent was of use: it counts for keeping the peer when the inbound cap is full.
  virtual void report_delivery(const std::string& peer, network::Delivery what) = 0;
};

}  // namespace orvane::node
