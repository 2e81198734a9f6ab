// What the chain keeps about WebAssembly contracts: their metadata, the logs they emit, the
// whole contract state as one value for snapshots and as the maps the chain state holds, the code
// digest and the address of a new contract.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"

namespace orvane::core {

// One deployed contract; its address is the key it is kept under, not a field.
struct ContractMeta {
  Hash code_hash;  // SHA-256 of `code`
  Bytes code;      // the module as deployed or last upgraded
  Bytes abi;       // stored and returned as given, never interpreted
  Address owner;   // the deployer; only it may upgrade
  std::uint64_t created_height = 0;
  Amount deposit;           // the deployment's value
  std::uint64_t nonce = 0;  // contracts held before this one; part of its address
  Hash storage_root;        // zero at deployment and never recomputed

  // 162 + code length + abi length.
  static constexpr std::uint64_t kFixedEncodedSize =
      32 + 8 + 8 + Address::kEncodedSize + 8 + 16 + 8 + 32;

  void encode(Writer& w) const;
  // kFixedEncodedSize + code length + abi length.
  std::uint64_t encoded_size() const;
  static DecodeResult<ContractMeta> decode(Reader& r);

  friend bool operator==(const ContractMeta&, const ContractMeta&) = default;
};

// One log emitted by a contract, recorded under the contract its transaction deployed or called.
struct ContractLog {
  Address contract;
  std::vector<Bytes> topics;  // one topic, or none when the contract gave an empty one
  Bytes data;
  std::uint64_t block_height = 0;

  // 74 + data length + the sum over topics of (8 + topic length).
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  static DecodeResult<ContractLog> decode(Reader& r);

  friend bool operator==(const ContractLog&, const ContractLog&) = default;
};

// One stored key of one contract.
struct ContractKvRow {
  Address contract;
  Bytes key;
  Bytes value;

  // 66 + key length + value length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  static DecodeResult<ContractKvRow> decode(Reader& r);

  friend bool operator==(const ContractKvRow&, const ContractKvRow&) = default;
};

using ContractEntry = std::pair<Address, ContractMeta>;

// The whole contract state of a chain state, as a snapshot carries it. Readers rebuild maps from
// the lists, so an address (or contract and key) listed twice keeps its last entry.
struct ContractStateBlob {
  std::vector<ContractEntry> contracts;
  std::vector<ContractKvRow> kv;
  std::vector<ContractLog> logs;  // oldest first

  // 24 + the entries; a contract entry is 212 + code + abi bytes.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  // The three lists in order; a blob that stops after any of them fails.
  static DecodeResult<ContractStateBlob> decode(Reader& r);

  // A deep copy (records own all their bytes, so this is the copy constructor by name).
  ContractStateBlob clone() const { return *this; }

  friend bool operator==(const ContractStateBlob&, const ContractStateBlob&) = default;
};

std::vector<ContractEntry> clone_contract_metas(const std::vector<ContractEntry>& contracts);
std::vector<ContractKvRow> clone_contract_kv(const std::vector<ContractKvRow>& kv);
std::vector<ContractLog> clone_contract_logs(const std::vector<ContractLog>& logs);

// SHA-256 of the code.
Hash contract_code_hash(ByteSpan code);

// The contract address whose payload is SHA-256 of the deployer's 42 bytes followed by the
// nonce as 8 bytes little-endian.
Address derive_contract_address(const Address& deployer, std::uint64_t nonce);

// The contract state as the chain state keeps it: each contract under its address, and
// (contract, storage key) -> stored value.
using ContractMap = std::map<Address, ContractMeta>;
using ContractStorageMap = std::map<std::pair<Address, Bytes>, Bytes>;

// Rows in the maps' order; no logs (a caller that wants them adds them).
ContractStateBlob contract_state_blob_from_maps(const ContractMap& contracts,
                                                const ContractStorageMap& storage);

// Rows inserted in list order, so a later row for the same address, or address and key,
// replaces an earlier one. The blob's logs are dropped.
std::pair<ContractMap, ContractStorageMap> contract_state_blob_to_maps(
    const ContractStateBlob& blob);

}  // namespace orvane::core
