// The transaction kinds that the chain state checks and applies by their payload rather than by
// inputs and outputs: the coinbase's reward split, dividend distributions, reward unlocks,
// step-unlock requests, activity reports and activity unlocks. A check answers valid or
// invalid; block application turns an invalid answer into its drop, and calls the applier of
// a transaction only after its check passed.
#pragma once

#include <cstdint>
#include <set>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/block.h"
#include "core/base/bytes.h"
#include "core/records/transaction.h"
#include "core/records/transaction_payloads.h"
#include "storage/app_miner_proofs.h"
#include "storage/chain_state.h"

namespace orvane::storage {

// Heights between dividend distributions.
inline constexpr std::uint64_t kDividendEpochBlocks = 1'440;
// The most steps one voucher may carry.
inline constexpr std::uint64_t kMaxVoucherSteps = 25'000;
// The most steps one report may claim.
inline constexpr std::uint64_t kMaxReportedSteps = 100'000;
inline constexpr std::size_t kMaxDeviceIdBytes = 64;
// Locked rewards of at least this much make a holder count in the unlock price.
inline constexpr core::u128 kLockedRewardHolderThreshold =
    core::u128{2'100} * core::kBaseUnitsPerCoin;

// True at height 0. Otherwise the block's first coinbase must pay the dividend vault, the
// treasury (marked ORVANE_GOVERNANCE) and the team exactly one of the two share triples of the
// block reward (15/20/5 % or 20/29/11 %), pay nothing to the gas-burn address and mint no more
// than the reward in all.
bool is_canonical_reward_split(const core::Block& block);

// The vault total a dividend may pay out, or none when it is not the vault's own payout at an
// epoch boundary spending unspent vault outputs (each listed once) worth at least its outputs.
std::optional<core::u128> check_dividend_tx(const ChainState& state, const core::Transaction& tx,
                                            std::uint64_t height);

// True unless every listed output (each once) is an unspent locked reward of the beneficiary of
// exactly the listed value, and together they cover a non-zero amount.
bool is_reward_unlock_invalid(const ChainState& state, const core::RewardUnlockPayload& payload);
// The outputs an unlock pays: the listed values in order up to the amount, free, and the rest of
// the output that crosses the amount locked again under ORVANE_LOCKED_REWARD.
std::vector<core::TxOutput> reward_unlock_outputs(const core::RewardUnlockPayload& payload);
// Spends the listed outputs, pays reward_unlock_outputs under the transaction's id and takes the
// amount off the beneficiary's pending step unlock, recording what it took.
void apply_reward_unlock(ChainState& state, const core::Transaction& tx);
// Lowers the address's pending step unlock by `amount`, removing the entry once it is covered;
// gives what was taken (at most the pending amount).
core::u128 take_pending_step_unlock(ChainState& state, const core::Address& address,
                                    core::u128 amount);

// True when the steps are out of 1..25,000 or the voucher's VRF proof fails against the key it
// carries.
bool is_step_voucher_invalid(const core::StepUnlockRequestPayload& payload);
// Whether the voucher's key derives one of `signers` (the validators in force at the block).
bool is_voucher_signer(const std::set<core::Address>& signers,
                       const core::StepUnlockRequestPayload& payload);
// Adds to the address's pending step unlock (saturating); 0 does nothing.
void add_pending_step_unlock(ChainState& state, const core::Address& address, core::u128 amount);

bool is_activity_report_invalid(const ChainState& state,
                                const core::ActivityReportPayload& payload);
// Credits the report within the day's cap, once per device and day, and an invite once per
// device ever, recording what it did for undo.
void apply_activity_report(ChainState& state, const core::Transaction& tx);

bool is_activity_unlock_invalid(const ChainState& state,
                                const core::ActivityUnlockPayload& payload);

// The device id without the white space around it.
std::string_view trim_device_id(std::string_view device_id);

}  // namespace orvane::storage
