// The proofs a block header carries about itself: its VRF proof with the key derived from its
// proposer, and above height 0 its signature by the key that derives the proposer. They depend on
// the header's bytes alone, so they can be checked ahead of the chain, many headers at once, and
// a header that passed is not checked again however often it is judged on its way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/records/block.h"
#include "core/records/header.h"

namespace orvane::consensus {

// Headers at most waiting for the checking threads; past it, the rest of a submission is checked
// where it is judged. Below kRememberedHeaders, so a pass is still remembered when it is asked for.
inline constexpr std::size_t kQueuedHeaderChecks = 2048;
// Headers whose passing is remembered; the oldest are forgotten first.
inline constexpr std::size_t kRememberedHeaders = 8192;

// Whether the header's own proofs hold at its own height (its VRF key is 32 bytes and derived
// from its proposer, its VRF proof verifies over the height's epoch input and, above height 0,
// its signature is 64 bytes by a proposer_pubkey that derives the proposer and verifies over the
// signing bytes). A pass is remembered under the header's hash, which covers every byte the
// check reads, so the leader check of the same header later finds it; a failure is not, and is
// checked again by whoever asks. A header queued for the checking threads is taken off the queue
// and checked here; one a thread is checking is waited for, not checked twice.
bool header_proofs_hold(const core::BlockHeader& header);

// True when header_proofs_hold passed for exactly this header and is still remembered.
bool header_proofs_known(const core::BlockHeader& header);

// Queues the headers of the blocks above height 0 for the checking threads (one for each core the
// process may run on, started on first use) and returns at once: blocks just received are checked
// while the node is still judging earlier ones. The checks only fill the memory of passes, so the
// verdicts are those of checking the headers one by one, in any order, whenever they are judged.
void check_header_proofs_later(std::span<const core::Block> blocks);

// check_header_proofs_later, then header_proofs_hold for each of the headers, the caller checking
// beside the threads; returns once all are checked.
void check_header_proofs(std::span<const core::Block> blocks);

// How many times the proofs of a header were checked rather than answered from memory, on any
// thread, since the process started.
std::uint64_t header_proof_checks();

// Drops the queued headers, waits for those being checked, and forgets every remembered pass.
void forget_header_proofs();

}  // namespace orvane::consensus
