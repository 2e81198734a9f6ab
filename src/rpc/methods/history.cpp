/*
 * Answers a request for one address's recent transactions by walking the stored blocks from the
 * tip downwards. The handler gives each block to a scan object, which splits a transaction's
 * outputs into sums paid to the address and to others. When the address is the sender, the
 * transaction's kind decides how those sums become an amount and a direction; otherwise the entry
 * is a plain receipt. Burn records are gathered only for the gas-burn address and join the list
 * after their block's transactions. Taking the answer empties the scan, so it comes last.
 */
#include "rpc/methods/history.h"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "rpc/methods/blocks.h"
#include "rpc/params.h"
#include "rpc/record_views.h"

namespace orvane::rpc {
namespace {

using K = core::TransactionType;

// Kinds an entry shows even when they move no coins of the address.
constexpr std::uint32_t kAlwaysListedKinds =
    core::kind_bits<K::ZelvanceSubmission, K::GovernanceVote, K::GovernanceProposal,
                    K::ComplianceOperation, K::RegisterValidator, K::RegisterValidatorLease,
                    K::DeregisterValidator, K::DelegateVote, K::SlashEvidence, K::RewardUnlock,
                    K::StepUnlockRequest, K::ActivityReport, K::ActivityUnlock>();
// Kinds whose own entry moves nothing.
constexpr std::uint32_t kZeroAmountKinds =
    core::kind_bits<K::ZelvanceSubmission, K::ComplianceOperation, K::RegisterValidator,
                    K::RegisterValidatorLease, K::DeregisterValidator, K::DelegateVote,
                    K::SlashEvidence>();

// The set is 32 bits wide and the type's index is the bit number, so the shift is defined only for
// an index below 32.
bool in(std::uint32_t kinds, const core::Transaction& tx) {
  return (kinds >> tx.tx_type.index()) & 1U;
}

// What one transaction paid to the address and to everybody else, in base units.
struct Tally {
  core::u128 received = 0;
  core::u128 stake_sum = 0;  // of received, under a stake lock
  core::u128 gov_sum = 0;    // of received, under a vote lock
  core::u128 others = 0;
  std::optional<std::string> first_other_recipient;
  // Set even when the outputs to the address hold zero, so it does not imply that received is
  // nonzero.
  bool pays_address = false;
};

// An output to the address counts in received whatever its lock, and in at most one of the two
// lock sums. Outputs of 5 staked and 2 unlocked to the address and 4 elsewhere give received 7,
// stake_sum 5, others 4. Sums stop at the maximum instead of wrapping.
Tally tally(const core::Transaction& tx, const std::string& address) {
  Tally t;
  for (const auto& output : tx.outputs) {
    const core::u128 amount = output.amount.value;
    std::string recipient = output.recipient.to_string();
    if (recipient == address) {
      t.pays_address = true;
      t.received = core::saturating_add(t.received, amount);
      if (core::is_stake_lock(output.lock_data)) {
        t.stake_sum = core::saturating_add(t.stake_sum, amount);
      } else if (core::is_gov_lock(output.lock_data)) {
        t.gov_sum = core::saturating_add(t.gov_sum, amount);
      }
    } else {
      t.others = core::saturating_add(t.others, amount);
      if (!t.first_other_recipient) t.first_other_recipient = std::move(recipient);
    }
  }
  return t;
}

struct Movement {
  core::u128 amount = 0;
  std::string_view direction;
};

// The amount and direction of a transaction the address sent.
Movement sent_movement(const core::Transaction& tx, const Tally& t) {
  // Tested first, so that change returned to the sender is not shown as an amount for these kinds.
  if (in(kZeroAmountKinds, tx)) return {0, "self"};
  if (tx.tx_type.is<K::GovernanceVote>()) return {t.gov_sum, "self"};
  // Counts the burn and the vote lock but not the change: 1,000 paid elsewhere, 50 locked and 20
  // returned show as 1,050 out.
  if (tx.tx_type.is<K::GovernanceProposal>())
    return {core::saturating_add(t.others, t.gov_sum), "out"};
  if (const auto* stake = tx.tx_type.get_if<K::Stake>()) {
    // A payload that names zero falls back to the stake-locked outputs.
    const core::u128 named = stake->payload.amount.value;
    return {named != 0 ? named : t.stake_sum, "self"};
  }
  if (tx.tx_type.is<K::Unstake>()) return {t.received, "self"};
  if (const auto* unlock = tx.tx_type.get_if<K::RewardUnlock>())
    return {unlock->payload->amount, "in"};
  if (const auto* steps = tx.tx_type.get_if<K::StepUnlockRequest>()) {
    // One step shows as one whole coin.
    return {core::saturating_mul(steps->payload->steps, core::kBaseUnitsPerCoin), "self"};
  }
  // Change is left out: paying 5 to another and 3 back to oneself shows 5 out. Only when nothing
  // goes elsewhere is the returned sum shown, as "self".
  if (t.others != 0) return {t.others, "out"};
  return {t.received, "self"};
}

// For display only: the double rounds large amounts, and less than half of 0.0001 coin prints as
// "0.0000".
std::string coins4(core::u128 base_units) {
  return fmt::format(
      "{:.4f}", static_cast<double>(base_units) / static_cast<double>(core::kBaseUnitsPerCoin));
}

nlohmann::json entry(std::string tx_hash, std::string_view type, std::string_view direction,
                     core::u128 amount, std::string counterparty, std::uint64_t height,
                     std::uint64_t confirmations, std::uint64_t timestamp) {
  return {{"amount", coins4(amount)},
          {"blockNumber", height},
          {"confirmations", confirmations},
          {"counterparty", std::move(counterparty)},
          {"direction", direction},
          {"fee", "0.0000"},
          {"timestamp", timestamp},
          {"txHash", std::move(tx_hash)},
          {"type", type}};
}

// The history scan of one address; collects entries until the stop rule ends it.
class HistoryScan {
 public:
  HistoryScan(std::string address, std::uint64_t tip) : address_(std::move(address)), tip_(tip) {}

