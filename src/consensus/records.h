// The records the consensus engine keeps: the configuration it is built with, the members of
// candidate lists and committees, work-proof scores, roster slots, registrations, stake entries
// and recorded offenses.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records/address.h"

namespace orvane::consensus {

// A validator with a weight: a static `--validators` entry, a candidate or a committee member.
struct Participant {
  core::Address address;
  std::uint64_t weight = 0;
  friend bool operator==(const Participant&, const Participant&) = default;
};

// The most gas the contract transactions of one block (deployments, calls and upgrades) may
// declare in their gas limits together. Every node refuses a received block above it and no
// producer selects past it, so that the slowest block to apply still applies in about a second.
inline constexpr std::uint64_t kMaxBlockGas = 100'000'000;

// The construction parameters. The defaults are the values the node runtime builds it with.
struct ConsensusConfig {
  std::vector<Participant> validators;         // carried only; set_validators installs the set
  std::uint64_t epoch_length = 12;             // carried only; the rules use the constant 12
  std::uint64_t min_validator_score = 1000;    // epoch transition threshold
  std::uint64_t max_committee = 100;           // carried only; committees use the constant 100
  std::uint64_t attestation_committee = 21;    // n of the attestation quorum
  double attestation_ratio = 2.0 / 3.0;        // carried only; the quorum is counted in integers
  std::uint64_t fallback_slot_factor = 5;      // fallback slot = 3 x max(1, factor) seconds
  std::uint64_t max_block_size = 2'000'000;    // byte budget of produced and received blocks
  std::uint64_t max_block_gas = kMaxBlockGas;  // gas budget of produced and received blocks
  friend bool operator==(const ConsensusConfig&, const ConsensusConfig&) = default;
};

// Work-proof score of one participant. The ratios are doubles; every conversion back to an
// integer truncates with saturation (see detail/score_math.h).
struct ParticipantScore {
  std::uint64_t points = 0;            // credited this epoch
  double quality_ratio = 1.0;          // min(good_proofs / proofs, 1)
  double streak_multiplier = 1.0;      // 1 + 0.5 x min(streak / 10, 1), set at settlement
  double history_multiplier = 1.0;     // 1 + min(cumulative_score / 1e6, 1), set at settlement
  std::uint64_t streak = 0;            // consecutive settled epochs with a proof
  std::uint64_t cumulative_score = 0;  // sum of settled effective scores, wrapping
  std::uint64_t proofs = 0;            // this epoch
  std::uint64_t good_proofs = 0;       // this epoch, quality >= 5000 or an attestation
  core::Address address;
  friend bool operator==(const ParticipantScore&, const ParticipantScore&) = default;
};

// A roster slot of a scored validator; the number of active slots gates attestation checks.
struct ValidatorSlot {
  std::uint64_t score = 0;
  std::uint64_t attestations = 0;
  core::Address address;
  bool active = false;
  friend bool operator==(const ValidatorSlot&, const ValidatorSlot&) = default;
};

// One on-chain registration.
struct ValidatorEntry {
  std::uint64_t weight = 1;
  std::uint64_t expiry_height = 0;         // first height at which it no longer counts
  std::uint64_t registered_at_height = 0;  // first registration of the address
  friend bool operator==(const ValidatorEntry&, const ValidatorEntry&) = default;
};

// Staked amount of an address for its election weight.
struct StakeWeightEntry {
  std::uint64_t staked_orvane = 0;  // whole coins
  std::uint64_t since_height = 0;
  friend bool operator==(const StakeWeightEntry&, const StakeWeightEntry&) = default;
};

// One recorded offense.
struct OffenseRecord {
  std::uint64_t recorded_epoch = 0;
  std::uint64_t ban_until_epoch = 0;
  double penalty_factor = 0.0;
  core::Address offender;
  std::uint8_t offense = 0;  // the SlashOffense tag
  friend bool operator==(const OffenseRecord&, const OffenseRecord&) = default;
};

}  // namespace orvane::consensus
