// Builders of small transactions and blocks for the block tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records/block.h"
#include "core/rules/merkle.h"
#include "fixtures/values.h"

namespace orvane::core::testing {

// `byte_hex` written `n` times, for spelling out layouts: repeat_hex("00", 32).
inline std::string repeat_hex(std::string_view byte_hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte_hex;
  return out;
}

using fixtures::fixed_clock;
using fixtures::kFixedNow;

inline Transaction coinbase_tx(std::uint64_t timestamp = kFixedNow, std::uint8_t memo = 0) {
  Transaction tx = Transaction::make(fixed_clock(timestamp)).with_type(TransactionType::Coinbase{});
  tx.memo = Bytes{memo};  // keeps otherwise equal coinbases apart
  return tx;
}

// A transfer that passes its own rules: one input, one non-zero output.
inline Transaction transfer_tx(std::uint8_t seed = 1) {
  TxInput in;
  in.prev_tx_hash.bytes.fill(seed);
  TxOutput out;
  out.recipient = Address::account_from_payload(AddressPayload{seed});
  out.amount = Amount{1000};
  return Transaction::make(fixed_clock()).with_input(in).with_output(out);
}

// A block at `height` holding `txs`, with a non-zero parent and a matching transactions root.
inline Block block_with(std::uint64_t height, std::vector<Transaction> txs) {
  Block b;
  b.header.version = 1;
  b.header.height = height;
  b.header.parent_hash.bytes.fill(0xAB);
  b.header.timestamp = kFixedNow;
  b.transactions = std::move(txs);
  b.header.transactions_root = merkle_root(collect_transaction_hashes(b.transactions));
  return b;
}

}  // namespace orvane::core::testing
