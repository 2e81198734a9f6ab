/*
 * Encodes contract records, derives contract addresses, and converts contract state between lookup
 * maps and the flat lists of a blob. The field lists set the wire order, and each is declared
 * before the codec lines that rely on it. Logs travel only in the blob: neither conversion to or
 * from the maps carries them.
 */
#include "core/records/contract.h"

#include <tuple>

#include "core/codec/record_codec.h"
#include "core/crypto/sha256.h"

namespace orvane::core {

template <>
struct RecordInfo<ContractMeta> {
  static auto fields(auto& m) {
    return std::tie(m.code_hash, m.code, m.abi, m.owner, m.created_height, m.deposit, m.nonce,
                    m.storage_root);
  }
};

template <>
struct RecordInfo<ContractLog> {
  static auto fields(auto& l) { return std::tie(l.contract, l.topics, l.data, l.block_height); }
};

template <>
struct RecordInfo<ContractKvRow> {
  static auto fields(auto& r) { return std::tie(r.contract, r.key, r.value); }
};

template <>
struct RecordInfo<ContractStateBlob> {
  static auto fields(auto& b) { return std::tie(b.contracts, b.kv, b.logs); }
};

ORVANE_RECORD_CODEC_MEMBERS(ContractMeta)
ORVANE_RECORD_CODEC_MEMBERS(ContractLog)
ORVANE_RECORD_CODEC_MEMBERS(ContractKvRow)
ORVANE_RECORD_CODEC_MEMBERS(ContractStateBlob)

std::vector<ContractEntry> clone_contract_metas(const std::vector<ContractEntry>& contracts) {
  return contracts;
}
std::vector<ContractKvRow> clone_contract_kv(const std::vector<ContractKvRow>& kv) { return kv; }
std::vector<ContractLog> clone_contract_logs(const std::vector<ContractLog>& logs) { return logs; }

Hash contract_code_hash(ByteSpan code) { return sha256(code); }

// Hashes all 42 address bytes, checksum included, followed by the 8-byte nonce, and uses the
// digest as the payload of an address of type 0x08. The result depends on nothing else, so a
// deployer that reuses a nonce gets the same address again.
Address derive_contract_address(const Address& deployer, std::uint64_t nonce) {
  Bytes message(deployer.bytes.begin(), deployer.bytes.end());
  Writer(message).u64(nonce);
  return Address::new_contract(sha256(message).bytes, 0);
}

ContractStateBlob contract_state_blob_from_maps(const ContractMap& contracts,
                                                const ContractStorageMap& storage) {
  // Only contracts and kv are filled, in the maps' iteration order; logs stays empty for the
  // caller to set.
  ContractStateBlob blob;
  blob.contracts.reserve(contracts.size());
  for (const auto& [address, meta] : contracts) blob.contracts.emplace_back(address, meta);
  blob.kv.reserve(storage.size());
  for (const auto& [slot, value] : storage)
    blob.kv.push_back(ContractKvRow{slot.first, slot.second, value});
  return blob;
}

std::pair<ContractMap, ContractStorageMap> contract_state_blob_to_maps(
    const ContractStateBlob& blob) {
  std::pair<ContractMap, ContractStorageMap> maps;
  // With insert_or_assign, a repeated address or a repeated contract and key pair keeps the last
  // entry in the blob.
  for (const auto& [address, meta] : blob.contracts) maps.first.insert_or_assign(address, meta);
  for (const ContractKvRow& row : blob.kv)
    maps.second.insert_or_assign({row.contract, row.key}, row.value);
  return maps;
}

}  // namespace orvane::core
