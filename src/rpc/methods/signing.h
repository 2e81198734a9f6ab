// The two-phase signing finisher every transaction-building method ends with: without a
// signature it answers the signing request; with one it attaches it, checks the sender proof and
// queues the signed transaction.
#pragma once

#include <expected>
#include <string_view>

#include "core/records/transaction.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

// Phase 2 when the last parameter is an object whose "signatureHex" and "pubkeyHex" are texts;
// phase 1 (the signing request {"raw", "signingHash", "summary"}) otherwise.
MethodResult submit_signed_transaction(RpcTxQueue& queue, const core::Transaction& transaction,
                                       const Params& params);

// The transaction with its signature replaced by the 96-byte witness (public key, then signature;
// both texts plain hex without prefix), once the sender proof holds. -32602 "Invalid pubkey hex:
// {}" / "Invalid signature hex: {}", -32000 "Invalid pubkey/signature length" / "Invalid
// transaction signature".
std::expected<core::Transaction, RpcError> with_witness(core::Transaction transaction, std::string_view pubkey_hex,
                                                        std::string_view signature_hex);

// The raw form of the building methods: a signed transaction as plain hex (no prefix), queued
// once it decodes, is of a kind `accepts` admits, passes its structural rules and its sender
// proof. Refusals in that order: -32602 "Invalid hex: {}", "Deserialize failed: {}";
// `refusal_code` with `wrong_kind`, then with "validate_basic failed: {}"; -32000 "Transaction
// signature missing or invalid"; the queue's own.
std::expected<core::Transaction, RpcError> queue_raw_signed(RpcTxQueue& queue, std::string_view text,
                                                            bool (*accepts)(const core::TransactionType&),
                                                            std::int64_t refusal_code, std::string_view wrong_kind);

// {"raw", "signingHash", "summary": {"from", "recipients", "type"}} of an unsigned transaction.
nlohmann::json signing_request(const core::Transaction& transaction);

}  // namespace orvane::rpc
