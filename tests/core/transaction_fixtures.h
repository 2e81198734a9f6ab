// A sample transaction shared by the transaction tests; the samples of every kind are shared
// fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "core/records/transaction.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"

namespace orvane::core::testing {

// A transaction that fills every list and optional field, for round trips and truncation.
inline Transaction rich_transaction(TransactionType kind) {
  using fixtures::account;
  using fixtures::filled_hash;
  Transaction tx = Transaction{}.with_type(std::move(kind));
  tx.version = 3;
  tx.network = 2;
  tx.inputs = {TxInput{filled_hash(0xC1), 4, Bytes{1, 2}}, TxInput{filled_hash(0xC2), 0, {}}};
  tx.outputs = {TxOutput{account(0xC3), Amount{fixtures::kOneAndAHalfCoins}, Bytes{'L'}}};
  tx.privacy_flag = PrivacyFlag::Compliant;
  tx.zelvance_proofs = {
      ZelvanceProof{ZelvanceActivity::ComplianceWitness, account(0xC4), 87, Bytes{5, 6, 7}}};
  tx.gas_limit = 21'000;
  tx.gas_price = (u128{1} << 100) + 5;
  tx.nonce = 9;
  tx.timestamp = 1'700'000'123;
  tx.sender = account(0xC5);
  tx.signature = fixtures::repeat(0xC6, 96);
  tx.shielded_data = Bytes{};
  tx.compliance_data = Bytes{0xC7};
  tx.memo = Bytes{'h', 'i'};
  return tx;
}

}  // namespace orvane::core::testing
