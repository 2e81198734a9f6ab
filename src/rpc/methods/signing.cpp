/*
 * Carries a built transaction through two phases: the first answers with its bytes and the hash to
 * sign, the second attaches the returned key and signature, verifies them and pushes the result to
 * the pending queue. The node keeps nothing between the phases; the client brings the request back
 * as "raw", which is checked again for kind, sender, age and inputs against the current views. A
 * separate path queues transactions that arrive already signed as hex. Both paths verify the
 * sender's signature before the push, and errors travel back as values.
 */
#include "rpc/methods/signing.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "rpc/log.h"
#include "rpc/params.h"
#include "rpc/record_views.h"
#include "storage/admission.h"

namespace orvane::rpc {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// Serves both the plain and the stake-locked view. The hash is compared as text, so it must be in
// the same form as the entries', here what to_hex gives without a prefix.
template <class Entry>
bool lists_outpoint(const std::vector<Entry>& entries, const std::string& hash, std::uint32_t index,
                    std::uint64_t height) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
    if constexpr (std::is_same_v<Entry, RpcLockedUtxo>) {
      // A locked output counts once the chain has reached its unlock height: one that unlocks at
      // 500 is not matched at height 499 but is at 500. The branch is compiled for RpcLockedUtxo
      // alone, so other entry types need no unlock_height.
      if (entry.unlock_height > height) return false;
    }
    return entry.output_index == index && entry.tx_hash == hash;
  });
}

// The transaction phase 1 answered with, read back from its "raw" and checked against what this
// call builds and against the chain as the views show it now.
std::expected<core::Transaction, RpcError> signed_request_transaction(
    const RpcState& state, const core::Transaction& rebuilt, const nlohmann::json& raw,
    std::uint64_t now) {
  if (!raw.is_string())
    return std::unexpected(invalid_params("raw must be the signing request's hex text"));
  // The prefix is stripped because signing_request writes "raw" with a leading 0x.
  const auto bytes = core::decode_hex(strip_hex_prefixes(raw.get_ref<const std::string&>()));
  if (!bytes) return std::unexpected(invalid_params("Invalid raw hex: " + bytes.error().message()));
  auto tx = core::Transaction::from_bytes_plain(*bytes);
  if (!tx) return std::unexpected(invalid_params("Invalid raw transaction: " + tx.error().text));
  // The index compares the kind alone, not its contents. Where those differ from this call's
  // parameters, it is the contents of raw that get queued, since they are what the wallet signed.
  if (tx->tx_type.index() != rebuilt.tx_type.index() || tx->sender != rebuilt.sender) {
    return std::unexpected(invalid_params(fmt::format(
        "raw is not this call's signing request: it holds a {} transaction from {}, this call builds a {} "
        "transaction from {}",
        tx->tx_type.name(), tx->sender ? tx->sender->to_string() : "no sender",
        rebuilt.tx_type.name(), rebuilt.sender ? rebuilt.sender->to_string() : "no sender")));
  }
  // The first test keeps the unsigned subtraction from wrapping when the timestamp lies ahead of
  // now. The limit itself is still accepted: a request made at 1000 passes at 1600 and is refused
  // at 1601.
  if (now > tx->timestamp && now - tx->timestamp > kSigningRequestLifetimeSeconds) {
    return std::unexpected(node_refusal(fmt::format(
        "Signing request expired: it was made {} s ago, and the node accepts its signature for {} s ({} "
        "minutes) after phase 1; ask for a new signing request",
        now - tx->timestamp, kSigningRequestLifetimeSeconds, kSigningRequestLifetimeSeconds / 60)));
  }
  // A transaction without inputs has nothing to look up. Otherwise both lists are fetched once,
  // before the loop, and each input must appear in at least one of them.
  if (!tx->inputs.empty()) {
    const std::string owner = tx->sender ? tx->sender->to_string() : std::string();
    const auto spendable = listed_outputs(state.spendable_utxos, owner);
    const auto stake_locked = listed_outputs(state.stake_locked_utxos, owner);
    const std::uint64_t height = state.chain_height->get();
    for (const core::TxInput& input : tx->inputs) {
      const std::string hash = core::to_hex(input.prev_tx_hash.bytes);
      if (!lists_outpoint(spendable, hash, input.output_index, height) &&
          !lists_outpoint(stake_locked, hash, input.output_index, height)) {
        // The views hold only what is unspent now, so an output spent since phase 1 and one that
        // never was look alike: the message claims neither.
        return std::unexpected(node_refusal(fmt::format(
            "Input 0x{}:{} is not a known spendable output of {}; ask for a new signing request",
            hash, input.output_index, owner)));
      }
    }
  }
  return std::move(*tx);
}

}  // namespace

// The key "raw" is also how callers recognise a phase 1 answer before adding their own keys to it,
// so renaming it would silently drop those additions.
nlohmann::json signing_request(const core::Transaction& transaction) {
  return {{"raw", "0x" + core::to_hex(transaction.to_bytes())},
          {"signingHash", transaction.signing_hash().to_string()},
          {"summary",
           {{"from", transaction.sender ? transaction.sender->to_string() : std::string()},
            {"recipients", address_amount_to_json(transaction.outputs)},
            {"type", transaction.tx_type.debug()}}}};
}

