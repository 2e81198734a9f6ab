// The wallet's side of two-phase signing for the method tests: the transaction a signing request
// carries, and the signature fields of the repeated call.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/codec/hex.h"
#include "core/records/transaction.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "rpc/params.h"

namespace orvane::rpc::testing {

inline core::Transaction decoded_raw(const nlohmann::json& signing_request) {
  const auto bytes = core::decode_hex(strip_hex_prefixes(signing_request.at("raw").get<std::string>()));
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
