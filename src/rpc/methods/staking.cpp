// Stake and unstake. The raw form checks and queues a finished transaction of the staking kinds;
// the request form builds the transaction from the outputs the runtime lists for the address and
// ends in two-phase signing. Nothing here applies a chain rule: the staking fold judges the
// transaction once a block carries it.
#include "rpc/methods/staking.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/rules/lock_data.h"
#include "rpc/log.h"
#include "rpc/methods/signing.h"
#include "rpc/params.h"

namespace orvane::rpc {
namespace {

using core::TransactionType;

// Matters only for the request form. A raw transaction carries its own type, so stake and unstake
// treat it alike.
enum class StakeMode { Stake, Unstake };

// The bare unexpected converts to MethodResult as well as to the void result of
// spend_listed_output, so both can return it directly.
std::unexpected<RpcError> refused(std::int64_t code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}

// The filter handed to queue_raw_signed. A DelegateVote passes as well as the two kinds the
// refusal text names.
bool is_staking_kind(const TransactionType& kind) {
  return kind.is<TransactionType::Stake>() || kind.is<TransactionType::Unstake>() ||
         kind.is<TransactionType::DelegateVote>();
}

MethodResult submit_raw_staking_transaction(const RpcState& state, const std::string& text) {
  const auto tx = queue_raw_signed(*state.pending_transactions, text, is_staking_kind,
                                   kStakeRefusedCode, "Transaction is not a stake/unstake tx");
  if (!tx) return std::unexpected(tx.error());
  const std::string kind = tx->tx_type.debug();
  rpc_log()->info("[STAKE] staking tx submitted: type={}", kind);
  return nlohmann::json{{"result", "ok"}, {"txHash", tx->hash().to_string()}, {"txType", kind}};
}

// The signing request gains the method's own keys; every other answer passes unchanged. It names
// no txHash: a transaction's id covers its witness, so none is known before phase 2.
MethodResult finish(const RpcState& state, const core::Transaction& tx, const Params& params,
                    const nlohmann::json& extra) {
  auto answer = submit_signed_transaction(state, tx, params);
  if (!answer || !answer->is_object() || !answer->contains("raw")) return answer;
  // The update overwrites equal keys, so a key in `extra` replaces one of the same name in the
  // signing request.
  answer->update(extra);
  return answer;
}

// Adds an input spending one output the runtime listed and its amount to `sum`. The listed texts
// are the runtime's own, so an unreadable one or a sum past 128 bits is an internal fault.
template <class Listed>
std::expected<void, RpcError> spend_listed_output(core::Transaction& tx, core::u128& sum,
                                                  const Listed& listed, std::string_view what) {
  const auto amount = parse_u128_plus(listed.amount);
  if (!amount) return refused(kInternalErrorCode, fmt::format("bad {} amount", what));
  const auto hash = core::parse_hash_hex(listed.tx_hash);
  if (!hash)
    return refused(kInternalErrorCode,
                   fmt::format("bad {} hash: {}", what, hash.error().message()));
  // The input goes in before the sum is checked, so on an overflow the transaction keeps an input
  // that `sum` does not cover. Both callers drop the transaction on any error.
  tx.inputs.push_back({*hash, listed.output_index, {}});
  // Compares with the room left instead of adding first, since the unsigned sum would wrap
  // unnoticed. `sum` never exceeds the maximum, so the subtraction cannot wrap either.
  if (*amount > core::kU128Max - sum)
    return refused(kInternalErrorCode, "listed stake outputs sum past 128 bits");
  sum += *amount;
  return {};
}

core::Transaction staking_transaction(TransactionType kind, const core::Address& from) {
  core::Transaction tx = core::Transaction::make(core::system_clock()).with_type(std::move(kind));
  tx.sender = from;
  return tx;
}

// Takes no amount: every listed lock that has reached its unlock height is spent in one
// transaction, and the total goes back to the same address. Locks still running are left alone.
MethodResult unstake_request(const RpcState& state, const Params& params,
                             const core::Address& from) {
  const std::uint64_t height = state.chain_height->get();
  const auto locks = listed_outputs(state.stake_locked_utxos, from.to_string());
  std::vector<RpcLockedUtxo> releasable;
  std::copy_if(locks.begin(), locks.end(), std::back_inserter(releasable),
               [&](const RpcLockedUtxo& lock) { return lock.unlock_height <= height; });
  if (releasable.empty()) {
    // Having no locks at all and having only running ones share an error code; the text tells them
    // apart. This test also guarantees a non-empty range for min_element below.
    if (locks.empty())
      return refused(kStakeStillLockedCode,
                     "stake is still locked: no staking lock found for address");
    const std::uint64_t earliest =
        std::min_element(locks.begin(), locks.end(), [](const auto& a, const auto& b) {
          return a.unlock_height < b.unlock_height;
        })->unlock_height;
    // Nothing was releasable, so every unlock height here lies above `height` and the subtraction
    // cannot wrap. With the earliest at 1,720 and the chain at 1,000, 720 blocks remain, shown as
    // "1h 0m".
    const std::uint64_t remaining = earliest - height;
    return refused(
        kStakeStillLockedCode,
        fmt::format("stake is still locked: earliest batch unlocks at height {} ({} blocks / ~{} "
                    "remaining), current height {}",
                    earliest, remaining, format_lock_duration(remaining), height));
  }
  // Inputs are added in order of unlock height; the stable sort keeps the runtime's order among
  // locks that unlock together.
  std::stable_sort(releasable.begin(), releasable.end(),
                   [](const auto& a, const auto& b) { return a.unlock_height < b.unlock_height; });

  core::Transaction tx = staking_transaction(TransactionType::Unstake{}, from);
  core::u128 total = 0;
  for (const RpcLockedUtxo& lock : releasable) {
    if (auto added = spend_listed_output(tx, total, lock, "marker"); !added)
      return std::unexpected(added.error());
  }
  // A single output carries the whole input sum, with empty lock data, so the released coins are
  // not locked again.
  tx.outputs.push_back({from, core::Amount{total}, {}});
  return finish(state, tx, params,
                {{"txType", "Unstake"},
                 {"releasedRaw", core::u128_to_decimal(total)},
                 {"released", core::format_amount(core::Amount{total})}});
}

// Checks amount and lock first, then gathers spendable outputs until they cover the amount, and
// finally writes the locked output and the change. The transaction reaches finish only after all
// of these succeed.
MethodResult stake_request(const RpcState& state, const Params& params,
                           const nlohmann::json& request, const core::Address& from) {
  const auto amount = parse_amount_param(member(request, "amount"));
  if (!amount) return std::unexpected(amount.error());
  if (*amount == 0) return std::unexpected(invalid_params("amount must be > 0"));
  const nlohmann::json* lock_value = member(request, "lockBlocks");
  const auto lock_blocks = lock_value ? param_u64(*lock_value) : std::nullopt;
  // A missing lockBlocks, one that is no readable number and a plain 0 all end in this one
  // refusal.
  if (!lock_blocks || *lock_blocks == 0)
    return std::unexpected(invalid_params("lockBlocks must be > 0"));

  const auto utxos = listed_outputs(state.spendable_utxos, from.to_string());
  core::Transaction tx =
      staking_transaction(TransactionType::Stake{{core::Amount{*amount}, *lock_blocks}}, from);
  core::u128 selected = 0;
  for (const RpcUtxo& utxo : utxos) {
    // Outputs are taken in listed order, not by best fit. For an amount of 100 and outputs of 40,
    // 70 and 90, the first two are spent (110) and 10 returns as change.
    if (selected >= *amount) break;
    if (auto added = spend_listed_output(tx, selected, utxo, "utxo"); !added)
      return std::unexpected(added.error());
  }
  // Reached with too little only when the list ran out, so the "have" figure is the sum of all the
  // spendable outputs listed.
  if (selected < *amount) {
    return refused(kInsufficientStakeBalanceCode,
                   fmt::format("insufficient balance: have {} raw, need {} raw",
                               core::u128_to_decimal(selected), core::u128_to_decimal(*amount)));
  }

  const std::uint64_t height = state.chain_height->get();
  const auto unlock = stake_unlock_height(height, *lock_blocks);
  if (!unlock) {
    return std::unexpected(
        invalid_params(fmt::format("lockBlocks {} too large: the unlock height would pass {}",
                                   *lock_blocks, std::numeric_limits<std::uint64_t>::max())));
  }
  // The staked amount carries the lock with the absolute unlock height, while the transaction type
  // carries the relative lockBlocks.
  tx.outputs.push_back({from, core::Amount{*amount}, core::make_stake_lock(*unlock)});
  // Change goes back without lock data. An exact match adds no second output, which avoids one of
  // zero value.
  if (selected > *amount) tx.outputs.push_back({from, core::Amount{selected - *amount}, {}});
  return finish(state, tx, params, {{"txType", "Stake"}});
}

// The first parameter's JSON type picks the form: a string is a finished raw transaction, an
// object is a request to build one. The emptiness test has to come before params[0] is touched.
MethodResult stake_or_unstake(const RpcState& state, const Params& params, StakeMode mode) {
  if (params.empty() || !(params[0].is_string() || params[0].is_object())) {
    return std::unexpected(invalid_params("Invalid params: expected raw tx hex"));
  }
  if (params[0].is_string())
    return submit_raw_staking_transaction(state, params[0].get_ref<const std::string&>());
  const auto from = parse_address_param(member(params[0], "from"));
  if (!from) return std::unexpected(from.error());
  return mode == StakeMode::Stake ? stake_request(state, params, params[0], *from)
                                  : unstake_request(state, params, *from);
}

}  // namespace

std::optional<std::uint64_t> stake_unlock_height(std::uint64_t height, std::uint64_t lock_blocks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The first test must come first: at the maximum height, height + 1 would wrap to 0 and the
  // second test would let everything through. A stake asked for at height 100 with 50 blocks
  // unlocks at 151.
  if (height == kMax || lock_blocks > kMax - (height + 1)) return std::nullopt;
  return height + 1 + lock_blocks;
}

std::string format_lock_duration(std::uint64_t blocks) {
  const std::uint64_t seconds =
      blocks > UINT64_MAX / kStakeBlockIntervalSecs ? UINT64_MAX : blocks * kStakeBlockIntervalSecs;
  // Each unit comes from what the larger one leaves. 20,000 blocks are 100,000 seconds: 1 day and
  // 13,600 seconds over, hence 3 full hours and "1d 3h".
  const std::uint64_t days = seconds / 86'400;
  const std::uint64_t hours = seconds % 86'400 / 3'600;
  const std::uint64_t minutes = seconds % 3'600 / 60;
  if (seconds >= 86'400) return fmt::format("{}d {}h", days, hours);
  if (seconds >= 3'600) return fmt::format("{}h {}m", hours, minutes);
  // Under a minute still reads as "1m", and so does zero: 5 blocks are 25 seconds, which would
  // otherwise show as "0m".
  return fmt::format("{}m", std::max<std::uint64_t>(minutes, 1));
}

MethodResult stake(const RpcState& state, const Params& params) {
  return stake_or_unstake(state, params, StakeMode::Stake);
}

MethodResult unstake(const RpcState& state, const Params& params) {
  return stake_or_unstake(state, params, StakeMode::Unstake);
}

}  // namespace orvane::rpc
