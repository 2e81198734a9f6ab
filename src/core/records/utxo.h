// UtxoEntry: an unspent output as the chain state keeps it, and the list codec of the stored set.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"

namespace orvane::core {

struct UtxoEntry {
  Hash tx_hash;                    // the transaction that created the output
  std::uint32_t output_index = 0;  // its position among that transaction's outputs
  Amount amount;
  Address recipient;
  Bytes lock_data;  // empty, or one of the markers of lock_data.h
  bool spent = false;
  bool is_shielded = false;

  // 112 bytes plus the lock data.
  static constexpr std::uint64_t kFixedEncodedSize =
      32 + 4 + 16 + Address::kEncodedSize + 8 + 1 + 1;

  void encode(Writer& w) const;
  // kFixedEncodedSize + lock data length.
  std::uint64_t encoded_size() const;
  // The seven fields in order; nothing beyond the encoding is checked (the recipient's checksum
  // is not verified, any lock data is accepted).
  static DecodeResult<UtxoEntry> decode(Reader& r);

  friend bool operator==(const UtxoEntry&, const UtxoEntry&) = default;
};

// u64 count, then each entry in list order.
Bytes encode_utxo_list(const std::vector<UtxoEntry>& entries);
// Fails as a whole at the first entry that does not decode.
DecodeResult<std::vector<UtxoEntry>> decode_utxo_list(ByteSpan bytes);

}  // namespace orvane::core
