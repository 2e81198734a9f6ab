// The dividend of each epoch: the dividend vault's outputs paid out to the stakers in proportion
// to their vote-escrow weight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/clock.h"
#include "core/records/transaction.h"
#include "storage/chain_state.h"

namespace orvane::governance {

// The dividend number of a height is height / 1440, whatever the runtime's epoch length.
inline constexpr std::uint64_t kDividendEpochBlocks = 1440;
inline constexpr std::size_t kDividendPayoutCap = 4096;

// Staker -> vote-escrow weight, for the stakers with a non-zero weight.
using StakerWeights = std::map<core::Address, core::u128>;

// The payouts due at `height` from a vault of `vault_total` base units: none off the epoch grid
// (height 0 included) or when the stakers' total weight is below one coin (with its info line).
// Each staker gets (vault coins x its weight coins / total weight coins) whole coins, in whole
// coins throughout; above 4096 payouts the smallest shares are dropped. The list is in ascending
// address order, with empty lock data.
std::optional<std::vector<core::TxOutput>> compute_dividend_payouts(std::uint64_t height,
                                                                    std::uint64_t epoch_blocks,
                                                                    core::u128 vault_total,
                                                                    const StakerWeights& stakers);

// The payouts for a height and a vault total (compute_dividend_payouts over the node's vault).
using DividendPayouts =
    std::function<std::optional<std::vector<core::TxOutput>>(std::uint64_t, core::u128)>;

// The DividendDistribution a block of `height` carries, or none: off the epoch grid, without a
// chain state, with an empty vault or when `payouts` gives none. It lists every unspent vault
// output (with its lock data emptied) and pays the payouts as its outputs, sent by the vault;
// `clock` stamps it.
std::optional<core::Transaction> build_dividend_distribution(const storage::ChainState* state,
                                                             std::uint64_t epoch_blocks,
                                                             std::uint64_t height,
                                                             const DividendPayouts& payouts,
                                                             const core::Clock& clock);

}  // namespace orvane::governance
