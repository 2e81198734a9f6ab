// The proofs a block header carries about itself: its VRF proof with the key derived from its
// proposer, and above height 0 its signature by the key that derives the proposer. They depend on
// the header's bytes alone, so they can be checked ahead of the chain, many headers at once, and
// a header that passed is not checked again however often it is judged on its way in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/records/block.h"
#include "core/records/header.h"

namespace orvane::consensus {

// Threads at most that check_header_proofs uses; fewer on a smaller machine.
inline constexpr std::size_t kHeaderCheckThreads = 4;
// Headers whose passing is remembered; the oldest are forgotten first.
inline constexpr std::size_t kRememberedHeaders = 8192;

// Whether the header's own proofs hold at its own height (its VRF key is 32 bytes and derived
// from its proposer, its VRF proof verifies over the height's epoch input and, above height 0,
// its signature is 64 bytes by a proposer_pubkey that derives the proposer and verifies over the
// signing bytes). A pass is remembered under the header's hash, which covers every byte the
// check reads, so the leader check of the same header later finds it; a failure is not, and is
// checked again by whoever asks.
bool header_proofs_hold(const core::BlockHeader& header);

// True when header_proofs_hold passed for exactly this header and is still remembered.
bool header_proofs_known(const core::BlockHeader& header);

// header_proofs_hold for the header of every block above height 0, spread over up to
// kHeaderCheckThreads threads; returns once all are checked. The verdicts are those of checking
// the headers one by one, in any order.
void check_header_proofs(std::span<const core::Block> blocks);

// header_proofs_hold for the headers of a run of blocks, in order, on up to kHeaderCheckThreads
// threads beside the caller, who judges the blocks one by one meanwhile: wait(i) returns once the
// header of block i has been checked, and the caller checks headers none took while it waits. The checks only fill the memory of passes, so a caller that
// stops early, or judges a block whose check is still running, gets the verdicts it always had.
// The blocks must outlive it; it joins its threads when it goes.
class HeaderProofsAhead {
 public:
  explicit HeaderProofsAhead(std::span<const core::Block> blocks);
  ~HeaderProofsAhead();
  HeaderProofsAhead(const HeaderProofsAhead&) = delete;
  HeaderProofsAhead& operator=(const HeaderProofsAhead&) = delete;

  void wait(std::size_t index);

 private:
  void work();
  void check(std::size_t index);

  std::span<const core::Block> blocks_;
  std::unique_ptr<std::atomic<bool>[]> checked_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable landed_;
  std::vector<std::thread> workers_;
};

// Forgets every remembered pass.
void forget_header_proofs();

}  // namespace orvane::consensus
