#include "storage/detail/block_bytes.h"

#include "core/codec/codec.h"

namespace orvane::storage::detail {

// The block without its transactions encodes as the header, a count of zero and the fields
// after the transactions; the codec alone lays those out, and only the count is written here.
BlockBytes::BlockBytes(const core::Block& block, std::span<const core::Bytes> transactions)
    : transactions_(transactions) {
  core::Block shell;
  shell.header = block.header;
  shell.zelvance_proofs = block.zelvance_proofs;
  shell.attestations = block.attestations;
  const core::Bytes bytes = shell.to_bytes();
  const auto header_size = static_cast<std::size_t>(block.header.encoded_size());
  constexpr std::size_t kCountSize = 8;
  head_.reserve(header_size + kCountSize);
  head_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header_size));
  core::Writer(head_).count(transactions.size());
  tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header_size + kCountSize), bytes.end());
}

std::vector<core::ByteSpan> BlockBytes::parts() const {
  std::vector<core::ByteSpan> parts;
  parts.reserve(transactions_.size() + 2);
  parts.emplace_back(head_);
  for (const core::Bytes& tx : transactions_) parts.emplace_back(tx);
  parts.emplace_back(tail_);
  return parts;
}

std::size_t BlockBytes::size() const {
  std::size_t total = head_.size() + tail_.size();
  for (const core::Bytes& tx : transactions_) total += tx.size();
  return total;
}

}  // namespace orvane::storage::detail
