// The checks every block must pass before consensus applies it, whatever its source (a peer, a
// sync batch, the node's own production): the treasury withdrawals against a running treasury
// balance, then the dividend distribution against the deterministic ve-weight payouts. Each
// refusal is a false result after one warning; neither check changes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/records/transaction_inout.h"
#include "governance/staking_vault.h"

namespace orvane::node {

struct NodeRuntime;

// The payouts due at `height` from a dividend vault of `vault` base units, over the runtime's
// staking vault: none off the epoch grid or when the stakers hold less than one coin of weight.
std::optional<std::vector<core::TxOutput>> compute_dividend_payouts(const NodeRuntime& runtime,
                                                                    std::uint64_t height,
                                                                    core::u128 vault);
// The same over a given staking vault.
std::optional<std::vector<core::TxOutput>> compute_dividend_payouts_over(
    const governance::StakingVault& stakers, std::uint64_t epoch_blocks, std::uint64_t height,
    core::u128 vault);

// The block's dividend gate: unchecked below the enforcement height or without a dividend
// transaction; checked only while the stake ledger stands, clean, at the block's parent (a
// ledger elsewhere cannot recompute the distribution, and the block passes with a warning).
bool check_block_dividend(const NodeRuntime& runtime, const core::Block& block);
// The comparison itself: at most one dividend transaction, of the block's epoch, whose outputs
// equal its payload's payouts and those the computed distribution.
bool check_dividend_count(const NodeRuntime& runtime, const core::Block& block);
// The same against a given staking vault (the stake ledger rebuild checks every replayed block
// against the vault as it stands just before that block).
bool check_dividend_count_over(const governance::StakingVault& stakers, std::uint64_t epoch_blocks,
                               const core::Block& block);

// Every TreasuryWithdraw of the block must be valid against the treasury balance left after the
// ones before it, and no proposal may be paid twice in one block.
bool check_block_treasury_withdrawals(const NodeRuntime& runtime, const core::Block& block);

}  // namespace orvane::node
