// Read-only lookups answered by the dispatcher: a transaction among the recent stored blocks or
// pending in the mempool, a contract's storage, and the activity points an unlock costs.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/codec/utf8.h"
#include "core/records/address.h"
#include "core/rules/activity_ledger.h"
#include "rpc/detail/inline_methods.h"
#include "rpc/detail/text.h"
#include "rpc/params.h"
#include "rpc/record_views.h"
#include "storage/block_reads.h"
#include "storage/contract_runs.h"

namespace orvane::rpc::detail {
namespace {

// Blocks below the tip that a lookup by hash searches; the genesis block never holds a
// transaction anyone asks for.
constexpr std::uint64_t kScanWindow = 20'000;
constexpr std::uint64_t kLowestScannedHeight = 1;
constexpr std::uint64_t kDefaultActivityRate = 100;

// Base units the lookup shows as the transaction's amount: the released amount of a reward
// unlock, the step count of a step-unlock request in coins, 0 for every other kind.
core::u128 shown_amount(const core::Transaction& tx) {
  using K = core::TransactionType;
  if (const auto* unlock = tx.tx_type.get_if<K::RewardUnlock>()) return unlock->payload->amount;
  if (const auto* steps = tx.tx_type.get_if<K::StepUnlockRequest>()) {
    return core::saturating_mul(steps->payload->steps, core::kBaseUnitsPerCoin);
  }
  return 0;
}

// The transaction as the lookup shows it. `height` is its block's, none while it is pending in
// the mempool: then "blockNumber" and "confirmations" are null and "pending" is true.
nlohmann::json transaction_view(const core::Transaction& tx, const core::Hash& hash,
                                std::optional<std::uint64_t> height, std::uint64_t tip) {
  const bool treasury = tx.tx_type.is<core::TransactionType::TreasuryWithdraw>();
  const std::optional<std::string> sender =
      tx.sender ? std::optional<std::string>(tx.sender->to_string()) : std::nullopt;
  return {{"txHash", hash.to_string()},
          {"blockNumber", height ? nlohmann::json(*height) : nlohmann::json()},
          {"type", transaction_type_text(tx)},
          {"amount", fmt::format("{:.4f}", static_cast<double>(shown_amount(tx)) / 1e18)},
          {"isCoinbase", tx.is_coinbase()},
          {"sender", sender ? nlohmann::json(*sender) : nlohmann::json()},
          {"treasuryWithdraw", treasury},
          {"debitedFrom",
           treasury ? nlohmann::json(core::treasury_address().to_string()) : nlohmann::json()},
          {"inputs", input_to_json(tx.inputs)},
          {"outputs", locked_output_to_json(tx.outputs, sender)},
          {"timestamp", tx.timestamp},
          {"confirmations", height ? nlohmann::json(tip - *height) : nlohmann::json()},
          {"pending", !height}};
}

bool runs_contract(const core::Transaction& tx) {
  using K = core::TransactionType;
  return tx.tx_type.is<K::ContractDeployment>() || tx.tx_type.is<K::ContractExecution>() ||
         tx.tx_type.is<K::ContractUpgrade>();
}

// Whether a contract transaction's run succeeded, and why not, from the record kept beside its
// block; every key null while it is pending, and where the node holds no record of it (a block
// applied before the node kept them, or below a snapshot's anchor).
void add_run_keys(nlohmann::json& view, const storage::ContractRunResult* run) {
  view["runSucceeded"] = nullptr;
  view["runFailure"] = nullptr;
  view["runError"] = nullptr;
  if (run == nullptr) return;
  view["runSucceeded"] = run->outcome == storage::RunOutcome::succeeded;
  if (const auto failure = storage::run_failure_text(run->outcome))
    view["runFailure"] = std::string(*failure);
  if (!run->message.empty()) view["runError"] = core::lossy_utf8(run->message);
}

const storage::ContractRunResult* run_at(const std::optional<storage::ContractRuns>& runs,
                                         std::size_t position) {
  if (!runs) return nullptr;
  const auto found = std::ranges::find(*runs, position, &storage::ContractRunResult::position);
  return found == runs->end() ? nullptr : &*found;
}

// The first of the forms the amount parameter takes: a JSON unsigned integer, or a decimal text
// with white space around it and one optional '+'.
std::optional<core::u128> amount_param(const nlohmann::json& value) {
  if (const auto number = param_u64(value)) return *number;
  if (!value.is_string()) return std::nullopt;
  return parse_u128_plus(trim_white_space(value.get_ref<const std::string&>()));
}

std::uint64_t unsigned_member(const nlohmann::json& object, std::string_view key,
                              std::uint64_t otherwise) {
  if (!object.is_object()) return otherwise;
  const auto found = object.find(key);
  return found == object.end() ? otherwise : param_u64(*found).value_or(otherwise);
}

}  // namespace

MethodResult get_transaction_by_hash(const RpcState& state, const Params& params) {
  const auto wanted = parse_hash_param(params, "tx hash");
  if (!wanted) return std::unexpected(wanted.error());

  // The pool first: a transaction it held when the view was published was in no block up to the
  // chain height of then, so only the blocks above are searched for it; one that left the pool
  // for a block since is found in that block.
  const auto pending =
      state.pending_pool->read([&](const PendingPoolView& view)
                                   -> std::optional<std::pair<core::Transaction, std::uint64_t>> {
        const auto found = view.transactions.find(*wanted);
        if (found == view.transactions.end()) return std::nullopt;
        return std::pair{found->second, view.height};
      });
  const std::uint64_t tip = state.chain_height->get();
  return state.database->read([&](const std::optional<storage::Storage>& database) -> MethodResult {
    if (!database) return std::unexpected(RpcError{kRuleRefusalCode, "Node database unavailable"});
    std::uint64_t lowest =
        tip > kScanWindow + kLowestScannedHeight ? tip - kScanWindow : kLowestScannedHeight;
    if (pending) lowest = std::max(lowest, pending->second + 1);
    for (std::uint64_t height = tip; height >= lowest && height > 0; --height) {
      const auto stored = database->tree_get(storage::kBlocksTree, storage::height_key(height));
      if (!stored || !*stored) continue;
      const auto block = storage::decode_block_compat(**stored);
      if (!block) continue;
      for (std::size_t i = 0; i < block->transactions.size(); ++i) {
        const core::Transaction& tx = block->transactions[i];
        if (tx.hash() != *wanted) continue;
        nlohmann::json view = transaction_view(tx, *wanted, height, tip);
        if (runs_contract(tx)) {
          // An unreadable record is as good as none: the view says it does not know.
          const auto runs = storage::read_contract_runs(*database, block->header.hash());
          add_run_keys(view, runs ? run_at(*runs, i) : nullptr);
        }
        return view;
      }
    }
    if (pending) {
      nlohmann::json view = transaction_view(pending->first, *wanted, std::nullopt, tip);
      if (runs_contract(pending->first)) add_run_keys(view, nullptr);
      return view;
    }
    return std::unexpected(
        RpcError{kRuleRefusalCode, "Transaction not found (or older than the scan window)"});
  });
}

MethodResult get_contract_storage(const RpcState& state, const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params("Invalid params: expected contract address"));
  const auto address = core::Address::from_str(*text);
  if (!address)
    return std::unexpected(
        invalid_params("Invalid contract address: " + address.error().to_string()));
  const std::string canonical = address->to_string();
  const std::string* key_text = param_text(params, 1);
  return state.contract_storage->read([&](const ContractStorageView& view) -> MethodResult {
    const auto contract = view.find(canonical);
    if (!key_text) {
      nlohmann::json entries = nlohmann::json::array();
      if (contract != view.end()) {
        for (const auto& [key, value] : contract->second) {
          entries.push_back({{"key", hex_string(key)}, {"value", hex_string(value)}});
        }
      }
      const std::size_t count = entries.size();
      return nlohmann::json{
          {"address", canonical}, {"count", count}, {"entries", std::move(entries)}};
    }
    const auto key = core::decode_hex(strip_hex_prefixes(*key_text));
    if (!key) return std::unexpected(invalid_params("invalid key hex: " + key.error().message()));
    std::optional<std::string> value;
    if (contract != view.end()) {
      if (const auto found = contract->second.find(*key); found != contract->second.end()) {
        value = hex_string(found->second);
      }
    }
    return nlohmann::json{{"address", canonical},
                          {"key", *key_text},
                          {"exists", value.has_value()},
                          {"value", value.value_or("")}};
  });
}

