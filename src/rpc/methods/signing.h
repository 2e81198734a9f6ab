// The two-phase signing finisher every transaction-building method ends with: without a
// signature it answers the signing request; with one it attaches it, checks the sender proof and
// queues the signed transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/records/transaction.h"
#include "rpc/method_table.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc {

// How long after phase 1 its signing request may still be signed and sent back: long enough for
// a person to read and confirm it, short enough that its inputs are still what was listed.
inline constexpr std::uint64_t kSigningRequestLifetimeSeconds = 600;

// What "Invalid transaction signature" adds when phase 2 came without the request's "raw".
inline constexpr std::string_view kRebuiltTransactionHint =
    " (checked against the transaction this call rebuilt; send the signing request's \"raw\" beside the "
    "signature so that the transaction which was signed is checked)";

// Phase 2 when the last parameter is an object whose "signatureHex" and "pubkeyHex" are texts;
// phase 1 (the signing request {"raw", "signingHash", "summary"}) otherwise.
//
// A phase 2 object that also carries the signing request's "raw" has that very transaction
// checked and queued, not the one this call rebuilt (whose timestamp, height and listed outputs
// may have moved on): it must be of the kind and sender this call builds, at most
// kSigningRequestLifetimeSeconds old at `now`, and spend only outputs the published views list
// as the sender's and spendable. Without "raw" the rebuilt transaction is the one checked.
MethodResult submit_signed_transaction(const RpcState& state, const core::Transaction& transaction,
                                       const Params& params, std::uint64_t now);
// The same at the system clock's current second.
MethodResult submit_signed_transaction(const RpcState& state, const core::Transaction& transaction,
                                       const Params& params);

// The transaction with its signature replaced by the 96-byte witness (public key, then signature;
// both texts plain hex without prefix), once the sender proof holds. -32602 "Invalid pubkey hex:
// {}" / "Invalid signature hex: {}", -32000 "Invalid pubkey/signature length" / "Invalid
// transaction signature".
std::expected<core::Transaction, RpcError> with_witness(core::Transaction transaction,
                                                        std::string_view pubkey_hex,
                                                        std::string_view signature_hex);

// The raw form of the building methods: a signed transaction as plain hex (no prefix), queued
// once it decodes, is of a kind `accepts` admits, passes its structural rules and its sender
// proof. Refusals in that order: -32602 "Invalid hex: {}", "Deserialize failed: {}";
// `refusal_code` with `wrong_kind`, then with "validate_basic failed: {}"; -32000 "Transaction
// signature missing or invalid"; the queue's own.
std::expected<core::Transaction, RpcError> queue_raw_signed(
    RpcTxQueue& queue, std::string_view text, bool (*accepts)(const core::TransactionType&),
    std::int64_t refusal_code, std::string_view wrong_kind);

// {"raw", "signingHash", "summary": {"from", "recipients", "type"}} of an unsigned transaction.
nlohmann::json signing_request(const core::Transaction& transaction);

}  // namespace orvane::rpc
