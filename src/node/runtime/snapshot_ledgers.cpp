/*
 * Converts the engine, reward and chain-state ledgers of a node to and from the byte fields a
 * snapshot carries. Encoding copies live state into plain row structs and hands them to the record
 * codec, which learns their fields from the RecordInfo specializations; decoding reads the rows
 * back and rebuilds the live types. The engine ledgers are written into an existing engine rather
 * than returned, and that engine must already hold its configuration and local identity, because
 * its own entry and slot are rebuilt from them. A blob that does not decode yields a serialization
 * error before the engine is changed.
 */
#include "node/runtime/snapshot_ledgers.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "consensus/participant_table.h"
#include "core/codec/record_codec.h"

namespace orvane::node {

namespace {

// Scores and penalties as their bits: a decimal or rounded form would not come back equal.
std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
// The inverse of bits_of: 1.0 travels as 0x3FF0000000000000 and comes back as exactly 1.0.
double double_of(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// quality_ratio and the two multipliers are the bit patterns of doubles, not whole numbers, so
// they must pass through bits_of on the way in and double_of on the way out.
struct ParticipantRow {
  core::Address address;
  std::uint64_t points = 0;
  std::uint64_t quality_ratio = 0;
  std::uint64_t streak_multiplier = 0;
  std::uint64_t history_multiplier = 0;
  std::uint64_t streak = 0;
  std::uint64_t cumulative_score = 0;
  std::uint64_t proofs = 0;
  std::uint64_t good_proofs = 0;
};

// penalty_factor holds a double's bits. The members stand in another order than in
// consensus::OffenseRecord, whose initializer starts with the epochs, so one cannot be filled from
// the other by position.
struct OffenseRow {
  core::Address offender;
  std::uint8_t offense = 0;
  std::uint64_t recorded_epoch = 0;
  std::uint64_t ban_until_epoch = 0;
  std::uint64_t penalty_factor = 0;
};

// The address comes first here but third in consensus::ValidatorSlot; a conversion has to name
// each member.
struct SlotRow {
  core::Address address;
  std::uint64_t score = 0;
  std::uint64_t attestations = 0;
  bool active = false;
};

// The root value of the engine blob. stake_unit_override stays optional so that "no override"
// remains distinct from an override of zero.
struct EngineLedgers {
  std::uint64_t current_epoch = 0;
  std::vector<ParticipantRow> participants;
  std::vector<OffenseRow> offense_log;
  std::map<core::Address, std::uint64_t> banned_until;
  std::vector<SlotRow> scored_validators;
  std::optional<std::uint64_t> stake_unit_override;
};

struct RewardLedgers {
  core::AddressAmountMap locked_rewards;
  core::AddressAmountMap unlocked_rewards;
  core::u128 burned_total = 0;
};

// The amount is the bare u128; encoding unwraps it from the live record's core::Amount and
// decoding wraps it again.
struct GasBurnRow {
  core::Hash tx_hash;
  core::u128 amount = 0;
  std::uint64_t block_height = 0;
};

// Has the shape of ChainStateExtras with the gas burns as rows. Both are filled by position, so a
// member added or moved in one must be matched in the other and in the initializers below.
struct ExtrasRows {
  core::AppliedStepKeys applied_step_keys;
  core::AppliedInviteDevices applied_invite_devices;
  core::AddressAmountMap outstanding_forfeits;
  storage::AmountByTx reward_unlock_deductions;
  storage::BlockHeightMap block_heights;
  std::vector<GasBurnRow> gas_burn_records;
};

}  // namespace
}  // namespace orvane::node

namespace orvane::core {

// These specializations must come before the first encode_value or decode_value on the row types,
// which is why the node namespace is closed and reopened around them. One field list serves both
// directions: `auto&` binds to a const row as well as to a mutable one, so writer and reader
// cannot disagree on the order.
template <>
struct RecordInfo<node::ParticipantRow> {
  static auto fields(auto& p) {
    return std::tie(p.address, p.points, p.quality_ratio, p.streak_multiplier, p.history_multiplier,
                    p.streak, p.cumulative_score, p.proofs, p.good_proofs);
  }
};
template <>
struct RecordInfo<node::OffenseRow> {
  static auto fields(auto& o) {
    return std::tie(o.offender, o.offense, o.recorded_epoch, o.ban_until_epoch, o.penalty_factor);
  }
};
template <>
struct RecordInfo<node::SlotRow> {
  static auto fields(auto& s) { return std::tie(s.address, s.score, s.attestations, s.active); }
};
template <>
struct RecordInfo<node::EngineLedgers> {
  static auto fields(auto& e) {
    return std::tie(e.current_epoch, e.participants, e.offense_log, e.banned_until,
                    e.scored_validators, e.stake_unit_override);
  }
};
template <>
struct RecordInfo<node::RewardLedgers> {
  static auto fields(auto& r) {
    return std::tie(r.locked_rewards, r.unlocked_rewards, r.burned_total);
  }
};
template <>
struct RecordInfo<node::GasBurnRow> {
  static auto fields(auto& g) { return std::tie(g.tx_hash, g.amount, g.block_height); }
};
template <>
struct RecordInfo<node::ExtrasRows> {
  static auto fields(auto& x) {
    return std::tie(x.applied_step_keys, x.applied_invite_devices, x.outstanding_forfeits,
                    x.reward_unlock_deductions, x.block_heights, x.gas_burn_records);
  }
};

}  // namespace orvane::core

namespace orvane::node {

namespace {

// Puts the ledger's name into the codec's error, as in "invalid reward ledgers in snapshot: ...",
// so a refused import says which field was at fault. T appears only in the result, so callers must
// spell it out.
template <class T>
core::Result<T> decoded(core::ByteSpan blob, std::string_view what) {
  auto value = core::decode_value<T>(blob);
  if (!value) {
    return core::fail(core::CoreError::serialization_error(
        std::string("invalid ") + std::string(what) + " in snapshot: " + value.error().text));
  }
  return std::move(*value);
}

}  // namespace

namespace {

// The exporting node seeds its engine with an entry and a roster slot of its own identity; until
// the chain credits that identity with a proof or an attestation both are the exporter's alone,
// not the chain's, and an importer (which seeded its own) must not take them.
bool chain_never_credited_own(const consensus::ConsensusEngine& engine) {
  for (const consensus::ParticipantScore& p : engine.participants) {
    if (p.address != engine.local_address) continue;
    // One nonzero counter is enough to count as credit: an entry with 0 points but 1 proof gives
    // false, and is then exported like the others. The ratio and multipliers are not consulted.
    return p.points == 0 && p.proofs == 0 && p.good_proofs == 0 && p.streak == 0 &&
           p.cumulative_score == 0;
  }
  return true;
}

}  // namespace

// The node's own participant entry and roster slot are left out or kept together, on one decision.
// Offenses and bans are copied unfiltered, even those naming the local address.
core::Bytes encode_engine_ledgers(const consensus::ConsensusEngine& engine) {
  EngineLedgers out;
  out.current_epoch = engine.current_epoch;
  const bool leave_out_own = chain_never_credited_own(engine);
  const auto own = [&](const core::Address& address) {
    return leave_out_own && address == engine.local_address;
  };
  for (const consensus::ParticipantScore& p : engine.participants) {
    if (own(p.address)) continue;
    out.participants.push_back(ParticipantRow{
        p.address, p.points, bits_of(p.quality_ratio), bits_of(p.streak_multiplier),
        bits_of(p.history_multiplier), p.streak, p.cumulative_score, p.proofs, p.good_proofs});
  }
  for (const consensus::OffenseRecord& o : engine.offense_log) {
    out.offense_log.push_back(OffenseRow{o.offender, o.offense, o.recorded_epoch, o.ban_until_epoch,
                                         bits_of(o.penalty_factor)});
  }
  out.banned_until = engine.banned_until;
  for (const consensus::ValidatorSlot& s : engine.scored_validators) {
    if (own(s.address)) continue;
    out.scored_validators.push_back(SlotRow{s.address, s.score, s.attestations, s.active});
  }
  out.stake_unit_override = engine.stake_unit_override;
  return core::encode_value(out);
}

// The new lists are built in locals and assigned at the end, replacing what the engine held
// instead of merging with it. Decoding is the only step that returns an error, so a failed call
// leaves the engine as it was.
core::Result<void> install_engine_ledgers(consensus::ConsensusEngine& engine, core::ByteSpan blob) {
  auto read = decoded<EngineLedgers>(blob, "engine ledgers");
  if (!read) return core::fail(read.error());
  const EngineLedgers& in = *read;

  std::vector<consensus::ParticipantScore> participants;
  participants.reserve(in.participants.size());
  for (const ParticipantRow& p : in.participants) {
    consensus::ParticipantScore score;
    score.address = p.address;
    score.points = p.points;
    // A plain numeric conversion would compile too, but would turn a stored 1.0 into
    // 4607182418800017408.0.
    score.quality_ratio = double_of(p.quality_ratio);
    score.streak_multiplier = double_of(p.streak_multiplier);
    score.history_multiplier = double_of(p.history_multiplier);
    score.streak = p.streak;
    score.cumulative_score = p.cumulative_score;
    score.proofs = p.proofs;
    score.good_proofs = p.good_proofs;
    participants.push_back(score);
  }
  std::vector<consensus::ValidatorSlot> slots;
  slots.reserve(in.scored_validators.size());
  for (const SlotRow& s : in.scored_validators) {
    slots.push_back(consensus::ValidatorSlot{s.score, s.attestations, s.address, s.active});
  }
  // The node's own entry and slot come from its identity; the exporter's list knows nothing of
  // them unless the chain does. They stand as a node of this identity that followed the chain
  // holds them: seeded, and settled by the epochs behind the snapshot (which, with nothing
  // credited, leave them as one settlement does).
  const core::Address& local = engine.local_address;
  // A scratch engine with the same configuration and identity supplies the own entry and slot.
  // From the live engine only their presence is read, so values it gathered before the import do
  // not carry over.
  consensus::ConsensusEngine seeded = consensus::ConsensusEngine::make(engine.config);
  seeded.set_local_validator(local, engine.local_keypair);
  // One call stands for any number of past epochs: a snapshot at epoch 40 settles once, one at
  // epoch 0 not at all.
  if (in.current_epoch > 0) seeded.end_epoch();
  const bool has_own_participant =
      std::any_of(engine.participants.begin(), engine.participants.end(),
                  [&](const consensus::ParticipantScore& p) { return p.address == local; });
  // If the snapshot lists the local address itself, that row carries the chain's credit and
  // stands; the seeded entry only fills a gap.
  if (has_own_participant && !seeded.participants.empty() &&
      std::none_of(participants.begin(), participants.end(),
                   [&](const consensus::ParticipantScore& p) { return p.address == local; })) {
    // Inserted at the front because the table below is filled in order and stops when full: at the
    // back, a long exported list could crowd out the node's own entry.
    participants.insert(participants.begin(), seeded.participants.front());
  }
  const bool has_own_slot =
      std::any_of(engine.scored_validators.begin(), engine.scored_validators.end(),
                  [&](const consensus::ValidatorSlot& s) { return s.address == local; });
  if (has_own_slot && !seeded.scored_validators.empty() &&
      std::none_of(slots.begin(), slots.end(),
                   [&](const consensus::ValidatorSlot& s) { return s.address == local; })) {
    slots.insert(slots.begin(), seeded.scored_validators.front());
  }

  // A node that followed the chain holds each participant once and at most kMaxParticipants of
  // them, the first the chain credited; the exporter's list is taken the same way in its order,
  // whatever it holds, so every importer of one snapshot holds the same bounded table.
  consensus::ParticipantTable table;
  for (consensus::ParticipantScore& participant : participants) {
    // For a list A, B, A the second A is skipped and the first one's values stand.
    if (table.find(participant.address) != nullptr) continue;
    if (!table.add(std::move(participant))) break;
  }

  engine.current_epoch = in.current_epoch;
  engine.participants = std::move(table);
  // The loop below appends, so without this the engine's earlier offenses would stay mixed in with
  // the snapshot's.
  engine.offense_log.clear();
  for (const OffenseRow& o : in.offense_log) {
    engine.offense_log.push_back(consensus::OffenseRecord{
        o.recorded_epoch, o.ban_until_epoch, double_of(o.penalty_factor), o.offender, o.offense});
  }
  engine.banned_until = in.banned_until;
  engine.scored_validators = std::move(slots);
  engine.stake_unit_override = in.stake_unit_override;
  return {};
}

core::Bytes encode_reward_ledgers(const governance::RewardsTracker& rewards) {
  return core::encode_value(
      RewardLedgers{rewards.locked_rewards, rewards.unlocked_rewards, rewards.burned_total});
}

// Only these three members are taken from the blob; anything else in the tracker keeps its
// default.
core::Result<governance::RewardsTracker> decode_reward_ledgers(core::ByteSpan blob) {
  auto read = decoded<RewardLedgers>(blob, "reward ledgers");
  if (!read) return core::fail(read.error());
  governance::RewardsTracker rewards;
  rewards.locked_rewards = std::move(read->locked_rewards);
  rewards.unlocked_rewards = std::move(read->unlocked_rewards);
  rewards.burned_total = read->burned_total;
  return rewards;
}

ChainStateExtras chain_state_extras(const storage::ChainState& state) {
  return ChainStateExtras{
      state.applied_step_keys,    state.applied_invite_devices,
      state.outstanding_forfeits, state.reward_unlock_deductions,
      state.block_heights,        {state.gas_burn_records.begin(), state.gas_burn_records.end()}};
}

core::Bytes encode_chain_state_extras(const ChainStateExtras& extras) {
  ExtrasRows rows{extras.applied_step_keys,    extras.applied_invite_devices,
                  extras.outstanding_forfeits, extras.reward_unlock_deductions,
                  extras.block_heights,        {}};
  // Burn records are converted one by one, in their existing order, because the row type stores
  // the unwrapped amount; the maps go in as they are.
  for (const storage::GasBurnRecord& g : extras.gas_burn_records) {
    rows.gas_burn_records.push_back(GasBurnRow{g.tx_hash, g.amount.value, g.block_height});
  }
  return core::encode_value(rows);
}

// The maps are moved out of the decoded rows, which are local and not needed afterwards; the burn
// list starts empty and is refilled in blob order.
core::Result<ChainStateExtras> decode_chain_state_extras(core::ByteSpan blob) {
  auto read = decoded<ExtrasRows>(blob, "chain state extras");
  if (!read) return core::fail(read.error());
  ChainStateExtras extras{
      std::move(read->applied_step_keys),    std::move(read->applied_invite_devices),
      std::move(read->outstanding_forfeits), std::move(read->reward_unlock_deductions),
      std::move(read->block_heights),        {}};
  for (const GasBurnRow& g : read->gas_burn_records) {
    extras.gas_burn_records.push_back(
        storage::GasBurnRecord{g.tx_hash, core::Amount{g.amount}, g.block_height});
  }
  return extras;
}

}  // namespace orvane::node
