// Steps of block acceptance that stand on their own.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/records/attestation.h"
#include "core/records/block.h"

namespace orvane::consensus::detail {

// The coinbase in front, only one of it, and its outputs within block_reward(height). A block
// without transactions passes.
core::Result<void> check_coinbase_limits(const core::Block& block, std::uint64_t height);

// floor((2n + 2) / 3): 14 of 21.
std::uint64_t attestation_quorum(std::uint64_t committee);

// A non-contract account attester whose key derives its address, a signature of the header hash,
// and a timestamp from the block's own up to an hour past `now`.
bool verify_attestation(const core::Block& block, const core::Attestation& attestation,
                        std::uint64_t now);

// At least the quorum of attestations verify.
bool verify_attestations(const core::Block& block, std::uint64_t committee, std::uint64_t now);

}  // namespace orvane::consensus::detail
