/*
 * Judges a block's dividend distribution and treasury withdrawals against the runtime's ledgers,
 * and logs a warning for a refusal. The dividend path runs from a gate, which looks at where the
 * stake ledger stands, to a comparison that adds up the payload's vault and recomputes the payouts
 * from it. The withdrawal path walks the block in order and lowers a local balance, so the chain
 * state itself stays unchanged.
 */
#include "node/runtime/block_checks.h"

#include <set>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "governance/dividends.h"
#include "governance/treasury.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

namespace {

using Kind = core::TransactionType;

// The pointers refer into `block.transactions`, so they hold only while that list lives unchanged.
std::vector<const core::Transaction*> dividend_transactions(const core::Block& block) {
  std::vector<const core::Transaction*> found;
  for (const core::Transaction& tx : block.transactions) {
    if (tx.tx_type.is<Kind::DividendDistribution>()) found.push_back(&tx);
  }
  return found;
}

}  // namespace

std::optional<std::vector<core::TxOutput>> compute_dividend_payouts_over(
    const governance::StakingVault& stakers, std::uint64_t epoch_blocks, std::uint64_t height,
    core::u128 vault) {
  governance::StakerWeights weights;
  for (const auto& [address, record] : stakers.stakes) {
    const core::u128 weight = stakers.ve_weight_of(address);
    // A staker of zero weight is left out, so the payout computation sees only addresses that
    // carry weight.
    if (weight != 0) weights.emplace(address, weight);
  }
  return governance::compute_dividend_payouts(height, epoch_blocks, vault, weights);
}

std::optional<std::vector<core::TxOutput>> compute_dividend_payouts(const NodeRuntime& runtime,
                                                                    std::uint64_t height,
                                                                    core::u128 vault) {
  return compute_dividend_payouts_over(runtime.stake_ledger.vault, runtime.epoch_blocks, height,
                                       vault);
}

bool check_dividend_count_over(const governance::StakingVault& stakers, std::uint64_t epoch_blocks,
                               const core::Block& block) {
  const std::uint64_t height = block.header.height;
  const std::vector<const core::Transaction*> dividends = dividend_transactions(block);
  if (dividends.empty()) return true;
  if (dividends.size() > 1) {
    runtime_log()->warn("Block #{} rejected: {} dividend transactions (at most one per block)",
                        height, dividends.size());
    return false;
  }
  const core::Transaction& tx = *dividends.front();
  // get_if needs no null test here, since the list holds only transactions of this very type.
  const core::DividendPayload& payload = *tx.tx_type.get_if<Kind::DividendDistribution>()->payload;
  const std::uint64_t epoch = height / governance::kDividendEpochBlocks;
  if (payload.epoch != epoch) {
    runtime_log()->warn("Block #{} rejected: dividend payload epoch {} != {}", height,
                        payload.epoch, epoch);
    return false;
  }
  core::u128 vault = 0;
  for (const auto& [tx_hash, index, output] : payload.vault_utxos) {
    // Saturating: a payload whose amounts wrap must not reach a smaller vault that matches.
    vault = core::saturating_add(vault, output.amount.value);
  }
  const auto due = compute_dividend_payouts_over(stakers, epoch_blocks, height, vault);
  if (!due) {
    runtime_log()->warn(
        "Block #{} rejected: carries a dividend tx but no legitimate distribution exists at this "
        "height",
        height);
    return false;
  }
  // Whole vectors are compared, so the right payouts in another order are refused too. The first
  // test ties what the transaction pays to its payload, the second ties the payload to the
  // computed distribution.
  if (tx.outputs != payload.payouts || payload.payouts != *due) {
    runtime_log()->warn(
        "Block #{} rejected: dividend payouts deviate from the deterministic ve_weight "
        "distribution",
        height);
    return false;
  }
  return true;
}

bool check_dividend_count(const NodeRuntime& runtime, const core::Block& block) {
  return check_dividend_count_over(runtime.stake_ledger.vault, runtime.epoch_blocks, block);
}

bool check_block_dividend(const NodeRuntime& runtime, const core::Block& block) {
  const std::uint64_t height = block.header.height;
  if (height < runtime.dividend_enforce_from_height) return true;
  if (dividend_transactions(block).empty()) return true;
  const governance::StakeLedger& ledger = runtime.stake_ledger;
  // The payouts depend on the weights just before this block; weights taken at another tip could
  // differ and refuse a valid block.
  if (!ledger.dirty && ledger.tip == block.header.parent_hash) {
    return check_dividend_count(runtime, block);
  }
  runtime_log()->warn(
      "Block #{}: stake ledger not anchored at parent (tip 0x{}, dirty={}); skipping [B-2] payout "
      "check",
      height, core::to_hex(ledger.tip.bytes), ledger.dirty);
  return true;
}

bool check_block_treasury_withdrawals(const NodeRuntime& runtime, const core::Block& block) {
  std::vector<const core::Transaction*> withdrawals;
  for (const core::Transaction& tx : block.transactions) {
    if (tx.tx_type.is<Kind::TreasuryWithdraw>()) withdrawals.push_back(&tx);
  }
  if (withdrawals.empty()) return true;

  // Without a chain state the withdrawals are judged against this empty map and a zero balance.
  static const storage::UtxoMap kNoOutputs;
  const storage::UtxoMap& utxos = runtime.chain_state ? runtime.chain_state->utxos : kNoOutputs;
  core::u128 balance = runtime.chain_state ? governance::treasury_balance(*runtime.chain_state) : 0;
  const std::uint64_t height = block.header.height;
  std::set<core::Hash> paid;
  for (const core::Transaction* tx : withdrawals) {
    auto valid =
        governance::validate_treasury_withdrawal(runtime.governance, *tx, height, balance, utxos);
    if (!valid) {
      runtime_log()->warn("Invalid treasury withdrawal in block #{}: {}", height,
                          valid.error().message());
      return false;
    }
    // insert yields false for a proposal already paid in this block. Validation reads the
    // governance ledger, which this loop does not update, so the set is what remembers earlier
    // payments.
    const bool first_payment = paid.insert(valid->proposal_id).second;
    // The amount is turned into base units before it is subtracted. Saturating keeps a huge amount
    // from wrapping to a small payout that would leave too much balance for the next withdrawal.
    // From 100 coins, payouts of 30 and then 50 are judged against 100 and 70, and leave 20.
    const core::u128 payout = core::saturating_mul(valid->amount_raw, core::kBaseUnitsPerCoin);
    balance = payout > balance ? 0 : balance - payout;
    if (!first_payment) {
      runtime_log()->warn("Duplicate treasury withdrawal of proposal {} in block #{}",
                          valid->proposal_id, height);
      return false;
    }
  }
  return true;
}

}  // namespace orvane::node
