// Codecs of the maps, sets and lists that the chain state and the snapshots keep as byte strings,
// and of the few fixed tuples stored or sent beside them. Each encode returns a fresh byte string
// reserved at its exact size; each decode reads from the start of the bytes, returns the plain
// decode failure (for the caller to word) and never a partial collection.
//
// Maps and sets are std::map / std::set, written in ascending key order: byte order for hashes,
// addresses and texts, and field by field (numbers by value) for the tuple key of the action
// counts. The same state therefore always encodes to the same bytes; any order decodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/rules/activity_ledger.h"
#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/records/zelvance_proof.h"

namespace orvane::core {

// The key of the per-day activity action counts: the reporting address, the report's day index
// and the activity kind's variant index, written as one byte (not the four of the enum tag).
struct ActivityActionKey {
  Address address;
  std::uint64_t day = 0;
  std::uint8_t kind = 0;

  static constexpr std::uint64_t kEncodedSize = Address::kEncodedSize + 8 + 1;  // 59

  void encode(Writer& w) const;
  std::uint64_t encoded_size() const;  // kEncodedSize
  static DecodeResult<ActivityActionKey> decode(Reader& r);

  friend bool operator==(const ActivityActionKey&, const ActivityActionKey&) = default;
  friend auto operator<=>(const ActivityActionKey&, const ActivityActionKey&) = default;
};

using HashU64Map = std::map<Hash, std::uint64_t>;
using AddressAmountMap = std::map<Address, u128>;
using ActivityActionCounts = std::map<ActivityActionKey, std::uint64_t>;
using StringU64Map = std::map<std::string, std::uint64_t>;
using DeviceMiners = std::map<std::string, std::pair<std::string, std::uint64_t>>;
using AppliedInviteDevices = std::map<Hash, std::string>;
using AppliedStepKeys = std::map<Hash, std::pair<std::string, std::uint64_t>>;
using InviteDevices = std::set<std::string>;
using HashSet = std::set<Hash>;
using ValidatorExpiries = std::vector<std::pair<Address, std::uint64_t>>;

Bytes encode_hash_u64_map(const HashU64Map& map);
DecodeResult<HashU64Map> decode_hash_u64_map(ByteSpan bytes);

Bytes encode_address_amount_map(const AddressAmountMap& map);
DecodeResult<AddressAmountMap> decode_address_amount_map(ByteSpan bytes);

Bytes encode_activity_ledger(const ActivityLedger& ledger);
DecodeResult<ActivityLedger> decode_activity_ledger(ByteSpan bytes);

Bytes encode_activity_action_counts(const ActivityActionCounts& counts);
DecodeResult<ActivityActionCounts> decode_activity_action_counts(ByteSpan bytes);

Bytes encode_string_u64_map(const StringU64Map& map);
DecodeResult<StringU64Map> decode_string_u64_map(ByteSpan bytes);

Bytes encode_device_miners(const DeviceMiners& map);
DecodeResult<DeviceMiners> decode_device_miners(ByteSpan bytes);

Bytes encode_applied_invite_devices(const AppliedInviteDevices& map);
DecodeResult<AppliedInviteDevices> decode_applied_invite_devices(ByteSpan bytes);

Bytes encode_applied_step_keys(const AppliedStepKeys& map);
DecodeResult<AppliedStepKeys> decode_applied_step_keys(ByteSpan bytes);

Bytes encode_invite_devices(const InviteDevices& set);
DecodeResult<InviteDevices> decode_invite_devices(ByteSpan bytes);

Bytes encode_hash_set(const HashSet& set);
DecodeResult<HashSet> decode_hash_set(ByteSpan bytes);

// Each registered validator with the expiry height of its registration, in list order.
Bytes encode_validator_expiries(const ValidatorExpiries& list);
DecodeResult<ValidatorExpiries> decode_validator_expiries(ByteSpan bytes);

// A block's zelvance proofs as the state-root fold takes them.
Bytes encode_zelvance_proof_list(const std::vector<ZelvanceProof>& proofs);

// Two byte strings one after the other: 16 bytes plus both lengths.
Bytes encode_byte_pair(ByteSpan first, ByteSpan second);

// The key of a contract storage row in the store: the contract's address, then the storage key
// as a byte string (58 bytes plus the key length).
struct ContractStorageKey {
  Address contract;
  Bytes key;

  friend bool operator==(const ContractStorageKey&, const ContractStorageKey&) = default;
};
Bytes encode_contract_storage_row(const Address& contract, ByteSpan key);
DecodeResult<ContractStorageKey> decode_contract_storage_row(ByteSpan bytes);

// The payload of a governance vote: the proposal id, then the choice byte (33 bytes).
struct VoteChoice {
  Hash proposal_id;
  std::uint8_t choice = 0;

  friend bool operator==(const VoteChoice&, const VoteChoice&) = default;
};
Bytes encode_vote_choice(const Hash& proposal_id, std::uint8_t choice);
// No vote when fewer than 33 bytes are given; bytes after the 33rd are ignored.
std::optional<VoteChoice> decode_vote_choice(ByteSpan payload);

}  // namespace orvane::core
