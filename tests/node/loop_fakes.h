// Fakes for driving the main loop pass by pass: a clock moved by hand, a runtime whose chain
// operations the test scripts, and a network that queues events and records what goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/block.h"
#include "fixtures/log_capture.h"
#include "fixtures/values.h"
#include "network/detail/log.h"
#include "network/sync_manager.h"
#include "node/daemon/logging.h"
#include "node/daemon/main_loop.h"
#include "node/runtime/node_runtime.h"
#include "rpc/rpc_state.h"

namespace orvane::node::testing {

// Drives a MainLoop without real time, chain or sockets. LoopRig wires the clock, runtime and
// network fakes into one loop; a test sets their public fields or callbacks, queues network
// events, calls pass() and then reads the vectors and counters the fakes filled. Time stands still
// until a test moves it, so timers in the loop fire at chosen passes. The fakes record a call
// before they answer it, and they hold copies, so the records stay valid after the call returns.
class FakeLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return at; }
  // Wall time is derived from the same hand-moved clock, in whole seconds: after two default
  // passes of 5100 ms, 10.2 s have gone by and this returns kFixedNow + 10.
  std::uint64_t unix_now() override {
    return fixtures::kFixedNow +
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
  }
  template <class D>
  void advance(D d) {
    at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  // Must stay declared before at, which is initialised from it. Starting 1000 hours in leaves room
  // to subtract long intervals without going below the clock's epoch.
  std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point at = start;
};

// A block of the given height; `salt` makes siblings differ, `padding` bytes fatten its encoding.
inline core::Block loop_block(std::uint64_t height, std::uint8_t salt = 0,
                              std::size_t padding = 0) {
  core::Block block;
  block.header.version = 1;
  block.header.height = height;
  // Five seconds per height plus the salt: height 3 with salt 1 gives kFixedNow + 16.
  block.header.timestamp = fixtures::kFixedNow + height * 5 + salt;
  // The parent hash comes from the salt, not from the block one height below, so a run of these
  // blocks does not form a linked chain.
  block.header.parent_hash = fixtures::filled_hash(salt);
  block.header.vrf_proof.proof.assign(padding, 0xAB);
  return block;
}

// Holds a real NodeRuntime in record, which the loop reads and changes through runtime(), while
// the chain operations around it are scripted. Unless a callback or a flag says otherwise, they
// leave the record's height alone, apart from production and reset.
class FakeLoopRuntime final : public LoopRuntime {
 public:
  explicit FakeLoopRuntime(core::Address miner = fixtures::account(0x42))
      : record(NodeRuntime::make(miner, fixtures::fixed_clock())) {}

  NodeRuntime& runtime() override { return record; }

  LoopBlockResult handle_network_block(const core::Block& block, std::string_view source) override {
    handled_blocks.push_back(block);
    block_sources.emplace_back(source);
    // The block is already in handled_blocks when the callback runs. Without a callback the loop
    // gets a default result.
    return on_block ? on_block(block) : LoopBlockResult{};
  }
  // By default every block of a batch is an orphan: the orphan counter rises, the tip stays.
  bool feed_sync_batch(std::vector<core::Block> blocks, std::string_view source) override {
    fed_batches.push_back(blocks);
    block_sources.emplace_back(source);
    // A scripted batch skips the default path, so the callback must change empty_batches or the
    // height itself if the test depends on them.
    if (on_batch) return on_batch(blocks);
    if (blocks.empty()) return false;
    // Capped at 1,000,000, so the counter cannot overflow. An empty batch has returned before this
    // and does not count.
    if (record.empty_batches < 1'000'000) ++record.empty_batches;
    return false;
  }
  // The transaction is only noted here and does not enter the record's own pool, even when
  // mempool_admits makes the answer true.
  bool add_to_mempool(core::Transaction tx) override {
    mempool_adds.push_back(std::move(tx));
    return mempool_admits;
  }
  void handle_zelvance_proof(const core::ZelvanceProof&) override { ++proofs; }
  void drain_rpc_transactions() override { ++rpc_drains; }
  void persist_steps_day_guards() override { ++day_guard_writes; }
  LoopEligibility mining_eligibility(std::uint64_t) override { return eligibility; }
  void announce_validator_registration(const std::string& peer) override {
    registration_peers.push_back(peer);
  }
  void renew_validator_lease() override { ++lease_renewals; }
  // The attempt is counted whether or not it helps; the fault stays until a test sets store_mends.
  void retry_store_writes() override {
    ++store_retries;
    if (store_mends) record.store_fault.reset();
  }
  std::optional<core::Block> produce_block_step() override {
    // Counted before the produce check, so a step that yields no block still shows up.
    ++production_steps;
    if (!produce) return std::nullopt;
    // The height rises first and the block takes the new one: from 7 the step returns block 8.
    // With the flag off it returns a block at 7 and the record stays there. The tip hash is not
    // updated in either case.
    if (raise_height_on_produce) ++record.height;
    return loop_block(record.height);
  }
  void upkeep_task_pools() override { ++task_pool_upkeeps; }
  void reset_chain_to_genesis() override {
    ++resets;
    // Height and tip hash change together so that the record describes genesis consistently; its
    // other fields keep their values.
    record.height = 0;
    record.tip_hash = core::Block::genesis().header.hash();
  }
  std::vector<core::Block> blocks_range(std::uint64_t start, std::uint64_t count) override {
    range_requests.push_back({start, count});
    std::vector<core::Block> out;
    // Stops at stored_height, as a store with a short chain would: start 3, count 5 and
    // stored_height 4 give blocks 3 and 4. A start above it gives an empty list.
    for (std::uint64_t h = start; h < start + count && h <= stored_height; ++h) {
      out.push_back(loop_block(h, 0, stored_padding));
    }
    return out;
  }
  void refresh_balance_indexes() override { ++balance_refreshes; }
  void persist_miner_bindings() override { ++binding_writes; }

