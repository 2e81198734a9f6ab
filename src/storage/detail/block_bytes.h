// A block's bytes as tree `blocks` stores them, made from its transactions' own encodings, which
// a commit makes anyway for their ids: the block is encoded once, and reaches the write batch in
// one copy instead of being encoded again whole and copied on the way.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/block.h"

namespace orvane::storage::detail {

class BlockBytes {
 public:
  // `transactions` holds the encoding of each of the block's transactions, in order, and must
  // outlive this.
  BlockBytes(const core::Block& block, std::span<const core::Bytes> transactions);

  // The pieces that, one after the other, are the block's binary encoding.
  std::vector<core::ByteSpan> parts() const;
  std::size_t size() const;

 private:
  core::Bytes head_;  // the header, then the count of transactions
  std::span<const core::Bytes> transactions_;
  core::Bytes tail_;  // the fields after the transactions
};

}  // namespace orvane::storage::detail