  // Adds the entries of one block's transactions; false once the scan must end.
  bool add_transactions(const core::Block& block, std::uint64_t height) {
    // The height must not exceed the tip, or this unsigned subtraction wraps. The tip block itself
    // gets 0.
    const std::uint64_t confirmations = tip_ - height;
    for (const auto& tx : block.transactions) {
      const bool sender_is_address = tx.sender && tx.sender->to_string() == address_;
      const Tally t = tally(tx, address_);
      if (!sender_is_address && !t.pays_address) continue;
      const std::string hash = tx.hash().to_string();
      if (sender_is_address) {
        // A sent transaction without value is dropped here unless its kind is always listed.
        if (!in(kAlwaysListedKinds, tx) && t.others == 0 && t.received == 0) continue;
        const Movement m = sent_movement(tx, t);
        entries_.push_back(entry(hash, transaction_type_text(tx), m.direction, m.amount,
                                 t.first_other_recipient.value_or(""), height, confirmations,
                                 tx.timestamp));
      } else if (t.received != 0) {
        // Also guards the dereference below: without a sender this is true and the counterparty
        // stays empty.
        const bool anonymous = tx.is_coinbase() || !tx.sender;
        entries_.push_back(entry(hash, transaction_type_text(tx), "in", t.received,
                                 anonymous ? std::string() : tx.sender->to_string(), height,
                                 confirmations, tx.timestamp));
      }
      // The 50th entry ends the scan even in the middle of a block.
      if (entries_.size() > kHistoryStopAfter) return false;
    }
    return true;
  }

  void add_gas_burns(const std::vector<storage::GasBurnRecord>& burns, std::uint64_t height,
                     std::uint64_t timestamp) {
    // Adding one at the type's maximum would wrap to 0, so the count stays there.
    const std::uint64_t below = tip_ - height;
    const std::uint64_t confirmations =
        below == std::numeric_limits<std::uint64_t>::max() ? below : below + 1;
    for (const auto& burn : burns) {
      entries_.push_back(entry(burn.tx_hash.to_string(), "burn", "burn", burn.amount.value,
                               std::string(), burn.block_height, confirmations, timestamp));
    }
  }

  // The entries with every repeated hash after its first dropped.
  nlohmann::json answer() && {
    nlohmann::json kept = nlohmann::json::array();
    std::set<std::string> seen;
    for (auto& e : entries_) {
      // The first entry wins, so a burn whose hash a listed transaction already has is dropped.
      if (seen.insert(e["txHash"].get<std::string>()).second) kept.push_back(std::move(e));
    }
    return nlohmann::json{{"transactions", std::move(kept)}};
  }

 private:
  std::string address_;
  std::uint64_t tip_;
  std::vector<nlohmann::json> entries_;
};

}  // namespace

MethodResult get_transactions(const RpcState& state, const Params& params) {
  const std::string* address = param_text(params, 0);
  if (!address) return std::unexpected(invalid_params("Invalid params: expected address"));
  // A mistyped address is an error, not the empty account of an address nobody holds.
  if (const auto parsed = core::Address::from_str(*address); !parsed) {
    return std::unexpected(invalid_params(invalid_address_text(parsed.error())));
  }
  // Read once, so the window and all confirmations refer to the same tip even if the chain grows
  // meanwhile.
  const std::uint64_t tip = state.chain_height->get();
  return state.database->read([&](const std::optional<storage::Storage>& database) -> MethodResult {
    HistoryScan scan(*address, tip);
    if (!database) return std::move(scan).answer();
    std::map<std::uint64_t, std::vector<storage::GasBurnRecord>> burns_by_height;
    // Grouping by height once lets each block look up its own burns; for other addresses the map
    // stays empty.
    if (*address == core::gas_burn_address().to_string()) {
      state.gas_burn_records->read([&](const std::vector<storage::GasBurnRecord>& records) {
        for (const auto& record : records) burns_by_height[record.block_height].push_back(record);
      });
    }
    // A tip of 25,000 gives 15,000 as the lowest height, and a tip of 10,000 or less gives 1. With
    // a tip of 0 the loop does not run.
    const std::uint64_t lowest = tip > kHistoryWindow ? tip - kHistoryWindow : 1;
    for (std::uint64_t height = tip; height >= lowest && height > 0; --height) {
      const auto block = stored_block(*database, height);
      // A height without a readable block still uses up part of the window, and its burns are
      // skipped too.
      if (!block) continue;
      // Ending here also leaves out this block's burns.
      if (!scan.add_transactions(*block, height)) break;
      if (const auto burns = burns_by_height.find(height); burns != burns_by_height.end()) {
        scan.add_gas_burns(burns->second, height, block->header.timestamp);
      }
    }
    return std::move(scan).answer();
  });
}

}  // namespace orvane::rpc
