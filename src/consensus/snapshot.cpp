// The engine's snapshot blob and the registrations carried beside it.
#include "consensus/snapshot.h"

#include <map>
#include <tuple>

#include <spdlog/spdlog.h>

#include "consensus/detail/log.h"
#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/codec/record_codec.h"

namespace orvane::core {

// The order inside std::tie is the order of the fields in the blob, so reordering or adding one
// changes the layout and breaks blobs already written. The auto& parameter binds to const and
// mutable entries alike, so one list can serve both writing and reading.
template <>
struct RecordInfo<consensus::ValidatorEntry> {
  static auto fields(auto& e) {
    return std::tie(e.weight, e.expiry_height, e.registered_at_height);
  }
};

template <>
struct RecordInfo<consensus::StakeWeightEntry> {
  static auto fields(auto& e) { return std::tie(e.staked_orvane, e.since_height); }
};

// The VRF output follows the three variable-length lists, so its offset in the blob depends on how
// many entries they hold.
template <>
struct RecordInfo<consensus::EngineSnapshotState> {
  static auto fields(auto& s) {
    return std::tie(s.current_height, s.last_block_timestamp, s.last_block_hash,
                    s.validator_registry, s.stake_weights, s.first_seen_heights,
                    s.last_block_vrf_output);
  }
};

}  // namespace orvane::core

namespace orvane::consensus {

namespace {

// Map iteration gives ascending keys, so equal registries produce the same list, and the same
// bytes, whatever order the entries were added in.
template <class K, class V>
std::vector<std::pair<K, V>> as_list(const std::map<K, V>& map) {
  return std::vector<std::pair<K, V>>(map.begin(), map.end());
}

template <class K, class V>
std::map<K, V> as_map(const std::vector<std::pair<K, V>>& list) {
  std::map<K, V> map;
  for (const auto& [key, value] : list) map.insert_or_assign(key, value);  // the later one wins
  return map;
}

}  // namespace

ORVANE_RECORD_CODEC_MEMBERS(EngineSnapshotState)

core::Bytes ConsensusEngine::export_snapshot_state() const {
  EngineSnapshotState state;
  // Only chain-derived state is exported. Participant scores, validator slots and bans are left
  // out, and so is the epoch number, which the import works out from the height.
  state.current_height = current_height;
  state.last_block_timestamp = last_block_timestamp;
  state.last_block_hash = last_block_hash;
  state.validator_registry = as_list(validator_registry);
  state.stake_weights = as_list(stake_weights);
  state.first_seen_heights = as_list(first_seen_heights);
  state.last_block_vrf_output = last_block_vrf_output;
  return core::to_bytes(state);
}

core::Result<void> ConsensusEngine::import_snapshot_state(core::ByteSpan blob) {
  // An empty blob is accepted as nothing to restore: the call succeeds and the engine keeps its
  // present state.
  if (blob.empty()) return {};
  // The whole blob is decoded before any member is assigned, so a malformed one returns an error
  // and leaves the engine unchanged.
  auto state = core::from_bytes_plain<EngineSnapshotState>(blob);
  if (!state) {
    return core::fail(core::CoreError::serialization_error("invalid consensus state in snapshot: " +
                                                           state.error().text));
  }
  current_height = state->current_height;
  // Integer division: with epoch length L, a tip at height 2L + 5 gives epoch 2. Bans and
  // participant scores are not reset here.
  current_epoch = state->current_height / kEpochLength;
  last_block_timestamp = state->last_block_timestamp;
  last_block_hash = state->last_block_hash;
  validator_registry = as_map(state->validator_registry);
  stake_weights = as_map(state->stake_weights);
  first_seen_heights = as_map(state->first_seen_heights);
  last_block_vrf_output = state->last_block_vrf_output;
  return {};
}

// Carries address and expiry only. Weight and registration height are lost on this path, and
// import_registrations fills in 1 and 0 for them.
std::vector<std::pair<core::Address, std::uint64_t>> ConsensusEngine::snapshot_validators() const {
  std::vector<std::pair<core::Address, std::uint64_t>> out;
  out.reserve(validator_registry.size());
  for (const auto& [address, entry] : validator_registry)
    out.emplace_back(address, entry.expiry_height);
  return out;
}

// Replaces the registry and the first-seen heights outright instead of merging, so an address
// missing from the list is no longer registered.
void ConsensusEngine::import_registrations(
    const std::vector<std::pair<core::Address, std::uint64_t>>& registrations) {
  validator_registry.clear();
  first_seen_heights.clear();
  for (const auto& [address, expiry] : registrations) {
    validator_registry.insert_or_assign(address, ValidatorEntry{1, expiry, 0});
    // The 0 is lasting: register_validator finds this entry on a later renewal and keeps 0 as the
    // registration height instead of the renewal's own height.
    first_seen_heights.insert_or_assign(address, 0);
  }
  // Counts the registry rather than the input, so an address listed twice is reported once, with
  // its later expiry.
  detail::engine_log()->info("Imported {} validator registration(s) from snapshot",
                             validator_registry.size());
}

}  // namespace orvane::consensus
