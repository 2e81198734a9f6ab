// Leader election: seeds, candidate lists, committees, the primary and the producer's proof.
#include "consensus/election.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "consensus/engine.h"
#include "core/records/amount.h"
#include "core/codec/codec.h"
#include "core/crypto/sha256.h"
#include "core/crypto/vrf.h"

namespace orvane::consensus {

namespace {

// Both the producer and its verifiers hash these tags, so changing a single byte gives different
// seeds and a different leader.
constexpr std::string_view kEpochVrfTag = "orvane-poz-epoch-vrf";
constexpr std::string_view kLeaderVrfTag = "orvane-leader-vrf";
constexpr std::string_view kCommitteeTag = "orvane-random-committee";
constexpr std::string_view kLeaderTag = "orvane-leader";
// Registrations must be this many blocks old before they stand for election.
constexpr std::uint64_t kCandidateAge = 100;

void append(core::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void append(core::Bytes& out, core::ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_u64le(core::Bytes& out, std::uint64_t value) {
  core::Writer w(out);
  w.u64(value);
}

bool by_address(const Participant& a, const Participant& b) { return a.address < b.address; }

}  // namespace

// Integer division gives heights 0 to 11 the same input, and height 12 starts the next one.
core::Hash epoch_vrf_input(std::uint64_t height) {
  core::Bytes message;
  message.reserve(kEpochVrfTag.size() + 8);
  append(message, kEpochVrfTag);
  append_u64le(message, height / kEpochLength);
  return core::sha256(message);
}

core::Hash committee_seed(std::uint64_t height) {
  core::Bytes message;
  message.reserve(kCommitteeTag.size() + 40);
  append(message, kCommitteeTag);
  append(message, epoch_vrf_input(height).span());
  // The epoch input repeats for twelve heights, so the height itself is what makes each height
  // draw its own committee.
  append_u64le(message, height);
  return core::sha256(message);
}

core::u128 committee_score(const core::Hash& seed, const Participant& candidate) {
  core::Bytes message;
  const std::string text = candidate.address.to_string();
  message.reserve(32 + text.size());
  append(message, seed.span());
  append(message, text);
  const core::Hash d = core::sha256(message);
  core::u128 v = 0;
  // Byte 15 enters first and is shifted to the top, while byte 0 ends lowest, which makes the read
  // little-endian.
  for (int i = 15; i >= 0; --i) v = (v << 8) | d.bytes[static_cast<std::size_t>(i)];
  // The addition is done in 128 bits, so even the largest 64-bit weight cannot wrap to a factor of
  // 0.
  return core::saturating_mul(v, core::u128{candidate.weight} + 1);
}

// Walks the cumulative weights until they pass a draw below the total. With weights 3, 1, 2 and a
// draw of 3, the sums run 3, 4, and index 1 wins. A member of weight 0 never wins, because it
// leaves the sum unchanged. Committee order decides who owns which range, so all nodes must pass
// the same order.
std::optional<std::size_t> primary_pick(std::span<const Participant> committee,
                                        const core::Hash& seed) {
  std::uint64_t total = 0;
  for (const Participant& member : committee) total += member.weight;
  if (total == 0) return std::nullopt;
  core::Bytes message;
  message.reserve(kLeaderTag.size() + 32);
  append(message, kLeaderTag);
  append(message, seed.span());
  const core::Hash d = core::sha256(message);
  std::uint64_t r = 0;
  // Read big-endian, unlike the digest in committee_score; swapping either order changes who is
  // elected.
  for (std::size_t i = 0; i < 8; ++i) r = (r << 8) | d.bytes[i];
  r %= total;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < committee.size(); ++i) {
    running += committee[i].weight;
    if (running > r) return i;
  }
  return std::nullopt;  // not reached: the running sum ends at total > r
}

// Needs primary below members. Subtracting primary before adding index keeps the unsigned value
// from going below zero: with 5 members and primary 3, index 1 gives (5 - 3 + 1) % 5 = 3.
std::size_t fallback_offset(std::size_t members, std::size_t primary, std::size_t index) {
  return (members - primary + index) % members;
}

std::optional<std::uint64_t> fallback_slot_seconds(std::uint64_t factor) {
  const std::uint64_t units = std::max<std::uint64_t>(1, factor);
  // Tested before multiplying, since the wrapped product would look like a short slot.
  if (units > std::numeric_limits<std::uint64_t>::max() / 3) return std::nullopt;
  return units * 3;
}

// With offset 2 and factor 5 the slot is 15 seconds, so need is 30 and the block holds from 30 to
// 90 seconds after the tip, both ends included.
FallbackTiming fallback_timing(std::size_t offset, std::uint64_t slot_factor, std::uint64_t last,
                               std::uint64_t timestamp) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  FallbackTiming timing;
  timing.elapsed = timestamp > last ? timestamp - last : 0;
  // A slot that does not fit becomes the maximum, so offsets from 2 up overflow below and never
  // hold.
  const std::uint64_t slot = fallback_slot_seconds(slot_factor).value_or(kMax);
  const bool overflowed =
      __builtin_mul_overflow(static_cast<std::uint64_t>(offset), slot, &timing.need);
  if (overflowed) timing.need = kMax;
  // Capped so that a need close to the maximum does not wrap into a bound below itself.
  const std::uint64_t latest =
      timing.need > kMax - kFallbackWindowSeconds ? kMax : timing.need + kFallbackWindowSeconds;
  timing.holds = !overflowed && timing.elapsed >= timing.need && timing.elapsed <= latest;
  return timing;
}

core::Hash ConsensusEngine::leader_seed(std::uint64_t height) const {
  // An output of all zero bytes counts as no tip output yet.
  const bool has_tip_output =
      std::any_of(last_block_vrf_output.begin(), last_block_vrf_output.end(),
                  [](std::uint8_t b) { return b != 0; });
  if (height != 0 && has_tip_output) {
    core::Bytes message;
    message.reserve(kLeaderVrfTag.size() + 32);
    append(message, kLeaderVrfTag);
    append(message, last_block_vrf_output);
    return core::sha256(message);
  }
  return epoch_vrf_input(height);
}

// The result depends on the registry, the stake table and the tip, so nodes agree only when they
// hold the same state.
std::vector<Participant> ConsensusEngine::committee_candidates(std::uint64_t height) const {
  std::vector<Participant> candidates;
  // This guard also keeps height - kCandidateAge from wrapping. At height 250, a registration must
  // date from 150 or earlier and expire at 251 or later.
  if (height > kCandidateAge) {
    for (const auto& [address, entry] : validator_registry) {
      if (entry.expiry_height > height && entry.registered_at_height <= height - kCandidateAge) {
        candidates.push_back(Participant{address, stake_weight_of(address, height)});
      }
    }
    if (!candidates.empty()) {
      std::stable_sort(candidates.begin(), candidates.end(), by_address);
      return candidates;
    }
  }

  // From here on age no longer counts, and both expiry and stake are judged at the tip instead of
  // the requested height. Each later source is read only when the ones before it gave nobody.
  std::vector<core::Address> addresses;
  for (const auto& [address, entry] : validator_registry) {
    if (entry.expiry_height > current_height) addresses.push_back(address);
  }
  if (addresses.empty()) {
    // The configured weights of the static set are not used: its members weigh by stake.
    for (const Participant& p : static_validators) addresses.push_back(p.address);
  }
  if (addresses.empty()) {
    for (const ValidatorSlot& slot : scored_validators) addresses.push_back(slot.address);
  }
  candidates.reserve(addresses.size());
  for (const core::Address& address : addresses) {
    candidates.push_back(Participant{address, stake_weight_of(address, current_height)});
  }
  // The static set and the roster come in their own order, and positions in the committee decide
  // both the primary and the fallback turns.
  std::stable_sort(candidates.begin(), candidates.end(), by_address);
  return candidates;
}

// Up to the limit the order is by address, above it by score; primary_pick and fallback_offset
// work on whichever order results.
std::vector<Participant> ConsensusEngine::select_committee(std::uint64_t height) const {
  std::vector<Participant> candidates = committee_candidates(height);
  if (candidates.size() <= kMaxCommittee) return candidates;

  const core::Hash seed = committee_seed(height);
  std::vector<std::pair<core::u128, std::size_t>> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    scored.emplace_back(committee_score(seed, candidates[i]), i);
  }
  // Compares scores alone, so equal or saturated scores stay in address order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Participant> committee;
  committee.reserve(kMaxCommittee);
  for (std::size_t k = 0; k < kMaxCommittee; ++k) committee.push_back(candidates[scored[k].second]);
  return committee;
}

