/*
 * Builds a signed transfer from outputs the caller names, and reads such outputs from text.
 * build_signed_transfer adds up the inputs, checks that they cover amount and fee, returns the
 * rest to the sender, then signs and validates, so a transaction that fails its own validation is
 * not handed out.
 */
#include "tools/transfer_signer.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "tools/miner_key.h"

namespace orvane::tools {

HashSignature sign_signing_hash(const core::SecretKey& secret, const core::Hash& signing_hash) {
  const core::PublicKey public_key = core::public_key_from_secret(secret);
  const core::Signature signature = core::sign_message(secret, signing_hash.bytes);
  return {core::to_hex(public_key), core::to_hex(signature)};
}

core::Result<core::Transaction> build_signed_transfer(const core::SecretKey& secret,
                                                      const TransferRequest& request) {
  core::u128 total = 0;
  for (const SpendableOutput& input : request.inputs) {
    // Compares with the room left, as the sum itself would wrap: with the total 5 below the
    // maximum, an input of 5 fits and one of 6 is refused.
    if (input.amount > core::kU128Max - total) {
      return core::fail(core::CoreError::invalid_transaction("input amounts overflow"));
    }
    total += input.amount;
  }
  // The first test keeps amount plus fee from wrapping before the second forms that sum.
  if (request.amount > core::kU128Max - request.fee || total < request.amount + request.fee) {
    return core::fail(core::CoreError::insufficient_funds());
  }
  const core::PublicKey public_key = core::public_key_from_secret(secret);
  const core::Address sender = core::address_from_public_key(public_key);
  const std::uint64_t timestamp = request.timestamp;

  core::Transaction tx = core::Transaction::make([timestamp] { return timestamp; });
  // The low bit of the address type picks the network: type 2 gives 0, type 3 gives 1.
  tx.network = sender.type() & 1;
  tx.nonce = request.nonce;
  for (const SpendableOutput& input : request.inputs) {
    tx.inputs.push_back({input.tx_hash, input.output_index, {}});
  }
  tx.outputs.push_back({request.recipient, core::Amount{request.amount}, {}});
  // Cannot go below zero after the check above: inputs of 100, amount 70 and fee 5 leave 25. An
  // exact match adds no change output.
  const core::u128 change = total - request.amount - request.fee;
  if (change != 0) tx.outputs.push_back({sender, core::Amount{change}, {}});
  tx = signed_as_sender(std::move(tx), secret);
  if (auto valid = tx.validate(); !valid) return core::fail(valid.error());
  return tx;
}

core::Result<SpendableOutput> parse_spendable_output(std::string_view text) {
  const auto refused = [&] {
    return core::fail(core::CoreError::serialization_error(
        fmt::format("'{}' is not <transaction hash>:<output index>:<amount in base units>", text)));
  };
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return refused();
  const auto hash = core::parse_hash_hex(text.substr(0, first));
  if (!hash) return refused();
  const std::string_view index_text = text.substr(first + 1, second - first - 1);
  std::uint32_t index = 0;
  const auto [end, parsed] =
      std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
  // from_chars stops at the first non-digit, so "1x" parses as 1 and is caught by the end test.
  if (parsed != std::errc{} || end != index_text.data() + index_text.size()) return refused();
  const auto amount = core::u128_from_decimal(text.substr(second + 1));
  if (!amount) return refused();
  return SpendableOutput{*hash, index, *amount};
}

}  // namespace orvane::tools
