/*
 * Adds up the gas limits that a block's contract transactions declare and words the refusal when
 * the sum exceeds the caller's limit.
 */
#include "node/runtime/block_gas.h"

#include <limits>

#include <fmt/format.h>

#include "consensus/records.h"

namespace orvane::node {

// A block must be able to carry one contract transaction at the per-transaction cap.
static_assert(consensus::kMaxBlockGas >= core::kContractGasLimitCap);

std::uint64_t contract_gas(const core::Transaction& tx) {
  return core::is_contract_kind(tx.tx_type) ? tx.gas_limit : 0;
}

std::uint64_t block_contract_gas(std::span<const core::Transaction> transactions) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const core::Transaction& tx : transactions) {
    const std::uint64_t gas = contract_gas(tx);
    // Comparing with the room left avoids the overflow that adding first would cause: with `total`
    // at kMax - 5, a gas of 10 exceeds 5 and the sum stays at kMax.
    total = gas > kMax - total ? kMax : total + gas;
  }
  return total;
}

std::optional<std::string> block_gas_refusal(const core::Block& block,
                                             std::uint64_t max_block_gas) {
  const std::uint64_t gas = block_contract_gas(block.transactions);
  // A sum equal to the limit still fits.
  if (gas <= max_block_gas) return std::nullopt;
  return fmt::format("Rejected block #{}: contract gas limits total {} exceeds max_block_gas {}",
                     block.header.height, gas, max_block_gas);
}

}  // namespace orvane::node
