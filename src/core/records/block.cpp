#include "core/records/block.h"

namespace orvane::core {
namespace {

constexpr std::uint32_t kGenesisVersion = 1;
constexpr std::uint64_t kGenesisTimestamp = 1'700'000'000;

template <class T>
std::uint64_t sum_of_sizes(const std::vector<T>& items) {
  std::uint64_t total = 0;
  for (const T& item : items) total += item.encoded_size();
  return total;
}

template <class T>
void write_list(Writer& w, const std::vector<T>& items) {
  w.count(items.size());
  for (const T& item : items) item.encode(w);
}

template <class T>
DecodeResult<std::vector<T>> read_records(Reader& r) {
  return read_list<T>(r, [](Reader& in) { return T::decode(in); });
}

}  // namespace

std::uint64_t Block::encoded_size() const {
  return header.encoded_size() + 3 * encoded_size::kCount + sum_of_sizes(transactions) +
         sum_of_sizes(zelvance_proofs) + sum_of_sizes(attestations);
}

void Block::encode(Writer& w) const {
  header.encode(w);
  write_list(w, transactions);
  write_list(w, zelvance_proofs);
  write_list(w, attestations);
}

DecodeResult<Block> Block::decode(Reader& r) {
  Block b;
  auto header = BlockHeader::decode(r);
  if (!header) return std::unexpected(header.error());
  b.header = std::move(*header);
  auto transactions = read_records<Transaction>(r);
  if (!transactions) return std::unexpected(transactions.error());
  b.transactions = std::move(*transactions);
  auto proofs = read_records<ZelvanceProof>(r);
  if (!proofs) return std::unexpected(proofs.error());
  b.zelvance_proofs = std::move(*proofs);
  auto attestations = read_records<Attestation>(r);
  if (!attestations) return std::unexpected(attestations.error());
  b.attestations = std::move(*attestations);
  return b;
}

Block Block::genesis() {
  Block b;
  b.header.version = kGenesisVersion;
  b.header.height = 0;
  b.header.timestamp = kGenesisTimestamp;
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
  std::uint64_t size = encoded_size::kCount;
  for (const Block& block : blocks) size += block.encoded_size();
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  Writer w(out);
  w.count(blocks.size());
  for (const Block& block : blocks) block.encode(w);
  return out;
}

DecodeResult<std::vector<Block>> decode_block_list(ByteSpan input) {
  Reader r(input);
  auto blocks = read_records<Block>(r);
  if (!blocks) return std::unexpected(wrap_deserialize(blocks.error()));
  return blocks;
}

}  // namespace orvane::core
