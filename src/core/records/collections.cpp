#include "core/records/collections.h"

#include <tuple>

#include "core/codec/collection_codec.h"
#include "core/codec/transaction_fields.h"

namespace orvane::core {

namespace detail {

template <>
struct RecordInfo<ActivityActionKey> {
  static constexpr std::string_view kName = "ActivityActionKey";
  static auto fields(auto& k) { return std::tie(k.address, k.day, k.kind); }
};

}  // namespace detail

void ActivityActionKey::encode(Writer& w) const { detail::encode_record(w, *this); }
DecodeResult<ActivityActionKey> ActivityActionKey::decode(Reader& r) {
  return detail::decode_record<ActivityActionKey>(r);
}

Bytes encode_hash_u64_map(const HashU64Map& map) { return encode_map(map); }
DecodeResult<HashU64Map> decode_hash_u64_map(ByteSpan bytes) {
  return decode_map<Hash, std::uint64_t>(bytes);
}

Bytes encode_address_amount_map(const AddressAmountMap& map) { return encode_map(map); }
DecodeResult<AddressAmountMap> decode_address_amount_map(ByteSpan bytes) {
  return decode_map<Address, u128>(bytes);
}

Bytes encode_activity_ledger(const ActivityLedger& ledger) { return encode_map(ledger.entries()); }
DecodeResult<ActivityLedger> decode_activity_ledger(ByteSpan bytes) {
  auto entries = decode_map<Address, ActivityEntry>(bytes);
  if (!entries) return std::unexpected(entries.error());
  return ActivityLedger(std::move(*entries));
}

Bytes encode_activity_action_counts(const ActivityActionCounts& counts) {
  return encode_map(counts);
}
DecodeResult<ActivityActionCounts> decode_activity_action_counts(ByteSpan bytes) {
  return decode_map<ActivityActionKey, std::uint64_t>(bytes);
}

Bytes encode_string_u64_map(const StringU64Map& map) { return encode_map(map); }
DecodeResult<StringU64Map> decode_string_u64_map(ByteSpan bytes) {
  return decode_map<std::string, std::uint64_t>(bytes);
}

Bytes encode_device_miners(const DeviceMiners& map) { return encode_map(map); }
DecodeResult<DeviceMiners> decode_device_miners(ByteSpan bytes) {
  return decode_map<std::string, std::pair<std::string, std::uint64_t>>(bytes);
}

Bytes encode_applied_invite_devices(const AppliedInviteDevices& map) { return encode_map(map); }
DecodeResult<AppliedInviteDevices> decode_applied_invite_devices(ByteSpan bytes) {
  return decode_map<Hash, std::string>(bytes);
}

Bytes encode_applied_step_keys(const AppliedStepKeys& map) { return encode_map(map); }
DecodeResult<AppliedStepKeys> decode_applied_step_keys(ByteSpan bytes) {
  return decode_map<Hash, std::pair<std::string, std::uint64_t>>(bytes);
}

Bytes encode_invite_devices(const InviteDevices& set) { return encode_sequence(set); }
DecodeResult<InviteDevices> decode_invite_devices(ByteSpan bytes) {
  return decode_set<std::string>(bytes);
}

Bytes encode_hash_set(const HashSet& set) { return encode_sequence(set); }
DecodeResult<HashSet> decode_hash_set(ByteSpan bytes) { return decode_set<Hash>(bytes); }

Bytes encode_validator_expiries(const ValidatorExpiries& list) { return encode_sequence(list); }
DecodeResult<ValidatorExpiries> decode_validator_expiries(ByteSpan bytes) {
  return decode_list<std::pair<Address, std::uint64_t>>(bytes);
}

Bytes encode_zelvance_proof_list(const std::vector<ZelvanceProof>& proofs) {
  return encode_sequence(proofs);
}

Bytes encode_byte_pair(ByteSpan first, ByteSpan second) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(encoded_size::byte_string(first.size()) +
                                       encoded_size::byte_string(second.size())));
  Writer w(out);
  w.byte_string(first);
  w.byte_string(second);
  return out;
}

Bytes encode_contract_storage_row(const Address& contract, ByteSpan key) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(Address::kEncodedSize + encoded_size::byte_string(key.size())));
  Writer w(out);
  contract.encode(w);
  w.byte_string(key);
  return out;
}

DecodeResult<ContractStorageKey> decode_contract_storage_row(ByteSpan bytes) {
  Reader r(bytes);
  auto contract = Address::decode(r);
  if (!contract) return std::unexpected(contract.error());
  auto key = r.byte_string();
  if (!key) return std::unexpected(key.error());
  return ContractStorageKey{*contract, std::move(*key)};
}

Bytes encode_vote_choice(const Hash& proposal_id, std::uint8_t choice) {
  Bytes out;
  out.reserve(Hash::kEncodedSize + encoded_size::kU8);
  Writer w(out);
  proposal_id.encode(w);
  w.u8(choice);
  return out;
}

std::optional<VoteChoice> decode_vote_choice(ByteSpan payload) {
  Reader r(payload);
  auto proposal_id = Hash::decode(r);
  if (!proposal_id) return std::nullopt;
  auto choice = r.u8();
  if (!choice) return std::nullopt;
  return VoteChoice{*proposal_id, *choice};
}

}  // namespace orvane::core
