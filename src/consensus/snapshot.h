// EngineSnapshotState: the engine's share of a chain-state snapshot, an opaque blob of its tip,
// registry, stake weights and first-seen heights. Layout, in the record encoding, with no header,
// version or checksum of its own: current_height u64, last_block_timestamp u64, last_block_hash
// 32 bytes, the registry (count, then address, weight, expiry_height, registered_at_height),
// the stake weights (count, then address, staked_orvane, since_height), the first-seen heights
// (count, then address, height), last_block_vrf_output 32 bytes. 104 bytes when all three lists
// are empty, plus 74, 66 and 58 bytes per entry of each.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "consensus/records.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/records/address.h"

namespace orvane::consensus {

struct EngineSnapshotState {
  std::uint64_t current_height = 0;
  std::uint64_t last_block_timestamp = 0;
  core::Hash last_block_hash;
  std::vector<std::pair<core::Address, ValidatorEntry>> validator_registry;
  std::vector<std::pair<core::Address, StakeWeightEntry>> stake_weights;
  std::vector<std::pair<core::Address, std::uint64_t>> first_seen_heights;
  std::array<std::uint8_t, 32> last_block_vrf_output{};

  std::uint64_t encoded_size() const;
  void encode(core::Writer& w) const;
  // Running out of input, or an address announcing another length than 42, fails; bytes after
  // the last field are ignored.
  static core::DecodeResult<EngineSnapshotState> decode(core::Reader& r);
  friend bool operator==(const EngineSnapshotState&, const EngineSnapshotState&) = default;
};

}  // namespace orvane::consensus
