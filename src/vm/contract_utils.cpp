/*
 * Stateless helpers that hash contract code, derive new addresses and convert contract state. The
 * two conversions are inverses for contracts and storage rows: sorted maps with unique keys yield
 * the same rows in the same order each time.
 */
#include "vm/contract_utils.h"

#include <array>

#include "core/codec/codec.h"
#include "core/crypto/sha256.h"

namespace orvane::vm {

core::Hash contract_code_hash(core::ByteSpan code) { return core::sha256(code); }

core::Address derive_contract_address(const core::Address& deployer, std::uint64_t nonce) {
  core::Bytes message(deployer.bytes.begin(), deployer.bytes.end());
  // The nonce goes after the deployer's bytes, so one deployer gets a different message per nonce;
  // repeating a nonce repeats the address.
  core::Writer(message).u64(nonce);
  return core::Address::new_contract(core::sha256(message).bytes, 0);
}

core::ContractStateBlob contract_state_blob_from_maps(const ContractMap& contracts, const ContractStorageMap& storage) {
  core::ContractStateBlob blob;
  blob.contracts.reserve(contracts.size());
  for (const auto& [address, meta] : contracts) blob.contracts.emplace_back(address, meta);
  blob.kv.reserve(storage.size());
  for (const auto& [slot, value] : storage) blob.kv.push_back(core::ContractKvRow{slot.first, slot.second, value});
  return blob;
}

std::pair<ContractMap, ContractStorageMap> contract_state_blob_to_maps(const core::ContractStateBlob& blob) {
  std::pair<ContractMap, ContractStorageMap> maps;
  for (const auto& [address, meta] : blob.contracts) maps.first.insert_or_assign(address, meta);
  // Plain emplace would keep the first of two rows with equal contract and key.
  for (const core::ContractKvRow& row : blob.kv) maps.second.insert_or_assign({row.contract, row.key}, row.value);
  return maps;
}

}  // namespace orvane::vm
