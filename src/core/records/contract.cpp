#include "core/records/contract.h"

#include <tuple>

#include "core/codec/collection_codec.h"
#include "core/codec/transaction_fields.h"
#include "core/crypto/sha256.h"

namespace orvane::core {

namespace detail {

template <>
struct RecordInfo<ContractMeta> {
  static constexpr std::string_view kName = "ContractMeta";
  static auto fields(auto& m) {
    return std::tie(m.code_hash, m.code, m.abi, m.owner, m.created_height, m.deposit, m.nonce,
                    m.storage_root);
  }
};

template <>
struct RecordInfo<ContractLog> {
  static constexpr std::string_view kName = "ContractLog";
  static auto fields(auto& l) { return std::tie(l.contract, l.topics, l.data, l.block_height); }
};

template <>
struct RecordInfo<ContractKvRow> {
  static constexpr std::string_view kName = "ContractKvRow";
  static auto fields(auto& r) { return std::tie(r.contract, r.key, r.value); }
};

}  // namespace detail

void ContractMeta::encode(Writer& w) const { detail::encode_record(w, *this); }
DecodeResult<ContractMeta> ContractMeta::decode(Reader& r) {
  return detail::decode_record<ContractMeta>(r);
}

std::uint64_t ContractLog::encoded_size() const { return detail::record_size(*this); }
void ContractLog::encode(Writer& w) const { detail::encode_record(w, *this); }
DecodeResult<ContractLog> ContractLog::decode(Reader& r) {
  return detail::decode_record<ContractLog>(r);
}

std::uint64_t ContractKvRow::encoded_size() const { return detail::record_size(*this); }
void ContractKvRow::encode(Writer& w) const { detail::encode_record(w, *this); }
DecodeResult<ContractKvRow> ContractKvRow::decode(Reader& r) {
  return detail::decode_record<ContractKvRow>(r);
}

std::uint64_t ContractStateBlob::encoded_size() const {
  return sequence_size(contracts) + sequence_size(kv) + sequence_size(logs);
}

void ContractStateBlob::encode(Writer& w) const {
  write_sequence(w, contracts);
  write_sequence(w, kv);
  write_sequence(w, logs);
}

DecodeResult<ContractStateBlob> ContractStateBlob::decode(Reader& r) {
  ContractStateBlob blob;
  auto contracts = read_list_of<ContractEntry>(r);
  if (!contracts) return std::unexpected(contracts.error());
  blob.contracts = std::move(*contracts);
  auto kv = read_list_of<ContractKvRow>(r);
  if (!kv) return std::unexpected(kv.error());
  blob.kv = std::move(*kv);
  auto logs = read_list_of<ContractLog>(r);
  if (!logs) return std::unexpected(logs.error());
  blob.logs = std::move(*logs);
  return blob;
}

std::vector<ContractEntry> clone_contract_metas(const std::vector<ContractEntry>& contracts) {
  return contracts;
}
std::vector<ContractKvRow> clone_contract_kv(const std::vector<ContractKvRow>& kv) { return kv; }
std::vector<ContractLog> clone_contract_logs(const std::vector<ContractLog>& logs) { return logs; }

Hash contract_code_hash(ByteSpan code) { return sha256(code); }

Address derive_contract_address(const Address& deployer, std::uint64_t nonce) {
  Bytes message(deployer.bytes.begin(), deployer.bytes.end());
  Writer(message).u64(nonce);
  return Address::new_contract(sha256(message).bytes, 0);
}

ContractStateBlob contract_state_blob_from_maps(const ContractMap& contracts,
                                                const ContractStorageMap& storage) {
  ContractStateBlob blob;
  blob.contracts.reserve(contracts.size());
  for (const auto& [address, meta] : contracts) blob.contracts.emplace_back(address, meta);
  blob.kv.reserve(storage.size());
  for (const auto& [slot, value] : storage) blob.kv.push_back(ContractKvRow{slot.first, slot.second, value});
  return blob;
}

std::pair<ContractMap, ContractStorageMap> contract_state_blob_to_maps(const ContractStateBlob& blob) {
  std::pair<ContractMap, ContractStorageMap> maps;
  for (const auto& [address, meta] : blob.contracts) maps.first.insert_or_assign(address, meta);
  for (const ContractKvRow& row : blob.kv) maps.second.insert_or_assign({row.contract, row.key}, row.value);
  return maps;
}

}  // namespace orvane::core
