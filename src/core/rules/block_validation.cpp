// Block::validate_basic: what a block must satisfy without knowing the chain it extends.
#include <algorithm>

#include <fmt/format.h>

#include "core/records/block.h"
#include "core/rules/merkle.h"
#include "core/rules/time_bounds.h"

namespace orvane::core {

Result<void> Block::validate_basic(const Clock& clock) const {
  const std::uint64_t h = header.height;

  // Heights 0 and 1 may name the all-zero parent.
  if (h >= 2 && header.parent_hash.is_zero()) {
    return fail(CoreError::invalid_block("Non-genesis block must have a valid parent hash"));
  }
  if (h == 0 && transactions.empty()) return {};

  if (h != 0 && stamped_too_far_ahead(header.timestamp, clock())) {
    return fail(CoreError::invalid_block("Block timestamp too far in the future (>30s)"));
  }

  if (transactions.empty()) {
    return fail(CoreError::invalid_block("Block must have at least a coinbase transaction"));
  }
  if (!transactions.front().is_coinbase()) {
    return fail(CoreError::invalid_block("First transaction must be coinbase"));
  }
  const auto coinbases = std::count_if(transactions.begin(), transactions.end(),
                                       [](const Transaction& tx) { return tx.is_coinbase(); });
  if (coinbases > 1) {
    return fail(CoreError::invalid_block(
        fmt::format("Block contains {} coinbase transactions (exactly one allowed)", coinbases)));
  }

  for (const Transaction& tx : transactions) {
    if (auto ok = tx.validate(); !ok) return ok;
  }

  if (h == 0) return {};

  if (merkle_root(collect_transaction_hashes(transactions)) != header.transactions_root) {
    return fail(CoreError::invalid_block("Transaction root mismatch"));
  }
  // The proofs are not part of the header, so only the root keeps a relay from adding or
  // changing proofs under the block's hash: an all-zero root stands for no proofs at all (as
  // every block without proofs, older ones included, has it), any other must be the proofs' own.
  const bool proofs_match = header.zelvance_root.is_zero()
                                ? zelvance_proofs.empty()
                                : compute_zelvance_root(zelvance_proofs) == header.zelvance_root;
  if (!proofs_match) {
    return fail(CoreError::invalid_block("Zelvance root mismatch"));
  }
  return {};
}

}  // namespace orvane::core