  NodeRuntime record;
  std::function<LoopBlockResult(const core::Block&)> on_block;
  std::function<bool(const std::vector<core::Block>&)> on_batch;
  LoopEligibility eligibility{true, "bootstrap"};
  bool produce = true;
  bool store_mends = false;  // whether a store retry succeeds
  bool raise_height_on_produce = true;
  std::uint64_t stored_height = 0;
  std::size_t stored_padding = 0;

  std::vector<core::Block> handled_blocks;
  // Both routes append here, so an index matches handled_blocks or fed_batches only while a test
  // uses just one of them.
  std::vector<std::string> block_sources;  // of each handled block and each fed batch
  std::vector<std::vector<core::Block>> fed_batches;
  std::vector<core::Transaction> mempool_adds;
  bool mempool_admits = false;  // what add_to_mempool answers
  std::vector<std::pair<std::uint64_t, std::uint64_t>> range_requests;
  std::vector<std::string> registration_peers;  // each announcement's addressee
  int proofs = 0, rpc_drains = 0, day_guard_writes = 0, lease_renewals = 0, production_steps = 0,
      task_pool_upkeeps = 0, resets = 0, balance_refreshes = 0, binding_writes = 0,
      store_retries = 0;
};

// Events go in through push() and come out in the same order through next_event(); outgoing calls
// end up in the vectors below. The SyncManager is a real one, so sync decisions are the production
// code's.
class FakeLoopNetwork final : public LoopNetwork {
 public:
  explicit FakeLoopNetwork(std::uint64_t height = 0) : sync_manager(height) {}

  std::optional<network::NetworkEvent> next_event() override {
    if (events.empty()) return std::nullopt;
    // Moved out before pop_front(), which destroys the element.
    auto event = std::move(events.front());
    events.pop_front();
    return event;
  }
  network::SyncManager& sync() override { return sync_manager; }
  network::NetworkStatus status() override {
    network::NetworkStatus s;
    // The other status fields keep their defaults. With peers at 0 the node looks isolated.
    s.connected_peer_count = peers;
    return s;
  }
  void redial_bootnodes() override { ++redials; }
  void request_blocks(const network::BlockSyncRequest& request) override {
    block_requests.push_back(request);
  }
  void publish_block(const core::Block& block) override { published_blocks.push_back(block); }
  void publish_height(std::uint64_t height) override { published_heights.push_back(height); }
  // Keeps just the latest value, and stays empty until the first call, which tells a noted 0 from
  // no call.
  void note_local_height(std::uint64_t height) override { noted_height = height; }
  void publish_poz_results(core::ByteSpan bytes) override {
    // A span does not own its bytes, so they are copied for later checks.
    poz_results.emplace_back(bytes.begin(), bytes.end());
  }
  void send_block_sync_response(const std::string& peer,
                                const network::BlockSyncResponse& response) override {
    sync_responses.push_back(response);
    sync_response_peers.push_back(peer);
  }
  std::vector<std::string> request_snapshot(
      std::uint64_t requester_height, std::uint64_t resume_height,
      const std::vector<std::uint32_t>& missing_chunks) override {
    snapshot_requests.push_back({requester_height, resume_height, missing_chunks});
    // Clear snapshot_peers to play a request that reached nobody.
    return snapshot_peers;
  }
  void send_snapshot_chunks(core::ByteSpan snapshot, std::uint64_t snapshot_height,
                            const std::string& peer,
                            const std::optional<std::vector<std::uint32_t>>& indices) override {
    sent_chunks.push_back(
        {core::Bytes(snapshot.begin(), snapshot.end()), snapshot_height, peer, indices});
  }
  void report_misbehaviour(const std::string& peer, network::Misbehaviour what) override {
    misbehaviour.emplace_back(peer, what);
  }
  void report_delivery(const std::string& peer, network::Delivery what) override {
    deliveries.emplace_back(peer, what);
  }

