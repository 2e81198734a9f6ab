// The engine's snapshot blob and the registrations carried beside it.
#include "consensus/snapshot.h"

#include <map>

#include <spdlog/spdlog.h>

#include "consensus/detail/log.h"
#include "consensus/election.h"
#include "consensus/engine.h"

namespace orvane::consensus {

namespace {

constexpr std::uint64_t kFixedSize = 8 + 8 + 32 + 3 * 8 + 32;
constexpr std::uint64_t kRegistrationSize = core::Address::kEncodedSize + 3 * 8;
constexpr std::uint64_t kStakeSize = core::Address::kEncodedSize + 2 * 8;
constexpr std::uint64_t kFirstSeenSize = core::Address::kEncodedSize + 8;

template <class T>
core::DecodeResult<T> failure(const core::DecodeError& e) {
  return std::unexpected(e);
}

// An address and then `read_value` for the entry's value.
template <class V, class ReadValue>
auto read_entries(core::Reader& r, ReadValue&& read_value) {
  using Entry = std::pair<core::Address, V>;
  return core::read_list<Entry>(r, [&](core::Reader& reader) -> core::DecodeResult<Entry> {
    auto address = core::Address::decode(reader);
    if (!address) return failure<Entry>(address.error());
    auto value = read_value(reader);
    if (!value) return failure<Entry>(value.error());
    return Entry{*address, *value};
  });
}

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

std::uint64_t EngineSnapshotState::encoded_size() const {
  return kFixedSize + kRegistrationSize * validator_registry.size() +
         kStakeSize * stake_weights.size() + kFirstSeenSize * first_seen_heights.size();
}

void EngineSnapshotState::encode(core::Writer& w) const {
  w.u64(current_height);
  w.u64(last_block_timestamp);
  last_block_hash.encode(w);
  w.count(validator_registry.size());
  for (const auto& [address, entry] : validator_registry) {
    address.encode(w);
    w.u64(entry.weight);
    w.u64(entry.expiry_height);
    w.u64(entry.registered_at_height);
  }
  w.count(stake_weights.size());
  for (const auto& [address, entry] : stake_weights) {
    address.encode(w);
    w.u64(entry.staked_orvane);
    w.u64(entry.since_height);
  }
  w.count(first_seen_heights.size());
  for (const auto& [address, height] : first_seen_heights) {
    address.encode(w);
    w.u64(height);
  }
  w.bytes32(last_block_vrf_output);
}

core::DecodeResult<EngineSnapshotState> EngineSnapshotState::decode(core::Reader& r) {
  using Self = EngineSnapshotState;
  Self s;
  auto height = r.u64();
  if (!height) return failure<Self>(height.error());
  s.current_height = *height;
  auto timestamp = r.u64();
  if (!timestamp) return failure<Self>(timestamp.error());
  s.last_block_timestamp = *timestamp;
  auto hash = core::Hash::decode(r);
  if (!hash) return failure<Self>(hash.error());
  s.last_block_hash = *hash;

  auto registry = read_entries<ValidatorEntry>(r, [](core::Reader& reader) -> core::DecodeResult<ValidatorEntry> {
    ValidatorEntry e;
    for (std::uint64_t* field : {&e.weight, &e.expiry_height, &e.registered_at_height}) {
      auto v = reader.u64();
      if (!v) return failure<ValidatorEntry>(v.error());
      *field = *v;
    }
    return e;
  });
  if (!registry) return failure<Self>(registry.error());
  s.validator_registry = std::move(*registry);

  auto stakes = read_entries<StakeWeightEntry>(r, [](core::Reader& reader) -> core::DecodeResult<StakeWeightEntry> {
    StakeWeightEntry e;
    for (std::uint64_t* field : {&e.staked_orvane, &e.since_height}) {
      auto v = reader.u64();
      if (!v) return failure<StakeWeightEntry>(v.error());
      *field = *v;
    }
    return e;
  });
  if (!stakes) return failure<Self>(stakes.error());
  s.stake_weights = std::move(*stakes);

  auto first_seen = read_entries<std::uint64_t>(r, [](core::Reader& reader) { return reader.u64(); });
  if (!first_seen) return failure<Self>(first_seen.error());
  s.first_seen_heights = std::move(*first_seen);

  auto vrf_output = r.bytes32();
  if (!vrf_output) return failure<Self>(vrf_output.error());
  s.last_block_vrf_output = *vrf_output;
  return s;
}

core::Bytes ConsensusEngine::export_snapshot_state() const {
  EngineSnapshotState state;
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
  if (blob.empty()) return {};
  auto state = core::from_bytes_plain<EngineSnapshotState>(blob);
  if (!state) {
    return core::fail(core::CoreError::serialization_error(
        "invalid consensus state in snapshot: " + state.error().text));
  }
  current_height = state->current_height;
  current_epoch = state->current_height / kEpochLength;
  last_block_timestamp = state->last_block_timestamp;
  last_block_hash = state->last_block_hash;
  validator_registry = as_map(state->validator_registry);
  stake_weights = as_map(state->stake_weights);
  first_seen_heights = as_map(state->first_seen_heights);
  last_block_vrf_output = state->last_block_vrf_output;
  return {};
}

std::vector<std::pair<core::Address, std::uint64_t>> ConsensusEngine::snapshot_validators() const {
  std::vector<std::pair<core::Address, std::uint64_t>> out;
  out.reserve(validator_registry.size());
  for (const auto& [address, entry] : validator_registry) out.emplace_back(address, entry.expiry_height);
  return out;
}

void ConsensusEngine::import_registrations(
    std::vector<std::pair<core::Address, std::uint64_t>> registrations) {
  validator_registry.clear();
  first_seen_heights.clear();
  for (const auto& [address, expiry] : registrations) {
    validator_registry.insert_or_assign(address, ValidatorEntry{1, expiry, 0});
    first_seen_heights.insert_or_assign(address, 0);
  }
  detail::engine_log()->info("Imported {} validator registration(s) from snapshot",
                             validator_registry.size());
}

}  // namespace orvane::consensus
