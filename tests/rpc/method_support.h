// What the tests of the transaction-building methods share: hash texts of the fixtures, amounts
// in coins, and the wallet's side of two-phase signing (the transaction a signing request
// carries, the signature fields of the repeated call).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/codec/hex.h"
#include "core/records/amount.h"
#include "core/records/transaction.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "rpc/params.h"

namespace orvane::rpc::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

// The 64 bare hex digits of fixtures::filled_hash(fill).
inline std::string hex64(std::uint8_t fill) {
  return core::to_hex(fixtures::filled_hash(fill).bytes);
}
// `n` coins in base units, as decimal text.
inline std::string coins(core::u128 n) { return core::u128_to_decimal(n * kCoin); }
// ASCII letters in upper case.
inline std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline core::Transaction decoded_raw(const nlohmann::json& signing_request) {
  const auto bytes =
      core::decode_hex(strip_hex_prefixes(signing_request.at("raw").get<std::string>()));
  EXPECT_TRUE(bytes);
  auto tx = core::Transaction::from_bytes(*bytes);
  EXPECT_TRUE(tx);
  return *tx;
}

// {"pubkeyHex", "signatureHex"} of `tx` signed by `key`.
inline nlohmann::json signature_fields(const core::Transaction& tx, const fixtures::TestKey& key) {
  const core::Bytes proof = *fixtures::signed_by(tx, key).signature;
  return {{"pubkeyHex", core::to_hex(core::ByteSpan(proof).subspan(0, 32))},
          {"signatureHex", core::to_hex(core::ByteSpan(proof).subspan(32))}};
}

}  // namespace orvane::rpc::testing
