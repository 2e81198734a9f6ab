// rezevav-sign: builds and signs a transfer for orv_sendRawTransaction and prints it as hex.
//
//   rezevav-sign [--secret-file FILE] --input HASH:INDEX:AMOUNT [--input ...] --to ADDRESS
//                --amount BASE_UNITS [--fee BASE_UNITS] [--nonce N] [--timestamp UNIX]
//   rezevav-sign [--secret-file FILE] --signing-hash HASH
//
// The second form signs a transaction a node built for its client (the signingHash of a
// two-phase RPC method's first answer) and prints the object its second call takes:
// {"pubkeyHex": ..., "signatureHex": ...}.
//
// The secret is read from FILE, or from standard input without --secret-file: 64 hex digits, or
// the whole printout of `rezevav key generate`. It is never taken from the command line, where
// every user of the machine could read it.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "tools/main/tool_cli.h"
#include "tools/main/tool_logging.h"
#include "tools/miner_key.h"
#include "tools/transfer_signer.h"

namespace {

constexpr std::size_t kMaxSecretInputBytes = std::size_t{64} * 1024;

orvane::core::Result<orvane::core::SecretKey> read_secret(const std::optional<std::string>& file) {
  if (file) return orvane::tools::read_secret_file(*file);
  std::string text;
  for (char c; text.size() < kMaxSecretInputBytes && std::cin.get(c);) text.push_back(c);
  auto secret = orvane::tools::parse_secret_text(text);
  OPENSSL_cleanse(text.data(), text.size());
  return secret;
}

int fail(const std::string& message) {
  fmt::print(stderr, "rezevav-sign: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds and signs a transfer for orv_sendRawTransaction; prints it as hex."};
  app.name("rezevav-sign");
  std::optional<std::string> secret_file;
  std::vector<std::string> inputs;
  std::string to;
  std::string amount_text;
  std::string fee_text = "0";
  std::uint64_t nonce = 0;
  std::uint64_t timestamp = orvane::core::system_unix_seconds();
  std::optional<std::string> signing_hash_text;
  app.add_option("--secret-file", secret_file, "file with the sender's secret (else stdin)");
  auto* signing_hash_option = app.add_option(
      "--signing-hash", signing_hash_text, "sign this signing hash instead of building a transfer");
  app.add_option("--input", inputs, "an output to spend: HASH:INDEX:AMOUNT")
      ->excludes(signing_hash_option);
  app.add_option("--to", to, "recipient address")->excludes(signing_hash_option);
  app.add_option("--amount", amount_text, "amount paid, in base units")
      ->excludes(signing_hash_option);
  app.add_option("--fee", fee_text, "left unspent, in base units");
  app.add_option("--nonce", nonce, "tells otherwise equal transfers apart");
  app.add_option("--timestamp", timestamp, "Unix seconds (default: now)");
  if (const auto status = orvane::tools::parse_tool_cli(app, argc, argv)) return *status;
  orvane::tools::log_to_stderr(spdlog::level::warn);

  try {
    if (signing_hash_text) {
      const auto hash = orvane::core::parse_hash_hex(*signing_hash_text);
      if (!hash) return fail("--signing-hash: 32 bytes of hex, optionally after 0x");
      auto secret = read_secret(secret_file);
      if (!secret) return fail(secret.error().to_string());
      const auto fields = orvane::tools::sign_signing_hash(*secret, *hash);
      OPENSSL_cleanse(secret->data(), secret->size());
      fmt::print("{{\"pubkeyHex\":\"{}\",\"signatureHex\":\"{}\"}}\n", fields.pubkey_hex,
                 fields.signature_hex);
      return 0;
    }
    if (inputs.empty() || to.empty() || amount_text.empty()) {
      return fail("a transfer needs --input, --to and --amount (or --signing-hash alone)");
    }
    orvane::tools::TransferRequest request;
    request.nonce = nonce;
    request.timestamp = timestamp;
    for (const std::string& text : inputs) {
      auto input = orvane::tools::parse_spendable_output(text);
      if (!input) return fail(input.error().message());
      request.inputs.push_back(*input);
    }
    auto recipient = orvane::core::Address::from_str(to);
    if (!recipient) return fail(fmt::format("--to: {}", recipient.error()));
    request.recipient = *recipient;
    const auto amount = orvane::core::u128_from_decimal(amount_text);
    const auto fee = orvane::core::u128_from_decimal(fee_text);
    if (!amount || !fee) return fail("--amount and --fee are decimal base units");
    request.amount = *amount;
    request.fee = *fee;

    auto secret = read_secret(secret_file);
    if (!secret) return fail(secret.error().to_string());
    auto tx = orvane::tools::build_signed_transfer(*secret, request);
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!tx) return fail(tx.error().to_string());
    fmt::print(stderr, "txHash 0x{}\n", orvane::core::to_hex(tx->hash().bytes));
    fmt::print("0x{}\n", orvane::core::to_hex(tx->to_bytes()));
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
