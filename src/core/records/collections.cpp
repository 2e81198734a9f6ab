/*
 * Gives each stored collection a named pair of functions over the generic value codec, so the
 * container type alone decides the byte layout. Changing a map's key or value type, or the order
 * of fields in a tuple, therefore changes the stored format. The activity ledger is unwrapped to
 * its entry map before encoding and rebuilt after decoding, and the composite keys and vote
 * payloads are written field by field.
 */
#include "core/records/collections.h"

#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {

template <>
struct RecordInfo<ActivityActionKey> {
  // Address, day, kind is also the member order that the defaulted comparison follows, so the
  // fields are written in the order they are compared.
  static auto fields(auto& k) { return std::tie(k.address, k.day, k.kind); }
};

ORVANE_RECORD_CODEC_MEMBERS(ActivityActionKey)

Bytes encode_hash_u64_map(const HashU64Map& map) { return encode_value(map); }
DecodeResult<HashU64Map> decode_hash_u64_map(ByteSpan bytes) {
  return decode_value<HashU64Map>(bytes);
}

Bytes encode_address_amount_map(const AddressAmountMap& map) { return encode_value(map); }
DecodeResult<AddressAmountMap> decode_address_amount_map(ByteSpan bytes) {
  return decode_value<AddressAmountMap>(bytes);
}

Bytes encode_activity_ledger(const ActivityLedger& ledger) {
  return encode_value(ledger.entries());
}
DecodeResult<ActivityLedger> decode_activity_ledger(ByteSpan bytes) {
  auto entries = decode_value<std::map<Address, ActivityEntry>>(bytes);
  // The ledger is constructed only once the whole entry map has decoded; the map is then moved in
  // rather than copied.
  if (!entries) return std::unexpected(entries.error());
  return ActivityLedger(std::move(*entries));
}

Bytes encode_activity_action_counts(const ActivityActionCounts& counts) {
  return encode_value(counts);
}
DecodeResult<ActivityActionCounts> decode_activity_action_counts(ByteSpan bytes) {
  return decode_value<ActivityActionCounts>(bytes);
}

Bytes encode_string_u64_map(const StringU64Map& map) { return encode_value(map); }
DecodeResult<StringU64Map> decode_string_u64_map(ByteSpan bytes) {
  return decode_value<StringU64Map>(bytes);
}

Bytes encode_device_miners(const DeviceMiners& map) { return encode_value(map); }
DecodeResult<DeviceMiners> decode_device_miners(ByteSpan bytes) {
  return decode_value<DeviceMiners>(bytes);
}

Bytes encode_applied_invite_devices(const AppliedInviteDevices& map) { return encode_value(map); }
DecodeResult<AppliedInviteDevices> decode_applied_invite_devices(ByteSpan bytes) {
  return decode_value<AppliedInviteDevices>(bytes);
}

Bytes encode_applied_step_keys(const AppliedStepKeys& map) { return encode_value(map); }
DecodeResult<AppliedStepKeys> decode_applied_step_keys(ByteSpan bytes) {
  return decode_value<AppliedStepKeys>(bytes);
}

Bytes encode_invite_devices(const InviteDevices& set) { return encode_value(set); }
DecodeResult<InviteDevices> decode_invite_devices(ByteSpan bytes) {
  return decode_value<InviteDevices>(bytes);
}

Bytes encode_hash_set(const HashSet& set) { return encode_value(set); }
DecodeResult<HashSet> decode_hash_set(ByteSpan bytes) { return decode_value<HashSet>(bytes); }

Bytes encode_validator_expiries(const ValidatorExpiries& list) { return encode_value(list); }
DecodeResult<ValidatorExpiries> decode_validator_expiries(ByteSpan bytes) {
  return decode_value<ValidatorExpiries>(bytes);
}

Bytes encode_zelvance_proof_list(const std::vector<ZelvanceProof>& proofs) {
  return encode_value(proofs);
}

// Each part carries its own 8-byte length, so the boundary is part of the result: "ab" with "c"
// encodes differently from "a" with "bc". Parts of 3 and 5 bytes take 11 + 13 = 24 bytes.
Bytes encode_byte_pair(ByteSpan first, ByteSpan second) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(encoded_size::byte_string(first.size()) +
                                       encoded_size::byte_string(second.size())));
  Writer w(out);
  w.byte_string(first);
  w.byte_string(second);
  return out;
}

// Every row of one contract starts with the same 50 bytes, the encoded address. The key's length
// comes next, ahead of the key bytes.
Bytes encode_contract_storage_row(const Address& contract, ByteSpan key) {
  Bytes out;
  out.reserve(
      static_cast<std::size_t>(Address::kEncodedSize + encoded_size::byte_string(key.size())));
  Writer w(out);
  contract.encode(w);
  w.byte_string(key);
  return out;
}

DecodeResult<ContractStorageKey> decode_contract_storage_row(ByteSpan bytes) {
  Reader r(bytes);
  ContractStorageKey row;
  // std::tie holds references, so the fields are read straight into row. A failure part way
  // through discards the row and returns only the error.
  if (auto s = FieldCodec::read_all(r, std::tie(row.contract, row.key)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return row;
}

// Tying the arguments writes the same two fields, in the same order, that decode_vote_choice
// reads; the two lists must change together.
Bytes encode_vote_choice(const Hash& proposal_id, std::uint8_t choice) {
  return encode_value(std::tie(proposal_id, choice));
}

std::optional<VoteChoice> decode_vote_choice(ByteSpan payload) {
  Reader r(payload);
  VoteChoice vote;
  // The reason for a failure is dropped, so callers see only that there is no vote. The choice
  // byte is returned as read, with no range check here.
  if (!FieldCodec::read_all(r, std::tie(vote.proposal_id, vote.choice))) return std::nullopt;
  return vote;
}

}  // namespace orvane::core
