// The block gas limit: what the contract transactions of one block may declare in their gas
// limits together. Block application runs every contract up to its gas limit, so the sum bounds
// the time a block costs each node that applies it. Every received block is held to it before it
// enters the tree, and production selects no further.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/records/block.h"
#include "core/records/transaction.h"

namespace orvane::node {

// The gas a transaction may burn when a block applies it: its gas limit for a deployment, a call
// or an upgrade, 0 for every other kind (which runs no contract).
std::uint64_t contract_gas(const core::Transaction& tx);

// The contract gas of the transactions together, saturating at 2^64 - 1.
std::uint64_t block_contract_gas(std::span<const core::Transaction> transactions);

// Why the block declares more contract gas than `max_block_gas`; none when it fits.
std::optional<std::string> block_gas_refusal(const core::Block& block, std::uint64_t max_block_gas);

}  // namespace orvane::node
