// Stored blocks in the older record layout, for the tests of reading and replaying them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/header.h"
#include "core/records/transaction.h"

namespace orvane::storage::testing {

// A stored transaction in the older layout: the older kind's index and payload, then the frame
// of `frame_of`, whose kind (a Transfer) is the 4-byte index 0 with no payload.
inline core::Bytes legacy_transaction_bytes(std::uint32_t index, const core::Bytes& payload,
                                            const core::Transaction& frame_of) {
  const core::Bytes frame = frame_of.to_bytes();
  core::Bytes out;
  out.reserve(4 + payload.size() + frame.size());
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(index >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), frame.begin() + std::min<std::ptrdiff_t>(4, frame.size()), frame.end());
  return out;
}

inline void append_u64(core::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The header, the given older transactions, and empty proof and attestation lists.
inline core::Bytes legacy_block_bytes(const core::BlockHeader& header,
                                      const std::vector<core::Bytes>& transactions) {
  core::Bytes out = header.to_bytes();
  append_u64(out, transactions.size());
  for (const auto& tx : transactions) out.insert(out.end(), tx.begin(), tx.end());
  append_u64(out, 0);
  append_u64(out, 0);
  return out;
}

}  // namespace orvane::storage::testing
