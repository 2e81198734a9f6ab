/*
 * Builds the JSON objects that show transactions, outputs, inputs, unspent outputs and contract
 * logs to RPC clients. Most views pass a small lambda to one shared loop, which makes one object
 * per record; the views that skip records or return a single array run their own loop. Amounts are
 * written as decimal texts, since a JSON number could lose digits. The key names differ between
 * views that show the same data, so they are part of what each view promises and cannot be merged
 * freely.
 */
#include "rpc/record_views.h"

#include "core/codec/hex.h"
#include "core/records/amount.h"
#include "core/rules/lock_data.h"

namespace orvane::rpc {
namespace {

// Calls view once per record and keeps the order; an empty span gives an empty list. Space is
// reserved up front because the final size is known.
template <class T, class F>
JsonList each(std::span<const T> records, F&& view) {
  JsonList out;
  out.reserve(records.size());
  for (const T& record : records) out.push_back(view(record));
  return out;
}

nlohmann::json log_object(const core::ContractLog& log) {
  nlohmann::json topics = nlohmann::json::array();
  for (const auto& topic : log.topics) topics.push_back(core::to_hex(topic));
  // nlohmann reads a braced list as an object when every element is a pair that starts with a
  // string, and as an array otherwise. The views below rely on the same rule, so an entry with a
  // third element would change the shape of the result.
  return {{"blockHeight", log.block_height},
          {"data", core::to_hex(log.data)},
          {"topics", std::move(topics)}};
}

// Indexed by the position of the kind in the tx_type variant, so the order here must follow the
// order of its alternatives.
constexpr std::string_view kKindNames[] = {"transfer",
                                           "coinbase",
                                           "zelvance",
                                           "governance_vote",
                                           "governance_proposal",
                                           "treasury",
                                           "compliance",
                                           "register",
                                           "register_lease",
                                           "deregister",
                                           "stake",
                                           "unstake",
                                           "delegate",
                                           "slash",
                                           "contract_deploy",
                                           "contract_call",
                                           "dividend",
                                           "reward_unlock",
                                           "contract_upgrade",
                                           "step_unlock_request",
                                           "activity_report",
                                           "activity_unlock"};
// Catches a kind added or removed on one side only. It compares counts, not order, so two swapped
// names would still compile.
static_assert(std::size(kKindNames) == core::TransactionType::kVariantCount);

}  // namespace

// is_coinbase is asked first and wins over whatever kind tx_type holds. The view returned points
// at a string literal, so it stays valid after the transaction is gone.
std::string_view transaction_type_text(const core::Transaction& tx) {
  return tx.is_coinbase() ? std::string_view("coinbase") : kKindNames[tx.tx_type.index()];
}

// The stake test runs first and decides if both would match. "transfer" is the fallback for lock
// data that neither test recognises, not the result of a check of its own.
std::string_view lock_type_of(core::ByteSpan lock_data) {
  if (core::is_stake_lock(lock_data)) return "stake";
  if (core::is_gov_lock(lock_data)) return "governance";
  return "transfer";
}

JsonList transaction_to_json(std::span<const core::Transaction> txs) {
  return each(txs, [](const core::Transaction& tx) {
    // The hash is written as bare hex digits here, while input_to_json writes prevTxHash with
    // "0x"; a client that matches one against the other has to allow for the prefix.
    return nlohmann::json{{"hash", core::to_hex(tx.hash().bytes)},
                          {"inputs", tx.inputs.size()},
                          {"isCoinbase", tx.is_coinbase()},
                          {"outputs", output_to_json(tx.outputs)}};
  });
}

JsonList output_to_json(std::span<const core::TxOutput> outputs) {
  return each(outputs, [](const core::TxOutput& out) {
    return nlohmann::json{{"amount", core::u128_to_decimal(out.amount.value)},
                          {"recipient", out.recipient.to_string()}};
  });
}

JsonList input_to_json(std::span<const core::TxInput> inputs) {
  return each(inputs, [](const core::TxInput& in) {
    return nlohmann::json{{"outputIndex", in.output_index},
                          {"prevTxHash", in.prev_tx_hash.to_string()}};
  });
}

// The sender is compared as address text, so it must be in the form that to_string gives. Without
// a sender nothing is left out.
JsonList locked_output_to_json(std::span<const core::TxOutput> outputs,
                               const std::optional<std::string>& sender) {
  JsonList out;
  for (const auto& output : outputs) {
    const std::string recipient = output.recipient.to_string();
    const std::string_view lock_type = lock_type_of(output.lock_data);
    // With sender A and the outputs A plain, A stake and B plain, the first is dropped as change
    // and the other two are listed. The lock type has to be known before this test, or a sender's
    // own stake would vanish from the list.
    if (sender && recipient == *sender && lock_type == "transfer") continue;
    out.push_back({{"amount", core::u128_to_decimal(output.amount.value)},
                   {"lockType", lock_type},
                   {"recipient", recipient}});
  }
  return out;
}

JsonList address_amount_to_json(std::span<const core::TxOutput> outputs) {
  return each(outputs, [](const core::TxOutput& out) {
    return nlohmann::json{{"address", out.recipient.to_string()},
                          {"amount", core::u128_to_decimal(out.amount.value)}};
  });
}

JsonList utxo_to_json(std::span<const RpcUtxo> utxos) {
  return each(utxos, [](const RpcUtxo& u) {
    return nlohmann::json{
        {"amount", u.amount}, {"outputIndex", u.output_index}, {"txHash", u.tx_hash}};
  });
}

// Unlike utxo_to_json, this gives one JSON array value and spells its keys with underscores.
nlohmann::json utxo_list_to_json(const RpcUtxoList& utxos) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : utxos) {
    out.push_back({{"amount", u.amount}, {"output_index", u.output_index}, {"tx_hash", u.tx_hash}});
  }
  return out;
}

JsonList contract_log_to_json(std::span<const core::ContractLog> logs) {
  return each(logs, log_object);
}

JsonList contract_call_log_to_json(std::span<const core::ContractLog> logs) {
  return each(logs, [](const core::ContractLog& log) {
    nlohmann::json out = log_object(log);
    // Added to the finished object; the keys are kept sorted, so "contract" comes out between
    // "blockHeight" and "data" although it is set last.
    out["contract"] = log.contract.to_string();
    return out;
  });
}

}  // namespace orvane::rpc
