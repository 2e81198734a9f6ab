// Small helpers around contracts that need no engine: the code digest, the address of a new
// contract, and the conversion between the chain state's contract maps and a snapshot's blob.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/records/contract.h"
#include "core/crypto/hash.h"

namespace orvane::vm {

using ContractMap = std::map<core::Address, core::ContractMeta>;
// (contract, storage key) -> stored value.
using ContractStorageMap = std::map<std::pair<core::Address, core::Bytes>, core::Bytes>;

// SHA-256 of the code.
core::Hash contract_code_hash(core::ByteSpan code);

// The contract address whose payload is SHA-256 of the deployer's 42 bytes followed by the
// nonce as 8 bytes little-endian.
core::Address derive_contract_address(const core::Address& deployer, std::uint64_t nonce);

// Rows in the maps' order; no logs (a caller that wants them adds them).
core::ContractStateBlob contract_state_blob_from_maps(const ContractMap& contracts, const ContractStorageMap& storage);

// Rows inserted in list order, so a later row for the same address, or address and key,
// replaces an earlier one. The blob's logs are dropped.
std::pair<ContractMap, ContractStorageMap> contract_state_blob_to_maps(const core::ContractStateBlob& blob);

}  // namespace orvane::vm
