/*
 * Reads blocks kept in the older layout and turns them into current ones. The current layout is
 * tried first; if it fails, the older block is decoded from the start, and each of its
 * transactions goes to the caller's converter. The converter is expected to choose a current kind,
 * through carried_over() or by its own rule, and hand it to into_transaction(), which moves the
 * remaining fields across. The two kind numberings differ, so kinds are matched by name and not by
 * number.
 */
#include "core/records/legacy_layout.h"

#include <array>
#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {

namespace {

using Kind = LegacyTransactionType::Kind;

// Indexed by the numeric value of Kind, so the order must match the enum.
constexpr std::array<std::string_view, LegacyTransactionType::kVariantCount> kLegacyKindNames{
    "Transfer",           "Coinbase",
    "ContractDeployment", "ContractExecution",
    "ZelvanceSubmission", "Stake",
    "GovernanceVote",     "GovernanceProposal",
    "TreasuryWithdraw",   "ComplianceOperation",
    "RegisterValidator",  "RegisterValidatorLease",
    "DeregisterValidator"};

}  // namespace

// The old layouts are read only. The fields after the kind are read by the same field readers as
// the current transaction's, so both layouts fail alike.
template <>
struct RecordInfo<LegacyTransaction> {
  static auto fields(auto& tx) {
    return std::tie(tx.tx_type, tx.version, tx.network, tx.inputs, tx.outputs, tx.privacy_flag,
                    tx.zelvance_proofs, tx.gas_limit, tx.gas_price, tx.nonce, tx.timestamp,
                    tx.sender, tx.signature, tx.shielded_data, tx.compliance_data, tx.memo);
  }
};

template <>
struct RecordInfo<LegacyBlock> {
  // Header first and attestations last, the order in which the stored bytes hold them.
  static auto fields(auto& b) {
    return std::tie(b.header, b.transactions, b.zelvance_proofs, b.attestations);
  }
};

DecodeResult<LegacyTransactionType> LegacyTransactionType::decode(Reader& r) {
  auto index = r.enum_tag(kVariantCount);
  if (!index) return std::unexpected(index.error());
  LegacyTransactionType type;
  type.kind = static_cast<Kind>(*index);
  // The payload follows the index directly, with nothing marking its presence, so each kind must
  // consume exactly its own bytes. Reading too few or too many would shift every later field of
  // the transaction.
  switch (type.kind) {
    case Kind::GovernanceVote:
    case Kind::GovernanceProposal: {
      auto bytes = r.byte_string();
      if (!bytes) return std::unexpected(bytes.error());
      type.payload = std::move(*bytes);
      break;
    }
    case Kind::TreasuryWithdraw: {
      auto hash = Hash::decode(r);
      if (!hash) return std::unexpected(hash.error());
      type.payload = *hash;
      break;
    }
    case Kind::RegisterValidator:
    case Kind::RegisterValidatorLease: {
      auto value = r.u64();
      if (!value) return std::unexpected(value.error());
      type.payload = *value;
      break;
    }
    // The other kinds have no bytes after the index and keep the empty monostate payload.
    default: break;
  }
  return type;
}

// Maps name to name because the numbers do not agree: index 2 is ContractDeployment here but
// ZelvanceSubmission among the current kinds.
std::uint32_t LegacyTransactionType::current_index() const {
  using T = TransactionType;
  switch (kind) {
    case Kind::Transfer: return T::index_of<T::Transfer>();
    case Kind::Coinbase: return T::index_of<T::Coinbase>();
    case Kind::ContractDeployment: return T::index_of<T::ContractDeployment>();
    case Kind::ContractExecution: return T::index_of<T::ContractExecution>();
    case Kind::ZelvanceSubmission: return T::index_of<T::ZelvanceSubmission>();
    case Kind::Stake: return T::index_of<T::Stake>();
    case Kind::GovernanceVote: return T::index_of<T::GovernanceVote>();
    case Kind::GovernanceProposal: return T::index_of<T::GovernanceProposal>();
    case Kind::TreasuryWithdraw: return T::index_of<T::TreasuryWithdraw>();
    case Kind::ComplianceOperation: return T::index_of<T::ComplianceOperation>();
    case Kind::RegisterValidator: return T::index_of<T::RegisterValidator>();
    case Kind::RegisterValidatorLease: return T::index_of<T::RegisterValidatorLease>();
    case Kind::DeregisterValidator: return T::index_of<T::DeregisterValidator>();
  }
  // Reached only when `kind` holds a number outside the enum; the result is then one past the last
  // current index.
  return T::kVariantCount;
}

