// Treasury payouts. Any client may ask for one and none signs it: the chain accepts the
// withdrawal only when it matches a passed proposal, so the caller chooses nothing but the moment.
#include "rpc/methods/treasury.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "governance/governance_ledger.h"
#include "governance/staking_vault.h"
#include "governance/treasury.h"
#include "rpc/log.h"
#include "rpc/params.h"
#include "rpc/record_views.h"

namespace orvane::rpc {
namespace {

std::unexpected<RpcError> refused(std::int64_t code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<RpcUtxo> treasury_outputs(const RpcState& state, const std::string& treasury) {
  return listed_outputs(state.spendable_utxos, treasury);
}

// What a passed proposal pays, copied out of the proposals view. The coins are whole ones, which
// submit_withdraw turns into base units; lock_height is the first height at which the payout may
// be queued.
struct Payout {
  core::Hash proposal_id;
  core::Address target;
  std::uint64_t coins = 0;
  std::uint64_t lock_height = 0;
};

// Steps 3 to 9 of a withdrawal: the passed proposal, its time lock and what it pays, read under
// one hold of the proposals view.
std::expected<Payout, RpcError> read_payout(const RpcState& state, const std::string& id_text,
                                            const core::Hash& id) {
  // The iterator and member pointers used here point into the view, so whatever is needed later is
  // copied into the Payout before the hold ends.
  return state.proposals->read(
      [&](const std::vector<nlohmann::json>& proposals) -> std::expected<Payout, RpcError> {
        // The caller passes the id in lower case and without "0x"; lowering the listed text too
        // makes the match independent of letter case. The first match wins.
        const auto found =
            std::find_if(proposals.begin(), proposals.end(), [&](const nlohmann::json& proposal) {
              const nlohmann::json* listed = member(proposal, "proposalId");
              return listed && listed->is_string() &&
                     lower(listed->get_ref<const std::string&>()) == id_text;
            });
        if (found == proposals.end()) return refused(kNodeRefusalCode, "Proposal not found");
        // Empty when the member is missing or does not read as a number: a missing status or kind
        // is then refused, while a missing height falls through to the next time lock rule.
        const auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
          const nlohmann::json* value = member(*found, key);
          return value ? param_u64(*value) : std::nullopt;
        };
        if (number("status") != std::uint64_t{1})
          return refused(kNodeRefusalCode, "Proposal is not Passed");
        const auto kind = number("kind");
        if (kind != std::uint64_t{governance::kKindTreasury} &&
            kind != std::uint64_t{governance::kKindEcosystemGrant}) {
          return refused(kNodeRefusalCode, "Proposal kind cannot withdraw from the treasury");
        }
        // The most specific height wins: executeAfterHeight as given, else the settling height
        // plus the lock, else the bare lock length counted from height 0. The sum saturates so
        // that a huge settledHeight cannot wrap to a low height and open the lock early.
        std::uint64_t lock_height = governance::kTreasuryTimeLockBlocks;
        if (const auto after = number("executeAfterHeight")) {
          lock_height = *after;
        } else if (const auto settled = number("settledHeight")) {
          lock_height =
              governance::saturating_add_u64(*settled, governance::kTreasuryTimeLockBlocks);
        }
        const nlohmann::json* data_value = member(*found, "executionData");
        const std::string data_text =
            data_value && data_value->is_string() ? data_value->get<std::string>() : std::string();
        const auto data_bytes = core::decode_hex(data_text);
        if (!data_bytes) return refused(kNodeRefusalCode, "Invalid execution data");
        const auto data = governance::TreasuryExecutionData::from_bytes(*data_bytes);
        if (!data) return refused(kNodeRefusalCode, "Unsupported execution data");
        const auto target = core::Address::from_str(data->target);
        if (!target) return refused(kNodeRefusalCode, "Invalid target address");
        // amount_raw is carried on as a count of whole coins, zero included; submit_withdraw
        // refuses zero after its time lock check.
        return Payout{id, *target, data->amount_raw, lock_height};
      });
}

// A treasury output with its hash and amount decoded, ready to be sorted and used as a transaction
// input.
struct Candidate {
  core::Hash hash;
  std::uint32_t output_index = 0;
  core::u128 amount = 0;
};

std::vector<Candidate> spendable_candidates(std::span<const RpcUtxo> outputs) {
  std::vector<Candidate> out;
  for (const RpcUtxo& utxo : outputs) {
    const auto bytes = core::decode_hex(utxo.tx_hash);
    const auto amount = parse_u128_plus(utxo.amount);
    // An entry that cannot be named as an input or adds nothing to the sum is dropped rather than
    // failing the payout. Zero amounts would only use up places under kTreasuryMaxInputs.
    if (!bytes || bytes->size() != core::Hash{}.bytes.size() || !amount || *amount == 0) continue;
    Candidate candidate{{}, utxo.output_index, *amount};
    std::copy(bytes->begin(), bytes->end(), candidate.hash.bytes.begin());
    out.push_back(candidate);
  }
  return out;
}

// Rounded down. Only sums below a payout of at most 2^64 - 1 coins are shown, so the cast is exact.
std::uint64_t whole_coins(core::u128 base_units) {
  return static_cast<std::uint64_t>(base_units / core::kBaseUnitsPerCoin);
}

}  // namespace

std::vector<core::u128> parse_decimal_amounts(std::span<const RpcUtxo> utxos) {
  std::vector<core::u128> out;
  for (const RpcUtxo& utxo : utxos) {
    if (const auto amount = parse_u128_plus(utxo.amount)) out.push_back(*amount);
  }
  return out;
}

MethodResult get_treasury(const RpcState& state, const Params&) {
  const std::string treasury = core::treasury_address().to_string();
  // All figures come from one hold of the view, so balance, count and list describe the same
  // publication.
  return state.spendable_utxos->read([&](const TextMap<RpcUtxoList>& view) {
    const auto found = view.find(treasury);
    const std::vector<RpcUtxo> listed_outputs =
        found == view.end() ? std::vector<RpcUtxo>{}
                            : std::vector<RpcUtxo>(found->second.begin(), found->second.end());
    const std::span<const RpcUtxo> outputs(listed_outputs);
    std::vector<core::u128> amounts = parse_decimal_amounts(outputs);
    core::u128 balance = 0;
    for (const core::u128 amount : amounts) balance = core::saturating_add(balance, amount);
    const std::size_t counted = std::min(amounts.size(), kTreasuryMaxInputs);
    // Only the largest amounts need ordering, and partial_sort leaves them in front in descending
    // order. With 30,000 readable amounts or fewer that is all of them, and maxWithdrawable equals
    // the balance.
    std::partial_sort(amounts.begin(), amounts.begin() + static_cast<std::ptrdiff_t>(counted),
                      amounts.end(), std::greater<>());
    core::u128 withdrawable = 0;
    for (std::size_t i = 0; i < counted; ++i)
      withdrawable = core::saturating_add(withdrawable, amounts[i]);
    const std::size_t listed = std::min(outputs.size(), kTreasuryListLimit);
    // utxoCount includes outputs whose amount did not read, which the balance leaves out. With 620
    // outputs the list starts at index 120 and holds the last 500.
    return nlohmann::json{{"balance", core::u128_to_decimal(balance)},
                          {"maxWithdrawable", core::u128_to_decimal(withdrawable)},
                          {"treasury", treasury},
                          {"utxoCount", outputs.size()},
                          {"utxos", utxo_to_json(outputs.subspan(outputs.size() - listed))}};
  });
}

MethodResult submit_withdraw(const RpcState& state, const Params& params) {
  const std::string* given_id = param_text(params, 0);
  const std::string_view id_text =
      strip_hex_prefixes(given_id ? std::string_view(*given_id) : std::string_view());
  const auto id_bytes = core::decode_hex(id_text);
  if (!id_bytes) return std::unexpected(invalid_params("Invalid proposal id"));
  if (id_bytes->size() != core::Hash{}.bytes.size()) {
    return std::unexpected(invalid_params("Proposal id must be 32 bytes"));
  }
  core::Hash id;
  std::copy(id_bytes->begin(), id_bytes->end(), id.bytes.begin());
  // A missing executor and an unparsable one get the same answer. The address appears in the log
  // line only and does not enter the transaction.
  std::optional<core::Address> executor;
  if (const std::string* text = param_text(params, 1)) {
    if (auto parsed = core::Address::from_str(*text)) executor = *parsed;
  }
  if (!executor) return std::unexpected(invalid_params("Invalid executor address"));

  const auto payout = read_payout(state, lower(id_text), id);
  if (!payout) return std::unexpected(payout.error());
  const std::uint64_t height = state.chain_height->get();
  // The lock height itself is already open: with lock height 500, a call at 498 is told to wait 2
  // more blocks and one at 500 goes on.
  if (height < payout->lock_height) {
    return refused(
        kTreasuryTimeLockCode,
        fmt::format(
            "Treasury time lock not elapsed: {} more block(s) to wait (executable from height {}, "
            "current height {})",
            payout->lock_height - height, payout->lock_height, height));
  }
  // Without this check the selection below would stop before its first input and a withdrawal of
  // nothing would go to the queue.
  if (payout->coins == 0) return refused(kNodeRefusalCode, "Proposal amount is zero");
  // Widened to 128 bits before multiplying, since the base units of a large payout may pass 64
  // bits.
  const core::u128 amount = core::u128{payout->coins} * core::kBaseUnitsPerCoin;

  const core::Address treasury = core::treasury_address();
  std::vector<Candidate> candidates =
      spendable_candidates(treasury_outputs(state, treasury.to_string()));
  if (candidates.empty()) return refused(kNodeRefusalCode, "Treasury has no spendable UTXOs");
  core::u128 total = 0;
  for (const Candidate& candidate : candidates)
    total = core::saturating_add(total, candidate.amount);
  // This refusal means the treasury holds too little in all; the later one, on the selected
  // inputs, means the input limit is in the way.
  if (total < amount) {
    return refused(
        kTreasuryShortCode,
        fmt::format(
            "Insufficient treasury balance: {} ORVANE available, proposal requests {} ORVANE",
            whole_coins(total), payout->coins));
  }
  // Largest first covers the amount with the fewest inputs. Hash and index break ties, so the
  // choice does not depend on the order in which the view lists the outputs.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.amount != b.amount) return a.amount > b.amount;
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.output_index < b.output_index;
  });

  core::Transaction tx = core::Transaction::make(core::system_clock())
                             .with_type(core::TransactionType::TreasuryWithdraw{id});
  tx.sender = treasury;
  core::u128 selected = 0;
  for (const Candidate& candidate : candidates) {
    // For a payout of 7 coins from outputs of 5, 3, 2 and 1, the loop takes 5 and 3, stops at 8
    // and leaves 1 coin of change.
    if (selected >= amount || tx.inputs.size() >= kTreasuryMaxInputs) break;
    tx.inputs.push_back({candidate.hash, candidate.output_index, {}});
    selected = core::saturating_add(selected, candidate.amount);
  }
  if (selected < amount) {
    return refused(
        kTreasuryShortCode,
        fmt::format(
            "Treasury balance is too fragmented: the largest {} UTXOs only cover {} ORVANE of the "
            "{} ORVANE requested",
            kTreasuryMaxInputs, whole_coins(selected), payout->coins));
  }
  const core::u128 change = selected - amount;
  tx.outputs.push_back({payout->target, core::Amount{amount}, {}});
  // Inputs are spent whole, so what exceeds the payout has to return to the treasury as an output
  // of its own. An exact match adds none.
  if (change > 0) {
    const std::string_view marker = core::ORVANE_GOVERNANCE;
    tx.outputs.push_back(
        {treasury, core::Amount{change}, core::Bytes(marker.begin(), marker.end())});
  }
  rpc_log()->info("Treasury withdrawal authorized by executor {}; funds debited from treasury {}",
                  executor->to_string(), treasury.to_string());
  if (auto queued = state.pending_transactions->push(tx); !queued)
    return std::unexpected(queued.error());
  const std::string id_hex = core::to_hex(id.bytes);
  // Reached only once the queue has taken the transaction. The amount is logged in whole coins,
  // the change in base units.
  rpc_log()->info(
      "RPC: treasury withdrawal queued: proposal=0x{} amount={} ORVANE inputs={} change={}", id_hex,
      payout->coins, tx.inputs.size(), core::u128_to_decimal(change));
  // Both amounts are base units as decimal text, because the JSON library's integers end at 64
  // bits. The status says that the withdrawal waits in the queue, not that a block carries it.
  return nlohmann::json{{"amount", core::u128_to_decimal(amount)},
                        {"change", core::u128_to_decimal(change)},
                        {"inputs", tx.inputs.size()},
                        {"proposalId", id_hex},
                        {"status", "queued"}};
}

}  // namespace orvane::rpc
