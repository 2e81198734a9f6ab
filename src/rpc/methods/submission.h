// Records a client encoded itself, as hex of the node's binary encoding: a signed transaction for
// the transaction queue, an unsigned one to be signed and handed back, a block for the block
// queue.
#pragma once

#include <optional>

#include "core/records/transaction.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

// The name the decode failures of submitted records start with: "record codec: deserialize: …".
inline constexpr std::string_view kRecordCodecName = "record codec";

// The refusal of a transaction that only the node itself may queue: a step unlock request. The
// chain exempts those from the sender proof and checks only the voucher in their own payload, so
// one taken from outside could claim steps for any address past the node's signer and day guards.
std::optional<RpcError> refuse_node_built_kind(const core::Transaction& tx);

// [tx hex]: decoded, checked on its own and for its sender proof, queued; answers true. A step
// unlock request is refused: the node builds those itself from the vouchers it signs.
MethodResult submit_tx(const RpcState& state, const Params& params);
// [tx hex, pubkey hex, signature hex]: the "0x" hex of the transaction carrying the 96-byte
// signature, after the sender proof holds. Nothing is queued.
MethodResult attach_signature(const RpcState& state, const Params& params);
// [block hex]: queued once its header's own proofs hold (above height 0), answering true; a
// block refused or taken before is answered from memory. Its contents are the main loop's to
// judge.
MethodResult submit_block(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