std::optional<TransactionType> LegacyTransactionType::carried_over() const {
  using T = TransactionType;
  // At most one of these pointers is non-null. After decode() it is the one the kind needs; a
  // value built by hand with a mismatched payload falls back to empty bytes, a zero hash or 0.
  const Bytes* bytes = std::get_if<Bytes>(&payload);
  const Hash* hash = std::get_if<Hash>(&payload);
  const std::uint64_t* number = std::get_if<std::uint64_t>(&payload);
  switch (kind) {
    case Kind::Transfer: return T(T::Transfer{});
    case Kind::Coinbase: return T(T::Coinbase{});
    case Kind::ZelvanceSubmission: return T(T::ZelvanceSubmission{});
    case Kind::GovernanceVote: return T(T::GovernanceVote{bytes ? *bytes : Bytes{}});
    case Kind::GovernanceProposal: return T(T::GovernanceProposal{bytes ? *bytes : Bytes{}});
    case Kind::TreasuryWithdraw: return T(T::TreasuryWithdraw{hash ? *hash : Hash{}});
    case Kind::ComplianceOperation: return T(T::ComplianceOperation{});
    case Kind::RegisterValidator: return T(T::RegisterValidator{number ? *number : 0});
    case Kind::RegisterValidatorLease: return T(T::RegisterValidatorLease{number ? *number : 0});
    case Kind::DeregisterValidator: return T(T::DeregisterValidator{});
    case Kind::ContractDeployment:
    case Kind::ContractExecution:
    case Kind::Stake: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view LegacyTransactionType::name() const {
  const auto index = static_cast<std::size_t>(kind);
  // The bounds check covers a `kind` cast from a number of 13 or more, which would otherwise read
  // past the table.
  return index < kLegacyKindNames.size() ? kLegacyKindNames[index] : std::string_view("?");
}

DecodeResult<LegacyTransaction> LegacyTransaction::decode(Reader& r) {
  return decode_record<LegacyTransaction>(r);
}

// Takes the new kind as an argument because carried_over() has no answer for three kinds. The
// lists and optional fields are moved out, so this object should not be used afterwards. A field
// left out here would silently take its default in the result.
Transaction LegacyTransaction::into_transaction(TransactionType kind) && {
  Transaction tx;
  tx.tx_type = std::move(kind);
  tx.version = version;
  tx.network = network;
  tx.inputs = std::move(inputs);
  tx.outputs = std::move(outputs);
  tx.privacy_flag = privacy_flag;
  tx.zelvance_proofs = std::move(zelvance_proofs);
  tx.gas_limit = gas_limit;
  tx.gas_price = gas_price;
  tx.nonce = nonce;
  tx.timestamp = timestamp;
  tx.sender = std::move(sender);
  tx.signature = std::move(signature);
  tx.shielded_data = std::move(shielded_data);
  tx.compliance_data = std::move(compliance_data);
  tx.memo = std::move(memo);
  return tx;
}

DecodeResult<LegacyBlock> LegacyBlock::decode(Reader& r) { return decode_record<LegacyBlock>(r); }

std::optional<Block> decode_stored_block(ByteSpan stored,
                                         const LegacyTransactionConverter& convert) {
  if (auto current = Block::from_bytes_plain(stored)) return std::move(*current);
  // A new reader starts again at the first byte, whatever the failed attempt had consumed.
  Reader reader(stored);
  auto legacy = LegacyBlock::decode(reader);
  if (!legacy) return std::nullopt;
  Block block;
  // The header moves over untouched, so the block's hash() remains that of the stored header even
  // though its transactions are converted.
  block.header = std::move(legacy->header);
  block.transactions.reserve(legacy->transactions.size());
  // An empty `convert` throws std::bad_function_call here, but only once an older block with at
  // least one transaction is read.
  for (LegacyTransaction& tx : legacy->transactions)
    block.transactions.push_back(convert(std::move(tx)));
  block.zelvance_proofs = std::move(legacy->zelvance_proofs);
  block.attestations = std::move(legacy->attestations);
  return block;
}

}  // namespace orvane::core
