// The inputs and outputs of a transaction: a spent output reference with its unlock data, and a
// recipient with an amount and lock data.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"

namespace orvane::core {

struct TxInput {
  Hash prev_tx_hash;               // id of the transaction whose output is spent
  std::uint32_t output_index = 0;  // position of that output in its transaction
  Bytes unlock_data;

  // 44 + unlock data length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  static DecodeResult<TxInput> decode(Reader& r);
  // TxInput { prev_tx_hash: 0x.., output_index: 0, unlock_data: [] }
  std::string debug() const;

  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxOutput {
  Address recipient;
  Amount amount;
  Bytes lock_data;  // empty for an ordinary output; otherwise a lock marker

  // 74 + lock data length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  static DecodeResult<TxOutput> decode(Reader& r);
  // TxOutput { recipient: ov1.., amount: 1.5 ORVANE, lock_data: [] }
  std::string debug() const;

  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

}  // namespace orvane::core