// Takes the transaction by value, so a failed attempt leaves the caller's own copy unsigned and
// unchanged.
std::expected<core::Transaction, RpcError> with_witness(core::Transaction transaction,
                                                        std::string_view pubkey_hex,
                                                        std::string_view signature_hex) {
  const auto pubkey = core::decode_hex(pubkey_hex);
  if (!pubkey)
    return std::unexpected(invalid_params("Invalid pubkey hex: " + pubkey.error().message()));
  const auto signature = core::decode_hex(signature_hex);
  if (!signature)
    return std::unexpected(invalid_params("Invalid signature hex: " + signature.error().message()));
  // Lengths are checked after both texts decode, so bad hex is reported as such. The order of key
  // and signature is lost once they are joined, so each needs its exact size here.
  if (pubkey->size() != kPublicKeySize || signature->size() != kSignatureSize) {
    return std::unexpected(node_refusal("Invalid pubkey/signature length"));
  }
  core::Bytes witness = *pubkey;
  witness.insert(witness.end(), signature->begin(), signature->end());
  transaction.signature = std::move(witness);
  // The check runs on the transaction with its witness already in place, so the assignment above
  // must come first.
  if (!storage::verify_sender_signature(transaction)) {
    // submit_signed_transaction compares this text literally to decide whether to add its hint;
    // changing one without the other loses the hint.
    return std::unexpected(node_refusal("Invalid transaction signature"));
  }
  return transaction;
}

std::expected<core::Transaction, RpcError> queue_raw_signed(
    RpcTxQueue& queue, std::string_view text, bool (*accepts)(const core::TransactionType&),
    std::int64_t refusal_code, std::string_view wrong_kind) {
  const auto bytes = core::decode_hex(text);
  if (!bytes) return std::unexpected(invalid_params("Invalid hex: " + bytes.error().message()));
  auto tx = core::Transaction::from_bytes_plain(*bytes);
  if (!tx) return std::unexpected(invalid_params("Deserialize failed: " + tx.error().text));
  if (!accepts(tx->tx_type))
    return std::unexpected(RpcError{refusal_code, std::string(wrong_kind)});
  if (auto valid = tx->validate(); !valid) {
    return std::unexpected(
        RpcError{refusal_code, "validate_basic failed: " + valid.error().to_string()});
  }
  if (!storage::verify_sender_signature(*tx))
    return std::unexpected(node_refusal("Transaction signature missing or invalid"));
  // The transaction is still needed after the push: it is returned so that the caller can report
  // on what was queued.
  if (auto queued = queue.push(*tx); !queued) return std::unexpected(queued.error());
  return std::move(*tx);
}

MethodResult submit_signed_transaction(const RpcState& state, const core::Transaction& transaction,
                                       const Params& params, std::uint64_t now) {
  const nlohmann::json* signing =
      params.empty() || !params.back().is_object() ? nullptr : &params.back();
  // Without a signing object both iterators are mere placeholders. The condition below tests
  // `signing` first, so they are neither compared nor dereferenced in that case.
  const auto signature_hex =
      signing ? signing->find("signatureHex") : nlohmann::json::const_iterator{};
  const auto pubkey_hex = signing ? signing->find("pubkeyHex") : nlohmann::json::const_iterator{};
  if (!signing || signature_hex == signing->end() || pubkey_hex == signing->end() ||
      !signature_hex->is_string() || !pubkey_hex->is_string()) {
    return signing_request(transaction);
  }

  const auto raw = signing->find("raw");
  // Presence decides, not type: a "raw" of null or of a number is refused by
  // signed_request_transaction rather than ignored in favour of the rebuilt transaction.
  const bool from_request = raw != signing->end();
  std::optional<core::Transaction> requested;
  if (from_request) {
    auto read = signed_request_transaction(state, transaction, *raw, now);
    if (!read) return std::unexpected(std::move(read.error()));
    requested = std::move(*read);
  }
  auto signed_tx = with_witness(requested ? std::move(*requested) : core::Transaction(transaction),
                                pubkey_hex->get_ref<const std::string&>(),
                                signature_hex->get_ref<const std::string&>());
  if (!signed_tx) {
    // A signature that was made over phase 1's answer fails against a rebuilt transaction as
    // soon as the clock or the chain has moved: say how to avoid that.
    if (!from_request && signed_tx.error().message == "Invalid transaction signature") {
      signed_tx.error().message += kRebuiltTransactionHint;
    }
    return std::unexpected(std::move(signed_tx.error()));
  }
  // A transaction read from raw comes from the client's bytes, not from this node's builder, so
  // its structural rules are checked before it may enter the queue.
  if (from_request) {
    if (auto valid = signed_tx->validate(); !valid) {
      return std::unexpected(rule_refusal("tx validation: " + valid.error().to_string()));
    }
  }
  // Taken from the signed transaction, because the id covers the witness; phase 1 therefore has no
  // hash to give.
  const std::string hash = core::to_hex(signed_tx->hash().bytes);
  if (auto queued = state.pending_transactions->push(*signed_tx); !queued)
    return std::unexpected(queued.error());
  rpc_log()->info("RPC: pre-signed transaction 0x{} accepted, queued", hash);
  return nlohmann::json{{"txHash", "0x" + hash}};
}

MethodResult submit_signed_transaction(const RpcState& state, const core::Transaction& transaction,
                                       const Params& params) {
  return submit_signed_transaction(state, transaction, params, core::system_unix_seconds());
}

}  // namespace orvane::rpc
