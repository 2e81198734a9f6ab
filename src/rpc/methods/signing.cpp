#include "rpc/methods/signing.h"

#include "core/codec/hex.h"
#include "rpc/log.h"
#include "rpc/params.h"
#include "rpc/record_views.h"
#include "storage/admission.h"

namespace orvane::rpc {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

}  // namespace

nlohmann::json signing_request(const core::Transaction& transaction) {
  return {{"raw", "0x" + core::to_hex(transaction.to_bytes())},
          {"signingHash", transaction.signing_hash().to_string()},
          {"summary",
           {{"from", transaction.sender ? transaction.sender->to_string() : std::string()},
            {"recipients", address_amount_to_json(transaction.outputs)},
            {"type", transaction.tx_type.debug()}}}};
}

std::expected<core::Transaction, RpcError> with_witness(core::Transaction transaction, std::string_view pubkey_hex,
                                                        std::string_view signature_hex) {
  const auto pubkey = core::decode_hex(pubkey_hex);
  if (!pubkey) return std::unexpected(invalid_params("Invalid pubkey hex: " + pubkey.error().message()));
  const auto signature = core::decode_hex(signature_hex);
  if (!signature) return std::unexpected(invalid_params("Invalid signature hex: " + signature.error().message()));
  if (pubkey->size() != kPublicKeySize || signature->size() != kSignatureSize) {
    return std::unexpected(node_refusal("Invalid pubkey/signature length"));
  }
  core::Bytes witness = *pubkey;
  witness.insert(witness.end(), signature->begin(), signature->end());
  transaction.signature = std::move(witness);
  if (!storage::verify_sender_signature(transaction)) {
    return std::unexpected(node_refusal("Invalid transaction signature"));
  }
  return transaction;
}

std::expected<core::Transaction, RpcError> queue_raw_signed(RpcTxQueue& queue, std::string_view text,
                                                            bool (*accepts)(const core::TransactionType&),
                                                            std::int64_t refusal_code, std::string_view wrong_kind) {
  const auto bytes = core::decode_hex(text);
  if (!bytes) return std::unexpected(invalid_params("Invalid hex: " + bytes.error().message()));
  auto tx = core::Transaction::from_bytes_plain(*bytes);
  if (!tx) return std::unexpected(invalid_params("Deserialize failed: " + tx.error().text));
  if (!accepts(tx->tx_type)) return std::unexpected(RpcError{refusal_code, std::string(wrong_kind)});
  if (auto valid = tx->validate(); !valid) {
    return std::unexpected(RpcError{refusal_code, "validate_basic failed: " + valid.error().to_string()});
  }
  if (!storage::verify_sender_signature(*tx)) return std::unexpected(node_refusal("Transaction signature missing or invalid"));
  if (auto queued = queue.push(*tx); !queued) return std::unexpected(queued.error());
  return std::move(*tx);
}

MethodResult submit_signed_transaction(RpcTxQueue& queue, const core::Transaction& transaction,
                                       const Params& params) {
  const nlohmann::json* signing = params.empty() || !params.back().is_object() ? nullptr : &params.back();
  const auto signature_hex = signing ? signing->find("signatureHex") : nlohmann::json::const_iterator{};
  const auto pubkey_hex = signing ? signing->find("pubkeyHex") : nlohmann::json::const_iterator{};
  if (!signing || signature_hex == signing->end() || pubkey_hex == signing->end() || !signature_hex->is_string() ||
      !pubkey_hex->is_string()) {
    return signing_request(transaction);
  }

  auto signed_tx = with_witness(transaction, pubkey_hex->get_ref<const std::string&>(),
                                signature_hex->get_ref<const std::string&>());
  if (!signed_tx) return std::unexpected(std::move(signed_tx.error()));
  const std::string hash = core::to_hex(signed_tx->hash().bytes);
  if (auto queued = queue.push(*signed_tx); !queued) return std::unexpected(queued.error());
  rpc_log()->info("RPC: pre-signed transaction 0x{} accepted, queued", hash);
  return nlohmann::json{{"txHash", "0x" + hash}};
}

}  // namespace orvane::rpc
