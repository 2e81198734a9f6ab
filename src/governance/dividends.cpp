/*
 * Works out a dividend in two steps that share one height test. build_dividend_distribution sums
 * the vault's unspent outputs and hands height and total to a callback, which is expected to
 * answer through compute_dividend_payouts. That function splits the total by weight in whole coins
 * and caps the list. The result becomes both the transaction's outputs and its payload. A step
 * with nothing to pay returns nullopt, so the caller gets no transaction rather than an empty one.
 */
#include "governance/dividends.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "governance/detail/log.h"

namespace orvane::governance {

namespace {

using core::u128;

// The vault as the dividend lines show it: divided by 10^9, not by a coin's 10^18. The lines
// have always shown it in this unit and keep doing so.
double vault_figure(u128 vault_total) { return static_cast<double>(vault_total) / 1e9; }

bool is_dividend_height(std::uint64_t height, std::uint64_t epoch_blocks) {
  // The zero test on epoch_blocks must come before the modulo, which would otherwise divide by
  // zero.
  return height != 0 && epoch_blocks != 0 && height % epoch_blocks == 0;
}

}  // namespace

std::optional<std::vector<core::TxOutput>> compute_dividend_payouts(std::uint64_t height,
                                                                    std::uint64_t epoch_blocks,
                                                                    u128 vault_total,
                                                                    const StakerWeights& stakers) {
  if (!is_dividend_height(height, epoch_blocks)) return std::nullopt;
  // The grid test uses epoch_blocks but the number uses the fixed 1440, so height 4320 is dividend
  // 3 under any grid that contains it.
  const std::uint64_t number = height / kDividendEpochBlocks;
  u128 total_ve = 0;
  std::size_t recipients = 0;
  for (const auto& [address, weight] : stakers) {
    // Zero weights are skipped here and again in the payout loop, so recipients matches the number
    // of payouts reserved for.
    if (weight == 0) continue;
    ++recipients;
    total_ve = core::saturating_add(total_ve, weight);
  }
  if (total_ve == 0) {
    runtime_log()->info(
        "Dividend #{} (h={}): vault={:.2f} recipients={} total_ve=0 (no eligible "
        "ve_weight), skipping",
        number, height, vault_figure(vault_total), recipients);
    return std::nullopt;
  }
  // Below one coin total_coins would truncate to 0 and the share division would divide by zero.
  if (total_ve < core::kBaseUnitsPerCoin) {
    runtime_log()->info("Dividend #{} (h={}): vault={:.2f} total_ve<1 ORVANE, skipping", number,
                        height, vault_figure(vault_total));
    return std::nullopt;
  }

  // Whole coins throughout, each quotient truncated. No real vault or weight comes near 2^64
  // coins; should one ever, the product saturates rather than wraps.
  const u128 vault_coins = vault_total / core::kBaseUnitsPerCoin;
  const u128 total_coins = total_ve / core::kBaseUnitsPerCoin;
  std::vector<core::TxOutput> payouts;
  payouts.reserve(recipients);
  for (const auto& [address, weight] : stakers) {
    if (weight == 0) continue;
    // Multiplying before dividing keeps the precision. With a vault of 10 coins and two weights of
    // 1.5 coins, total_coins is 3, each weight counts as 1, and each share is 10 * 1 / 3 = 3
    // coins; the other 4 coins are not paid out.
    const u128 share =
        core::saturating_mul(vault_coins, weight / core::kBaseUnitsPerCoin) / total_coins;
    core::TxOutput payout;
    payout.recipient = address;
    payout.amount = core::Amount{core::saturating_mul(share, core::kBaseUnitsPerCoin)};
    payouts.push_back(std::move(payout));
  }

  if (payouts.size() > kDividendPayoutCap) {
    const std::size_t eligible = payouts.size();
    // The list arrives in address order from the map, and the stable sort keeps that order among
    // equal amounts, so at the cut the lower address stays. An unstable sort could leave nodes
    // with different lists.
    std::stable_sort(payouts.begin(), payouts.end(),
                     [](const core::TxOutput& a, const core::TxOutput& b) {
                       return a.amount.value > b.amount.value;
                     });
    payouts.resize(kDividendPayoutCap);
    // Restores the ascending address order promised to callers. Addresses are map keys and so
    // unique, which is why a plain sort gives one result.
    std::sort(payouts.begin(), payouts.end(), [](const core::TxOutput& a, const core::TxOutput& b) {
      return a.recipient < b.recipient;
    });
    runtime_log()->warn(
        "Dividend #{}: {} eligible stakers exceeds the {} payout cap; smallest "
        "shares are dropped (burned with the vault remainder)",
        number, eligible, kDividendPayoutCap);
  }
  return payouts;
}

std::optional<core::Transaction> build_dividend_distribution(const storage::ChainState* state,
                                                             std::uint64_t epoch_blocks,
                                                             std::uint64_t height,
                                                             const DividendPayouts& payouts,
                                                             const core::Clock& clock) {
  if (!is_dividend_height(height, epoch_blocks)) return std::nullopt;
  const std::uint64_t number = height / kDividendEpochBlocks;
  if (state == nullptr) {
    runtime_log()->info("Dividend #{} (h={}): vault empty, skipping", number, height);
    return std::nullopt;
  }

  const core::Address vault = core::dividend_vault_address();
  core::DividendPayload payload;
  payload.epoch = number;
  u128 vault_total = 0;
  for (const auto& [key, entry] : state->utxos) {
    // Only unspent outputs held by the vault address count, and the same pass fills both the
    // payload list and the total, so the two describe the same outputs.
    if (entry.spent || entry.recipient != vault) continue;
    core::TxOutput listed;
    listed.recipient = vault;
    listed.amount = entry.amount;
    payload.vault_utxos.emplace_back(entry.tx_hash, entry.output_index, std::move(listed));
    vault_total = core::saturating_add(vault_total, entry.amount.value);
  }
  if (vault_total == 0) {
    runtime_log()->info("Dividend #{} (h={}): vault empty, skipping", number, height);
    return std::nullopt;
  }

  // An unset callback counts as no dividend; calling an empty std::function would throw.
  auto due = payouts ? payouts(height, vault_total) : std::nullopt;
  if (!due) return std::nullopt;

  core::Transaction tx = core::Transaction::make(clock);
  tx.sender = vault;
  // The outputs are copied from the list before it is moved into the payload below, so both carry
  // the same payouts in the same order.
  for (const core::TxOutput& payout : *due) tx = std::move(tx).with_output(payout);
  payload.payouts = std::move(*due);
  // Read before the payload is moved into the transaction type, since the log line still needs the
  // count.
  const std::size_t count = payload.payouts.size();
  tx = std::move(tx).with_type(core::TransactionType::DividendDistribution{std::move(payload)});
  runtime_log()->info("Dividend #{} (h={}): vault={:.2f} payouts={}", number, height,
                      vault_figure(vault_total), count);
  return tx;
}

}  // namespace orvane::governance
