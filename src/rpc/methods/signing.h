// The two-phase signing finisher every transaction-building method ends with: without a
// signature it answers the signing request; with one it attaches it, checks the sender proof and
// queues the signed transaction.
#pragma once

#include "core/records/transaction.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

// Phase 2 when the last parameter is an object whose "signatureHex" and "pubkeyHex" are texts;
// phase 1 (the signing request {"raw", "signingHash", "summary"}) otherwise.
MethodResult submit_signed_transaction(RpcTxQueue& queue, const core::Transaction& transaction,
                                       const Params& params);

// {"raw", "signingHash", "summary": {"from", "recipients", "type"}} of an unsigned transaction.
nlohmann::json signing_request(const core::Transaction& transaction);

}  // namespace orvane::rpc