  void push(network::NetworkEvent event) { events.push_back(std::move(event)); }
  void push_height(const std::string& peer, std::uint64_t height) {
    // Positional initialisation: the values follow the field order of NetworkEvent, with the
    // height in fourth place.
    push({network::NetworkEvent::Kind::PeerHeight, peer, {}, height, {}});
  }

  network::SyncManager sync_manager;
  std::deque<network::NetworkEvent> events;
  std::uint64_t peers = 0;
  int redials = 0;
  std::vector<network::BlockSyncRequest> block_requests;
  std::vector<core::Block> published_blocks;
  std::vector<std::uint64_t> published_heights;
  std::optional<std::uint64_t> noted_height;
  std::vector<core::Bytes> poz_results;
  std::vector<network::BlockSyncResponse> sync_responses;
  std::vector<std::string> sync_response_peers;  // beside each response, the peer it went to
  struct SentChunks {
    core::Bytes snapshot;
    std::uint64_t height = 0;
    std::string peer;
    std::optional<std::vector<std::uint32_t>> indices;
  };
  std::vector<network::SnapshotRequestPayload> snapshot_requests;
  // The peers a snapshot request reaches.
  std::vector<std::string> snapshot_peers = {"peer-s"};
  std::vector<SentChunks> sent_chunks;
  std::vector<std::pair<std::string, network::Misbehaviour>> misbehaviour;
  std::vector<std::pair<std::string, network::Delivery>> deliveries;
};

// A loop over the fakes, with the daemon's log captured.
struct LoopRig {
  explicit LoopRig(LoopSettings settings = {}, bool with_network = true,
                   core::Address miner = fixtures::account(0x42), std::uint64_t height = 0,
                   std::vector<std::string> http_sync_peers = {})
      : runtime(miner), network(height), log({daemon_log(), network::sync_log()}) {
    // The process shares one log limiter: each rig's limited lines start afresh.
    network::shared_log_limiter().clear();
    // The record and the sync manager must start from the same height, or the loop would see two
    // different local tips.
    runtime.record.height = height;
    network.sync_manager = network::SyncManager(height);
    // Built last because it takes the fakes by reference. Without a network the loop gets a null
    // pointer, and the network member stays idle.
    loop = std::make_unique<MainLoop>(runtime, with_network ? &network : nullptr, clock,
                                      std::move(settings), std::move(http_sync_peers), cells);
  }

  // One pass, then the clock moves on by `step`.
  void pass(std::chrono::milliseconds step = std::chrono::milliseconds(5100)) {
    // The clock moves after the pass, so the first pass runs at start and the third at start +
    // 10.2 s by default.
    loop->run_pass();
    clock.advance(step);
  }

  FakeLoopClock clock;
  FakeLoopRuntime runtime;
  FakeLoopNetwork network;
  HttpSyncCells cells;
  fixtures::LogCapture log;
  // Declared last, so it is destroyed first, while the fakes it refers to are still alive.
  std::unique_ptr<MainLoop> loop;
};

// Whether any captured line contains `part`.
inline bool logged_part(const fixtures::LogCapture& log, std::string_view part) {
  for (const auto& text : log.texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// Settings of a node that follows a bootnode.
inline LoopSettings follower_settings(bool mine = false) {
  LoopSettings s;
  s.mine = mine;
  s.bootnodes = {"127.0.0.1:30333"};
  return s;
}

}  // namespace orvane::node::testing
