// The older stored layout of blocks and transactions, read only. A data directory written by an
// earlier release may hold blocks whose transactions carry the older 13-kind type; nothing writes
// that layout any more, and stored values carry no marker saying which layout they use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/attestation.h"
#include "core/records/block.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/records/header.h"
#include "core/records/transaction.h"
#include "core/records/zelvance_proof.h"

namespace orvane::core {

// The older transaction kind: a u32 index below 13, then the variant's payload.
struct LegacyTransactionType {
  enum class Kind : std::uint32_t {
    Transfer,
    Coinbase,
    ContractDeployment,  // no payload in this layout
    ContractExecution,   // no payload in this layout
    ZelvanceSubmission,
    Stake,               // no payload in this layout
    GovernanceVote,      // byte string
    GovernanceProposal,  // byte string
    TreasuryWithdraw,    // Hash
    ComplianceOperation,
    RegisterValidator,       // u64
    RegisterValidatorLease,  // u64
    DeregisterValidator,
  };
  static constexpr std::uint32_t kVariantCount = 13;

  using Payload = std::variant<std::monostate, Bytes, Hash, std::uint64_t>;

  Kind kind = Kind::Transfer;
  Payload payload;

  static DecodeResult<LegacyTransactionType> decode(Reader& r);

  // The index of the current kind this one corresponds to.
  std::uint32_t current_index() const;
  // The current kind with the payload carried over unchanged; nothing for ContractDeployment,
  // ContractExecution and Stake, whose current kinds carry a payload that this layout lacked.
  std::optional<TransactionType> carried_over() const;

  std::string_view name() const;

  friend bool operator==(const LegacyTransactionType&, const LegacyTransactionType&) = default;
};

// An older transaction: the current frame byte for byte, behind the older kind.
struct LegacyTransaction {
  LegacyTransactionType tx_type;
  std::uint32_t version = 0;
  std::uint8_t network = 0;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  PrivacyFlag privacy_flag = PrivacyFlag::Transparent;
  std::vector<ZelvanceProof> zelvance_proofs;
  std::uint64_t gas_limit = 0;
  u128 gas_price = 0;
  std::uint64_t nonce = 0;
  std::uint64_t timestamp = 0;
  std::optional<Address> sender;
  std::optional<Bytes> signature;
  std::optional<Bytes> shielded_data;
  std::optional<Bytes> compliance_data;
  std::optional<Bytes> memo;

  // The older kind, then the fifteen frame fields with the current transaction's field readers.
  static DecodeResult<LegacyTransaction> decode(Reader& r);

  // A current transaction of kind `kind` with the other fifteen fields moved over unchanged.
  Transaction into_transaction(TransactionType kind) &&;

  friend bool operator==(const LegacyTransaction&, const LegacyTransaction&) = default;
};

// An older block: the current header and lists, with older transactions.
struct LegacyBlock {
  BlockHeader header;
  std::vector<LegacyTransaction> transactions;
  std::vector<ZelvanceProof> zelvance_proofs;
  std::vector<Attestation> attestations;

  // Bytes after the fourth field are left unread.
  static DecodeResult<LegacyBlock> decode(Reader& r);

  friend bool operator==(const LegacyBlock&, const LegacyBlock&) = default;
};

// Turns one older transaction into a current one. The chain state store supplies this: it
// carries kinds over by LegacyTransactionType::carried_over and supplies, by its own rule, the
// payloads of the three kinds that had none.
using LegacyTransactionConverter = std::function<Transaction(LegacyTransaction&&)>;

// Reads a stored block value: the current layout first and, only when that fails, the older one
// from the same first byte, its transactions converted in order by `convert`. Nothing when
// neither layout reads; neither failure is kept.
//
// The order is fixed because stored data relies on it, and it makes some older blocks read as
// current ones: a block without transactions, or whose transactions use only the older indexes
// 0 and 1, has the same bytes in both layouts; one that also uses the older indexes 2
// (ContractDeployment) and 9 (ComplianceOperation) reads as current too, those transactions
// coming out as ZelvanceSubmission and DeregisterValidator, since the current kinds of those
// indexes have no payload either. Any older block whose misaligned bytes happen to form a
// complete current block is taken as that block in the same way.
std::optional<Block> decode_stored_block(ByteSpan stored,
                                         const LegacyTransactionConverter& convert);

}  // namespace orvane::core
