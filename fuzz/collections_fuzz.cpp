// Feeds arbitrary bytes to the decoders of the stored collections and contract records. Whatever
// decodes must re-encode to bytes that decode to the same value, at exactly the encoded size; no
// input may crash, hang or over-allocate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/records/collections.h"
#include "core/records/contract.h"
#include "core/records/utxo.h"

namespace {

using namespace orvane::core;

void check(bool ok) {
  // Unlike assert, this stays active when NDEBUG is defined, and the abort makes libFuzzer report
  // the input as a crash.
  if (!ok) std::abort();
}

// Refused input returns quietly. The first encoding is not compared with the input, so a decoder
// may accept bytes that its encoder would write differently.
template <class Decode, class Encode>
void round_trip(ByteSpan input, Decode decode, Encode encode) {
  auto value = decode(input);
  if (!value) return;
  const Bytes again = encode(*value);
  auto second = decode(again);
  check(second.has_value() && *second == *value);
  // Equal values must also give equal bytes, which catches an encoder whose output varies between
  // two equal values.
  check(encode(*second) == again);
}

// The size check sits in the encode step, which round_trip calls twice, so it covers both the
// first value and the one decoded again.
template <class Record>
void record_round_trip(ByteSpan input) {
  round_trip(
      input, [](ByteSpan b) { return from_bytes_plain<Record>(b); },
      [](const Record& r) {
        Bytes out = to_bytes(r);
        check(out.size() == r.encoded_size());
        return out;
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards the read of data[0] and the subtraction below, which would wrap around at size 0.
  if (size == 0) return 0;
  // The first byte picks the decoder, so one corpus explores all of them.
  const std::uint8_t selector = data[0];
  const ByteSpan input(data + 1, size - 1);
  // The remainder is 0 to 15, so every first byte reaches a case: 43 gives 11, the UTXO list.
  switch (selector % 16) {
    case 0: round_trip(input, decode_hash_u64_map, encode_hash_u64_map); break;
    case 1: round_trip(input, decode_address_amount_map, encode_address_amount_map); break;
    case 2: round_trip(input, decode_activity_ledger, encode_activity_ledger); break;
    case 3: round_trip(input, decode_activity_action_counts, encode_activity_action_counts); break;
    case 4: round_trip(input, decode_string_u64_map, encode_string_u64_map); break;
    case 5: round_trip(input, decode_device_miners, encode_device_miners); break;
    case 6: round_trip(input, decode_applied_invite_devices, encode_applied_invite_devices); break;
    case 7: round_trip(input, decode_applied_step_keys, encode_applied_step_keys); break;
    case 8: round_trip(input, decode_invite_devices, encode_invite_devices); break;
    case 9: round_trip(input, decode_hash_set, encode_hash_set); break;
    case 10: round_trip(input, decode_validator_expiries, encode_validator_expiries); break;
    case 11: round_trip(input, decode_utxo_list, encode_utxo_list); break;
    case 12: record_round_trip<ContractStateBlob>(input); break;
    case 13: record_round_trip<ContractMeta>(input); break;
    case 14: {
      auto key = decode_contract_storage_row(input);
      if (key) {
        // The row is rebuilt from its two decoded parts, since this encoder takes them separately
        // and not as one value.
        auto again =
            decode_contract_storage_row(encode_contract_storage_row(key->contract, key->key));
        check(again.has_value() && *again == *key);
      }
      break;
    }
    case 15: {
      auto vote = decode_vote_choice(input);
      // Compares the whole results: vote holds a value here, so a failed second decode also
      // aborts.
      if (vote)
        check(decode_vote_choice(encode_vote_choice(vote->proposal_id, vote->choice)) == vote);
      break;
    }
  }
  return 0;
}