MethodResult get_activity_unlock_cost(const RpcState& state, const Params& params) {
  if (params.size() < 2)
    return std::unexpected(invalid_params("Invalid params: expected amount (raw u128)"));
  const std::string* address_text = param_text(params, 0);
  const std::string address = address_text ? *address_text : std::string();
  const auto amount = amount_param(params[1]);
  if (!amount) return std::unexpected(invalid_params("Invalid amount"));
  if (*amount == 0) return std::unexpected(invalid_params("amount must be > 0"));

  // One lock after the other, never both: the runtime's refresh takes the points before the
  // statistics.
  const auto [holders, rate] = state.activity_stats->read([](const nlohmann::json& stats) {
    return std::pair{unsigned_member(stats, "holders", 0),
                     unsigned_member(stats, "rate", kDefaultActivityRate)};
  });
  const core::u128 cost = core::activity_unlock_cost(*amount, holders);
  core::u128 balance = 0;
  bool affordable = true;
  if (!address.empty()) {
    balance = state.activity_points->read([&](const TextMap<std::string>& points) -> core::u128 {
      const auto found = points.find(address);
      return found == points.end() ? 0 : parse_u128_plus(found->second).value_or(0);
    });
    affordable = balance >= cost;
  }
  return nlohmann::json{{"costAp", core::u128_to_decimal(cost)},
                        {"rate", rate},
                        {"rateOrvaPerAp", static_cast<double>(rate) / 100.0},
                        {"balanceAp", core::u128_to_decimal(balance)},
                        {"affordable", affordable}};
}

}  // namespace orvane::rpc::detail
