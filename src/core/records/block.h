// The block: a header with its transactions (the coinbase first), zelvance proofs and committee
// attestations; its record codec, the lists of blocks that RPC and sync move, the genesis block
// and the rules a block must meet on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records/attestation.h"
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/codec/codec.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/header.h"
#include "core/records/transaction.h"
#include "core/records/zelvance_proof.h"

namespace orvane::core {

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;
  std::vector<ZelvanceProof> zelvance_proofs;
  std::vector<Attestation> attestations;

  // Header size + 24 + the sizes of the transactions, proofs and attestations.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  Bytes to_bytes() const { return core::to_bytes(*this); }
  static DecodeResult<Block> decode(Reader& r);
  // One block from the start of `input` (trailing bytes ignored); failures read
  // "deserialize: {text}".
  static DecodeResult<Block> from_bytes(ByteSpan input) { return core::from_bytes<Block>(input); }
  // As from_bytes, with the decode failure's own text.
  static DecodeResult<Block> from_bytes_plain(ByteSpan input) {
    return core::from_bytes_plain<Block>(input);
  }

  // The fixed block 0 every node starts from: version 1, timestamp 1,700,000,000, the all-zero
  // account as proposer, everything else zero or empty.
  static Block genesis();

  // The context-free rules, in order: parent link, future timestamp (read from `clock` only when
  // the height is not 0), one coinbase in front, each transaction's own rules, then the
  // transactions root and a committed zelvance root. A block at height 0 skips the roots, and
  // with no transactions skips everything after the parent rule. Failures are InvalidBlock, or a
  // transaction's own InvalidTransaction unchanged.
  Result<void> validate_basic(const Clock& clock) const;

  friend bool operator==(const Block&, const Block&) = default;
};

// The ids of the transactions, in order: the leaves of the transactions root.
std::vector<Hash> collect_transaction_hashes(std::span<const Transaction> transactions);

// A u64 count, then each block.
Bytes encode_block_list(std::span<const Block> blocks);
// The inverse of encode_block_list; failures read "deserialize: {text}".
DecodeResult<std::vector<Block>> decode_block_list(ByteSpan input);

}  // namespace orvane::core
