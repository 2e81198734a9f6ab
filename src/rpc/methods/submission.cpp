#include "rpc/methods/submission.h"

#include <fmt/format.h>

#include "consensus/header_proofs.h"
#include "core/codec/hex.h"
#include "rpc/methods/signing.h"
#include "rpc/params.h"
#include "storage/admission.h"

namespace orvane::rpc {
namespace {

// Parameter 0 as the hex text of one record, "0x" optional as orv_attachSignature writes it:
// "{missing}" when it is no text, "hex: {}" for bad hex, "record codec: {}" when the bytes do
// not decode.
template <class Record>
ParamResult<Record> record_param(const Params& params, std::string_view missing) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params(std::string(missing)));
  const auto bytes = core::decode_hex(strip_hex_prefixes(*text));
  if (!bytes) return std::unexpected(invalid_params("hex: " + bytes.error().message()));
  auto record = Record::from_bytes(*bytes);
  if (!record)
    return std::unexpected(
        invalid_params(fmt::format("{}: {}", kRecordCodecName, record.error().text)));
  return std::move(*record);
}

}  // namespace

std::optional<RpcError> refuse_node_built_kind(const core::Transaction& tx) {
  if (!tx.tx_type.is<core::TransactionType::StepUnlockRequest>()) return std::nullopt;
  return invalid_params(
      "Invalid params: step unlock requests are built by the node; use orv_requestStepsVoucher and "
      "orv_submitStepsTask");
}

MethodResult submit_tx(const RpcState& state, const Params& params) {
  const auto tx =
      record_param<core::Transaction>(params, "Invalid params: expected hex-encoded transaction");
  if (!tx) return std::unexpected(tx.error());
  if (auto refused = refuse_node_built_kind(*tx)) return std::unexpected(std::move(*refused));
  if (auto valid = tx->validate(); !valid) {
    return std::unexpected(rule_refusal("tx validation: " + valid.error().to_string()));
  }
  if (!storage::verify_sender_signature(*tx)) {
    return std::unexpected(node_refusal("Transaction signature missing or invalid"));
  }
  if (auto queued = state.pending_transactions->push(*tx); !queued)
    return std::unexpected(queued.error());
  return true;
}

MethodResult attach_signature(const RpcState&, const Params& params) {
  const std::string* raw = param_text(params, 0);
  if (!raw) return std::unexpected(invalid_params("Invalid params: expected raw hex"));
  const std::string* pubkey_text = param_text(params, 1);
  if (!pubkey_text) return std::unexpected(invalid_params("Invalid params: expected pubkey hex"));
  const std::string* signature_text = param_text(params, 2);
  if (!signature_text)
    return std::unexpected(invalid_params("Invalid params: expected signature hex"));

  const auto bytes = core::decode_hex(strip_hex_prefixes(*raw));
  if (!bytes)
    return std::unexpected(invalid_params("Invalid hex encoding: " + bytes.error().message()));
  auto tx = core::Transaction::from_bytes_plain(*bytes);
  if (!tx)
    return std::unexpected(invalid_params("Failed to decode transaction: " + tx.error().text));
  const auto signed_tx = with_witness(std::move(*tx), *pubkey_text, *signature_text);
  if (!signed_tx) return std::unexpected(signed_tx.error());
  return "0x" + core::to_hex(signed_tx->to_bytes());
}

MethodResult submit_block(const RpcState& state, const Params& params) {
  const auto block =
      record_param<core::Block>(params, "Invalid params: expected hex-encoded block");
  if (!block) return std::unexpected(block.error());
  // The header's own proofs are the cheap, stateless part of judging a block: one that fails them
  // is refused here instead of waiting in the queue for the main loop to refuse it. A header that
  // passes is remembered as checked, so the main loop does not check it again. A genesis header
  // carries no signature, and every node has its genesis block from the start.
  const auto header_holds = [](const core::BlockHeader& header) {
    return header.height > 0 && consensus::header_proofs_hold(header);
  };
  if (auto queued = state.pending_blocks->submit(*block, header_holds); !queued) {
    return std::unexpected(queued.error());
  }
  return true;
}

}  // namespace orvane::rpc
