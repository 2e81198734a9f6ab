// Transaction submission answered by the dispatcher: a complete signed transaction in its binary
// encoding, an unsigned transfer built from JSON and finished by two-phase signing, and the two
// switched-off methods.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "rpc/detail/inline_methods.h"
#include "rpc/log.h"
#include "rpc/methods/signing.h"
#include "rpc/methods/submission.h"
#include "rpc/params.h"
#include "storage/admission.h"

namespace orvane::rpc::detail {
namespace {

// Serves both the transaction's own validation and the check against the published views, so a
// client sees one code and one message prefix for either.
std::unexpected<RpcError> validation_failed(const core::CoreError& error) {
  return std::unexpected(
      RpcError{kRuleRefusalCode, "Transaction validation failed: " + error.to_string()});
}

// Kinds whose inputs the node's intake checks against the unspent outputs of the sender.
bool intake_checks_inputs(const core::Transaction& tx) {
  using K = core::TransactionType;
  const bool kind = tx.tx_type.is<K::Transfer>() || core::is_contract_kind(tx.tx_type);
  // System contract calls are exempt even when their kind is on the list.
  return kind && !tx.is_system_contract_call();
}

bool lists_output(const RpcUtxoList& utxos, const std::string& tx_hash, std::uint32_t index) {
  return utxos.contains(OutputRef{tx_hash, index});
}

// Being listed is not enough here: an output found in the view but still locked counts as not
// spendable.
bool lists_unlocked_output(const RpcLockedUtxoList& utxos, const std::string& tx_hash,
                           std::uint32_t index) {
  const auto found = utxos.find(OutputRef{tx_hash, index});
  return found != utxos.end() && found->unlocked;
}

// The first input the published views show the sender cannot spend. Before the runtime's first
// publication (height 0) the views know nothing, so nothing is refused.
std::optional<core::TxInput> unspendable_input(const RpcState& state, const core::Transaction& tx) {
  // A transaction without a sender also passes, since the views are looked up by sender address.
  if (!intake_checks_inputs(tx) || !tx.sender || state.chain_height->get() == 0)
    return std::nullopt;
  const std::string sender = tx.sender->to_string();
  for (const auto& input : tx.inputs) {
    // The views are searched by text, so the hash has to be spelled as their keys are: plain hex
    // from `to_hex`, without the "0x" that replies add.
    const std::string hash = core::to_hex(input.prev_tx_hash.bytes);
    // A sender missing from the map has no spendable outputs, so the search moves on to the stake
    // view instead of failing at once.
    const bool spendable = state.spendable_utxos->read([&](const auto& map) {
      const auto found = map.find(sender);
      return found != map.end() && lists_output(found->second, hash, input.output_index);
    });
    if (spendable) continue;
    const bool unlocked_stake = state.stake_locked_utxos->read([&](const auto& map) {
      const auto found = map.find(sender);
      return found != map.end() && lists_unlocked_output(found->second, hash, input.output_index);
    });
    // An input is refused only when neither view offers it; the first such input ends the search
    // and is named in the error.
    if (!unlocked_stake) return input;
  }
  return std::nullopt;
}

}  // namespace

// Decodes the hex, refuses kinds reserved to the node, then validates the transaction, checks its
// signature and compares its inputs with the published views before queueing it. Each step returns
// its own error, so nothing reaches the queue unless all of them pass. A returned hash means
// queued, not yet included in a block.
MethodResult send_raw_transaction(const RpcState& state, const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text)
    return std::unexpected(invalid_params("Invalid params: expected hex-encoded transaction"));
  const auto bytes = core::decode_hex(strip_hex_prefixes(*text));
  if (!bytes)
    return std::unexpected(invalid_params("Invalid hex encoding: " + bytes.error().message()));
  const auto tx = core::Transaction::from_bytes(*bytes);
  if (!tx)
    return std::unexpected(invalid_params("Failed to decode transaction: " + tx.error().text));
  // The result is inverted compared with the checks around it: a value here is the refusal, and an
  // empty one lets the transaction go on.
  if (auto refused = refuse_node_built_kind(*tx)) return std::unexpected(std::move(*refused));
  if (auto valid = tx->validate(); !valid) return validation_failed(valid.error());
  if (!storage::verify_sender_signature(*tx)) {
    return std::unexpected(RpcError{kNodeRefusalCode, "Transaction signature missing or invalid"});
  }
  // The intake would drop it on its next pass; the wallet should hear so now, not a hash.
  if (const auto input = unspendable_input(state, *tx)) {
    return validation_failed(core::CoreError::invalid_transaction(
        fmt::format("input {}:{} is not a spendable output of the sender",
                    input->prev_tx_hash.to_string(), input->output_index)));
  }
  const std::string hash = core::to_hex(tx->hash().bytes);
  // The queue can refuse too, and its error goes to the client unchanged; the hash is logged and
  // returned only after a successful push.
  if (auto queued = state.pending_transactions->push(*tx); !queued)
    return std::unexpected(queued.error());
  rpc_log()->info("RPC: transaction 0x{} accepted, queued for mempool + P2P broadcast", hash);
  return nlohmann::json{{"txHash", "0x" + hash}};
}

