/*
 * Fills a block from the pending transactions and takes some back out when room runs short or the
 * block fails later. block_frame_size and transaction_budget settle the bytes available, and
 * select_transactions then walks the pending list once, giving each entry one fate.
 * hand_back_last_admitted relies on those fates and on the admitted transactions still ending the
 * block, so it must run before anything is appended behind them. suspects_of_failed_block stands
 * apart and works on admission heights and indexes.
 */
#include "node/production/selection.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "node/production/detail/log.h"
#include "node/runtime/block_gas.h"

namespace orvane::node {

namespace {

// A wrapped sum is smaller than either operand. Saturating keeps an enormous gas figure from
// wrapping to a small total that would fit.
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

std::uint64_t block_frame_size(const core::VrfProof& leadership_proof) {
  core::Block frame;
  frame.header.vrf_proof = leadership_proof;
  // Only the length counts: the real signature does not exist yet, and leaving it out would
  // reserve too little.
  frame.header.signature.assign(64, 0);  // every produced header is signed
  return frame.encoded_size();
}

std::uint64_t transaction_budget(std::uint64_t max_block_size, std::uint64_t frame_size) {
  const std::uint64_t limit = transaction_budget(max_block_size);
  // A limit of 2,000,000 and a frame of 400 leave 1,999,600; a frame as large as the limit or
  // larger gives 1 instead of wrapping below zero.
  return limit > frame_size ? limit - frame_size : 1;
}

SelectionOutcome select_transactions(std::vector<core::Transaction>& block_transactions,
                                     std::vector<core::Transaction> pending, std::uint64_t budget,
                                     std::uint64_t gas_budget, core::u128 treasury,
                                     const WithdrawalCheck& check) {
  const auto log = detail::production_log();
  budget = transaction_budget(budget);
  // The producer's own transactions count against both budgets but are not themselves tested, so
  // they can use up all the room.
  std::uint64_t used = serialized_transactions_size(block_transactions, 0);
  std::uint64_t gas_used = block_contract_gas(block_transactions);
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
          log->warn("Dropping invalid treasury withdrawal {} from mempool: {}", tx.hash(),
                    accepted.error().message());
        }
        outcome.fates.push_back(SelectionFate::Dropped);
        continue;
      }
      // Recorded before the size test, so a second withdrawal of the proposal is dropped even when
      // the first is handed back.
      if (!seen_proposals.insert(accepted->proposal_id).second) {
        log->warn("Dropping duplicate treasury withdrawal of proposal {}", accepted->proposal_id);
        outcome.fates.push_back(SelectionFate::Dropped);
        continue;
      }
      const core::u128 withdrawn = core::u128{accepted->amount_raw} * core::kBaseUnitsPerCoin;
      // With 100 coins, a withdrawal of 60 leaves 40 for the next check.
      treasury = withdrawn > treasury ? 0 : treasury - withdrawn;
    }
    const std::uint64_t total = saturating_add(used, tx.encoded_size());
    const std::uint64_t gas_total = saturating_add(gas_used, contract_gas(tx));
    // Totals change only on admission: with a budget of 1000 and 700 used, a transaction of 400 is
    // handed back and a later one of 250 still brings the total to 950.
    if (total <= budget && gas_total <= gas_budget) {
      block_transactions.push_back(std::move(tx));
      used = total;
      gas_used = gas_total;
      ++outcome.admitted;
      outcome.fates.push_back(SelectionFate::Admitted);
    } else {
      outcome.handed_back.push_back(std::move(tx));
      outcome.fates.push_back(SelectionFate::HandedBack);
    }
  }
  return outcome;
}

std::uint64_t hand_back_last_admitted(std::vector<core::Transaction>& block_transactions,
                                      SelectionOutcome& outcome, std::uint64_t bytes) {
  std::uint64_t freed = 0;
  // Walking the fates backwards keeps the handed-back list in walk order: each one turned back
  // goes in front of the handed-back entries that came after it in the walk.
  std::size_t handed_back_after = 0;
  // The admitted count ends the loop before it reaches the producer's own transactions.
  for (std::size_t i = outcome.fates.size(); i-- > 0 && freed < bytes && outcome.admitted > 0;) {
    if (outcome.fates[i] == SelectionFate::HandedBack) {
      ++handed_back_after;
      continue;
    }
    if (outcome.fates[i] != SelectionFate::Admitted) continue;
    core::Transaction tx = std::move(block_transactions.back());
    block_transactions.pop_back();
    freed += tx.encoded_size();
    // For the fates admitted, handed back, admitted, the last goes to the end of the list and the
    // first, if also turned back, two places before the end, at the front.
    const auto at = outcome.handed_back.end() - static_cast<std::ptrdiff_t>(handed_back_after);
    outcome.handed_back.insert(at, std::move(tx));
    outcome.fates[i] = SelectionFate::HandedBack;
    --outcome.admitted;
    ++handed_back_after;
  }
  return freed;
}

std::vector<std::size_t> suspects_of_failed_block(std::span<const std::uint64_t> received_heights,
                                                  std::optional<std::size_t> named) {
  if (named && *named < received_heights.size()) return {*named};
  std::vector<std::size_t> order(received_heights.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Newest first: the greater height, then the later position.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (received_heights[a] != received_heights[b])
      return received_heights[a] > received_heights[b];
    // Position settles equal heights, so the result does not depend on how an unstable sort leaves
    // ties.
    return a > b;
  });
  // Heights 5, 9, 9, 7 sort to indexes 2, 1, 3, 0; the first two stay and return as 1, 2. Rounding
  // up keeps one of one, and an empty input gives an empty list.
  order.resize((order.size() + 1) / 2);
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace orvane::node
