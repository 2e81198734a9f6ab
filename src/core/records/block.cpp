/*
 * Defines the block's wire order, its fixed starting block, and the encoding of block lists. A
 * list is written from a span but read back as a vector, so both sides must keep the same
 * count-then-elements layout.
 */
#include "core/records/block.h"

#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {
namespace {

constexpr std::uint32_t kGenesisVersion = 1;
constexpr std::uint64_t kGenesisTimestamp = 1'700'000'000;

}  // namespace

template <>
struct RecordInfo<Block> {
  static auto fields(auto& b) {
    return std::tie(b.header, b.transactions, b.zelvance_proofs, b.attestations);
  }
};

ORVANE_RECORD_CODEC_MEMBERS(Block)

Block Block::genesis() {
  Block b;
  b.header.version = kGenesisVersion;
  b.header.height = 0;
  b.header.timestamp = kGenesisTimestamp;
  // Goes through account_from_payload so that the zero account carries a computed checksum; a
  // default Address would leave those bytes zero.
  b.header.proposer = Address::account_from_payload(AddressPayload{});
  return b;
}

std::vector<Hash> collect_transaction_hashes(std::span<const Transaction> transactions) {
  std::vector<Hash> out;
  out.reserve(transactions.size());
  for (const Transaction& tx : transactions) out.push_back(tx.hash());
  return out;
}

Bytes encode_block_list(std::span<const Block> blocks) {
  Bytes out;
  // Sizing the whole list first lets the writer fill the buffer without regrowing it.
  out.reserve(static_cast<std::size_t>(FieldCodec::elements_size(blocks)));
  Writer w(out);
  FieldCodec::write_elements(w, blocks);
  return out;
}

DecodeResult<std::vector<Block>> decode_block_list(ByteSpan input) {
  auto blocks = decode_value<std::vector<Block>>(input);
  if (!blocks) return std::unexpected(wrap_deserialize(blocks.error()));
  return blocks;
}

}  // namespace orvane::core