// Expects from, to and amount as strings at indexes 0 to 2, the inputs array at 3 and the outputs
// array at 4. Here "to" and "amount" are only checked for being strings: the recipients and
// amounts of the transaction come from the outputs array.
MethodResult send_transaction_json(const RpcState& state, const Params& params) {
  static constexpr std::string_view kNames[] = {"from", "to", "amount"};
  for (std::size_t i = 0; i < 3; ++i) {
    // The message names the first bad position: with a number in second place it reads "expected
    // string at index 1 (to)".
    if (!param_text(params, i)) {
      return std::unexpected(invalid_params(
          fmt::format("Invalid params: expected string at index {} ({})", i, kNames[i])));
    }
  }
  // The size is tested first, so `params[3]` is read only when it exists.
  if (params.size() <= 3 || !params[3].is_array()) {
    return std::unexpected(invalid_params("Invalid params: expected inputs array"));
  }
  if (params.size() <= 4 || !params[4].is_array()) {
    return std::unexpected(invalid_params("Invalid params: expected outputs array"));
  }
  const auto from = core::Address::from_str(*param_text(params, 0));
  if (!from)
    return std::unexpected(invalid_params("Invalid from address: " + from.error().to_string()));

  core::Transaction tx;
  // The network is the low bit of the sender's address type: an even type gives 0, an odd one 1.
  tx.network = from->type() & 1;
  // Taken from the node's clock; this function reads no timestamp from the parameters.
  tx.timestamp = core::system_unix_seconds();
  tx.sender = *from;
  for (const auto& element : params[3]) {
    const auto hash = element.is_object() ? element.find("prev_tx_hash") : element.end();
    // The object test has to stay first, as `hash` may be dereferenced only once the element is
    // known to be an object holding that key.
    if (!element.is_object() || hash == element.end() || !hash->is_string()) {
      return std::unexpected(invalid_params("Invalid input: missing prev_tx_hash"));
    }
    const auto parsed = core::parse_hash_hex(hash->get_ref<const std::string&>());
    if (!parsed)
      return std::unexpected(invalid_params("Invalid prev_tx_hash: " + parsed.error().message()));
    const auto index = element.find("output_index");
    // Negative numbers, fractions and numbers written as strings are all refused here.
    if (index == element.end() || !index->is_number_unsigned()) {
      return std::unexpected(invalid_params("Invalid input: missing output_index"));
    }
    // The index field is 32 bits wide; of a larger number only the low bits remain.
    tx.inputs.push_back({*parsed, static_cast<std::uint32_t>(index->get<std::uint64_t>()), {}});
  }
  // An empty array passes the array test above and ends here, with the rule refusal code instead
  // of the invalid-params one.
  if (tx.inputs.empty()) return std::unexpected(RpcError{kRuleRefusalCode, "No inputs provided"});

  for (const auto& element : params[4]) {
    const auto recipient = element.is_object() ? element.find("recipient") : element.end();
    if (!element.is_object() || recipient == element.end() || !recipient->is_string()) {
      return std::unexpected(invalid_params("Invalid output: missing recipient"));
    }
    const auto amount_text = element.find("amount");
    // Amounts must be text: a 128-bit value does not fit the 64-bit integers of the JSON library,
    // so a JSON number is refused even when small.
    if (amount_text == element.end() || !amount_text->is_string()) {
      return std::unexpected(invalid_params("Invalid output: missing amount"));
    }
    const std::string& digits = amount_text->get_ref<const std::string&>();
    const auto amount = parse_u128_plus(digits);
    if (!amount)
      return std::unexpected(invalid_params("Invalid output amount: " + u128_parse_error(digits)));
    const auto address = core::Address::from_str(recipient->get_ref<const std::string&>());
    if (!address)
      return std::unexpected(
          invalid_params("Invalid output recipient: " + address.error().to_string()));
    tx.outputs.push_back({*address, core::Amount{*amount}, {}});
  }
  if (tx.outputs.empty()) return std::unexpected(RpcError{kRuleRefusalCode, "No outputs provided"});
  if (auto valid = tx.validate(); !valid) return validation_failed(valid.error());
  // The whole parameter list goes along, because nothing past index 4 has been read here.
  return submit_signed_transaction(state, tx, params);
}

// Ignores state and parameters, so every call gets the same error however it is formed.
MethodResult switched_off(const RpcState&, const Params&) {
  return std::unexpected(RpcError{
      kMethodSwitchedOffCode,
      "orv_submitTask 已停用，请使用步数解锁 (orv_submitTask is switched off: unlock rewards with steps instead)"});
}

}  // namespace orvane::rpc::detail
