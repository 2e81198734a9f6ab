// JSON views of chain records and of the RPC's own index entries. Pure functions: one JSON value
// per record, in the records' order (locked_output_to_json also leaves some out). Objects come
// out with their keys in ascending byte order, as every JSON value of the RPC layer does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/contract.h"
#include "core/records/transaction.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc {

using JsonList = std::vector<nlohmann::json>;

// {"hash": hex, "inputs": count, "isCoinbase", "outputs": [output objects]}.
JsonList transaction_to_json(std::span<const core::Transaction> txs);
// {"amount": decimal, "recipient": address text}.
JsonList output_to_json(std::span<const core::TxOutput> outputs);
// {"outputIndex", "prevTxHash": "0x" hex}.
JsonList input_to_json(std::span<const core::TxInput> inputs);
// {"amount", "lockType": "transfer" | "governance" | "stake", "recipient"}; with a sender, plain
// change paid back to it (neither stake nor governance lock) is left out.
JsonList locked_output_to_json(std::span<const core::TxOutput> outputs,
                               const std::optional<std::string>& sender);
// {"address", "amount"}.
JsonList address_amount_to_json(std::span<const core::TxOutput> outputs);
// {"amount", "outputIndex", "txHash"}, the texts as stored.
JsonList utxo_to_json(std::span<const RpcUtxo> utxos);
// One array of {"amount", "output_index", "tx_hash"}.
nlohmann::json utxo_list_to_json(const RpcUtxoList& utxos);
// {"blockHeight", "data": hex, "topics": [hex]}.
JsonList contract_log_to_json(std::span<const core::ContractLog> logs);
// The same with "contract": the emitting contract's address text.
JsonList contract_call_log_to_json(std::span<const core::ContractLog> logs);

// The short kind name lists show: "coinbase" for a coinbase, else one per kind ("transfer",
// "stake", "contract_call", ...).
std::string_view transaction_type_text(const core::Transaction& tx);

// "transfer", "governance" or "stake" for an output's lock data.
std::string_view lock_type_of(core::ByteSpan lock_data);

}  // namespace orvane::rpc
