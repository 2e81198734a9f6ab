#include "node/production/selection.h"

#include <limits>
#include <set>
#include <utility>

#include "node/production/detail/log.h"

namespace orvane::node {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

bool is_system_transaction(const core::Transaction& tx) {
  return tx.is_coinbase() || tx.tx_type.is<core::TransactionType::DividendDistribution>();
}

}  // namespace

std::uint64_t serialized_transactions_size(std::span<const core::Transaction> transactions,
                                           std::uint64_t start) {
  std::uint64_t total = start;
  for (const core::Transaction& tx : transactions) {
    total += tx.encoded_size();
  }
  return total;
}

std::uint64_t transaction_budget(std::uint64_t max_block_size) {
  return max_block_size == 0 ? 1 : max_block_size;
}

SelectionOutcome select_transactions(std::vector<core::Transaction>& block_transactions,
                                     std::vector<core::Transaction> pending,
                                     std::uint64_t max_block_size, core::u128 treasury,
                                     const WithdrawalCheck& check) {
  const auto log = detail::production_log();
  const std::uint64_t budget = transaction_budget(max_block_size);
  std::uint64_t used = serialized_transactions_size(block_transactions, 0);
  std::set<core::Hash> seen_proposals;

  SelectionOutcome outcome;
  outcome.fates.reserve(pending.size());
  for (core::Transaction& tx : pending) {
    if (is_system_transaction(tx)) {
      if (log->should_log(spdlog::level::warn)) {
        log->warn("Dropping system tx {} from mempool (coinbase/dividend are producer-built)",
                  tx.hash());
      }
      outcome.fates.push_back(SelectionFate::Dropped);
      continue;
    }
    if (tx.tx_type.is<core::TransactionType::TreasuryWithdraw>()) {
      auto accepted = check(tx, treasury);
      if (!accepted) {
        if (log->should_log(spdlog::level::warn)) {
          log->warn("Dropping invalid treasury withdrawal {} from mempool: {}",
                    tx.hash(), accepted.error().message());
        }
        outcome.fates.push_back(SelectionFate::Dropped);
        continue;
      }
      if (!seen_proposals.insert(accepted->proposal_id).second) {
        log->warn("Dropping duplicate treasury withdrawal of proposal {}",
                  accepted->proposal_id);
        outcome.fates.push_back(SelectionFate::Dropped);
        continue;
      }
      const core::u128 withdrawn = core::u128{accepted->amount_raw} * core::kBaseUnitsPerCoin;
      treasury = withdrawn > treasury ? 0 : treasury - withdrawn;
    }
    const std::uint64_t total = saturating_add(used, tx.encoded_size());
    if (total <= budget) {
      block_transactions.push_back(std::move(tx));
      used = total;
      ++outcome.admitted;
      outcome.fates.push_back(SelectionFate::Admitted);
    } else {
      outcome.handed_back.push_back(std::move(tx));
      outcome.fates.push_back(SelectionFate::HandedBack);
    }
  }
  return outcome;
}

}  // namespace orvane::node
