// Conversion of transactions read in the older stored layout into current ones, so that replay,
// block sync and block queries only ever see current records.
#pragma once

#include <vector>

#include "core/records/legacy_layout.h"
#include "core/records/transaction.h"
#include "core/records/transaction_type.h"

namespace orvane::storage {

// The current kind of an older one, its payload carried over. The three older kinds that had no
// payload get an empty one, each with a warning: ContractDeployment (no code, abi or name, no
// arguments, value 0), ContractExecution (a call of the gas-burn address with no function name,
// no arguments, value 0) and Stake (amount 0 for 0 blocks).
core::TransactionType convert_legacy_tx_type(const core::LegacyTransactionType& kind);

// The transaction with its kind converted and the other fifteen fields moved over unchanged.
// Its id therefore differs from the one it had in the older layout whenever the kinds differ.
core::Transaction convert_legacy_transaction(core::LegacyTransaction&& tx);

// Each transaction converted, in order.
std::vector<core::Transaction> convert_legacy_transactions(
    std::vector<core::LegacyTransaction>&& txs);

}  // namespace orvane::storage