std::optional<core::VrfProof> ConsensusEngine::prove_leadership(std::uint64_t height,
                                                                bool allow_fallback,
                                                                std::uint64_t timestamp) const {
  const auto prove = [&] {
    const core::Hash input = epoch_vrf_input(height);
    core::VrfOutput out = core::vrf_prove(local_keypair.secret, input.span());
    core::VrfProof proof;
    proof.public_key.assign(out.public_key.begin(), out.public_key.end());
    proof.proof = std::move(out.proof);
    proof.output = out.output.bytes;
    return proof;
  };

  const std::vector<Participant> committee = select_committee(height);
  // With no candidates from any source there is no one to rank against, so the local node may
  // propose.
  if (committee.empty()) return prove();

  const std::optional<std::size_t> primary = primary_pick(committee, leader_seed(height));
  if (!primary) return std::nullopt;
  // If the static set lists the address twice, its first position counts.
  const auto own = std::find_if(committee.begin(), committee.end(),
                                [&](const Participant& p) { return p.address == local_address; });
  if (own == committee.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(own - committee.begin());
  const std::size_t offset = fallback_offset(committee.size(), *primary, index);
  // The primary proposes regardless of allow_fallback and the timestamp.
  if (offset == 0) return prove();

  if (!allow_fallback) return std::nullopt;
  // Without a tip timestamp there is no elapsed time to measure, so a fallback member need not
  // wait.
  if (last_block_timestamp == 0) return prove();
  // Judged on the block's own timestamp, as its verifiers judge it: a clock read here instead
  // would let a node step in at a time no header of its shows.
  const FallbackTiming timing =
      fallback_timing(offset, config.fallback_slot_factor, last_block_timestamp, timestamp);
  if (!timing.holds) return std::nullopt;
  return prove();
}

}  // namespace orvane::consensus
