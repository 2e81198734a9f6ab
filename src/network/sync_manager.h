// The bookkeeping of catching up with peers over block sync: whether a download runs, how far it
// has got, the height it aims for, the heights peers report, how many blocks the download
// brought, and how many blocks to ask for given the average block size. It sends nothing; the main
// loop asks it for requests and feeds it responses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/block.h"
#include "network/sync_records.h"

namespace orvane::network {

inline constexpr std::uint64_t kSyncRequestBudget = 62'914'560;  // 60 MiB per response
inline constexpr std::uint64_t kMaxSyncBatch = 100;
inline constexpr double kInitialAverageBlockSize = 65536.0;

class SyncManager {
 public:
  enum class State : std::uint32_t { Idle = 0, Started = 1, Downloading = 2, Complete = 3 };

  explicit SyncManager(std::uint64_t height = 0);

  // Starts (or restarts from applied_height) a download when `target` is above applied_height.
  void start_sync(std::uint64_t target);
  bool is_complete() const { return state == State::Complete; }
  bool syncing() const { return state == State::Started || state == State::Downloading; }
  // The next range to ask for while a download runs.
  std::optional<BlockSyncRequest> next_request() const;
  // The next range beyond those already asked for, while fewer than `batches` requests' worth of
  // blocks above applied_height are asked; a whole request or nothing.
  std::optional<BlockSyncRequest> next_pipelined_request(std::uint64_t batches) const;
  // Records a request that went out: the download has asked up to its last height.
  void note_requested(const BlockSyncRequest& request);
  // Takes the blocks of one response; true when a download was running and they were counted.
  bool on_blocks_received(std::span<const core::Block> blocks);
  void raise_high_water(std::uint64_t height);
  void set_peer_height(const std::string& peer, std::uint64_t height);
  void remove_peer(const std::string& peer);
  void reset();

  State state = State::Idle;
  std::uint64_t cursor = 0;
  std::uint64_t target = 0;
  // Blocks received in the current download. Only counted: the node feeds each response to the
  // runtime as it lands, and copies kept here until the download ended grew with every block of it.
  std::uint64_t downloaded_blocks = 0;
  std::map<std::string, std::uint64_t> peer_heights;
  std::uint64_t applied_height = 0;
  std::uint64_t best_height = 0;
  std::uint64_t batch_size = kMaxSyncBatch;
  // The highest height the current download has asked for; set back to where a (re)start begins.
  std::uint64_t requested_to = 0;
  double avg_block_size = kInitialAverageBlockSize;
  // The request size for the average block: the largest step within the batch size and budget.
  std::uint64_t request_count() const;
  // The main loop's own stall marks.
  std::uint64_t stall_height = 0;
  std::uint32_t stall_ticks = 0;
};

}  // namespace orvane::network
