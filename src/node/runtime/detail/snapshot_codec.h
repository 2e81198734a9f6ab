// The snapshot record's field list and the output list's entry writer, shared by the in-memory
// encoder and the file writer that streams.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "core/codec/record_codec.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::core {

template <>
struct RecordInfo<node::SnapshotUtxo> {
  static auto fields(auto& u) {
    return std::tie(u.tx_hash, u.output_index, u.amount_raw, u.recipient, u.lock_data,
                    u.is_shielded);
  }
};

template <>
struct RecordInfo<node::SnapshotValidator> {
  static auto fields(auto& v) { return std::tie(v.address, v.weight, v.expiry_height); }
};

template <>
struct RecordInfo<node::ChainSnapshot> {
  // The one field list, in the three runs around the output list and the signature, so that an
  // export can write the outputs straight from the chain state and sign in place.
  static auto fields_before_outputs(auto& s) {
    return std::tie(s.version, s.height, s.tip_hash, s.state_root, s.created_at, s.tip_block);
  }
  static auto fields_before_signature(auto& s) {
    return std::tie(s.validators, s.governance, s.last_block_timestamp, s.staking_vault,
                    s.applied_stakes, s.contracts, s.consensus, s.pending_step_unlocks,
                    s.activity_ledger, s.activity_action_counts, s.activity_report_credited,
                    s.step_device_day);
  }
  static auto fields_after_signature(auto& s) { return std::tie(s.seen_txs, s.invite_devices); }
  // Signing writes the list with another byte string in the signature's place.
  static auto fields_with_signature(auto& s, auto& signature) {
    return std::tuple_cat(fields_before_outputs(s), std::tie(s.utxos), fields_before_signature(s),
                          std::tie(signature), fields_after_signature(s));
  }
  static auto fields(auto& s) { return fields_with_signature(s, s.signature); }
  static auto ledger_fields(auto& s) {
    return std::tie(s.engine_ledgers, s.reward_ledgers, s.chain_state_extras, s.stake_ledger);
  }
};

}  // namespace orvane::core

namespace orvane::node::detail {

// What a chain-state entry takes in the output list, written as its SnapshotUtxo would be.
inline std::uint64_t output_size(const core::UtxoEntry& e) {
  return core::encoded_size::kBytes32 + core::encoded_size::kU32 + core::encoded_size::kU128 +
         core::encoded_size::text(e.recipient.text_size()) +
         core::encoded_size::byte_string(e.lock_data.size()) + core::encoded_size::kBool;
}

template <class T>
std::uint8_t* put_le(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return at + sizeof(T);
}

inline std::uint8_t* put_bytes(std::uint8_t* at, const std::uint8_t* bytes, std::size_t size) {
  if (size != 0) std::memcpy(at, bytes, size);
  return at + size;
}

// An entry as its SnapshotUtxo writes (what export's conversion gives, without the text copy),
// into room already sized for it by output_size.
inline std::uint8_t* put_output(std::uint8_t* at, const core::UtxoEntry& e) {
  at = put_bytes(at, e.tx_hash.bytes.data(), e.tx_hash.bytes.size());
  at = put_le(at, e.output_index);
  at = put_le(at, e.amount.value);
  std::array<char, core::Address::kMaxTextSize> text;
  const std::size_t text_size = e.recipient.write_text(text);
  at = put_le(at, static_cast<std::uint64_t>(text_size));
  at = put_bytes(at, reinterpret_cast<const std::uint8_t*>(text.data()), text_size);
  at = put_le(at, static_cast<std::uint64_t>(e.lock_data.size()));
  at = put_bytes(at, e.lock_data.data(), e.lock_data.size());
  *at++ = e.is_shielded ? 1 : 0;
  return at;
}

}  // namespace orvane::node::detail
