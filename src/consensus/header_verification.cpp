// Header verification: the VRF proof, the proposer's signature and the leader rule.
#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "consensus/detail/header_checks.h"
#include "consensus/detail/log.h"
#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"

namespace orvane::consensus {

namespace {

// While the committee is empty anyone may propose up to this height, so a new chain can start.
constexpr std::uint64_t kBootstrapHeight = 200;

// Formats and logs one rejection for strict checks, so that relaxed ones reject in silence. The
// level is tested before fmt::format runs, so a disabled warn level costs no formatting.
template <class... Args>
void warn(bool strict, fmt::format_string<Args...> format, Args&&... args) {
  if (!strict) return;
  auto log = detail::engine_log();
  if (!log->should_log(spdlog::level::warn)) return;
  log->warn(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

// The strict form: above height 0 the header's signature is checked along with its VRF proof, and
// a rejection is logged with its reason.
bool ConsensusEngine::verify_header_leader(const core::BlockHeader& header,
                                           const core::Address& proposer,
                                           const core::VrfProof& vrf_proof, std::uint64_t height,
                                           std::uint64_t timestamp) const {
  return check_header(header, proposer, vrf_proof, height, timestamp, true);
}

// The relaxed form skips the signature and the match of proposer_pubkey to proposer, and logs
// nothing. A header that does carry a proof must still meet the VRF, committee and fallback timing
// rules.
bool ConsensusEngine::verify_header_leader_relaxed(const core::BlockHeader& header,
                                                   const core::Address& proposer,
                                                   const core::VrfProof& vrf_proof,
                                                   std::uint64_t height,
                                                   std::uint64_t timestamp) const {
  return check_header(header, proposer, vrf_proof, height, timestamp, false);
}

// Goes from the header's own proofs to the proposer's right to lead: proof present, proofs valid,
// committee not empty, primary picked, proposer a member, fallback wait over. The order matters,
// since the primary's and the proposer's positions mean something only once the committee has
// members and the proposer is found among them.
bool ConsensusEngine::check_header(const core::BlockHeader& header, const core::Address& proposer,
                                   const core::VrfProof& vrf_proof, std::uint64_t height,
                                   std::uint64_t timestamp, bool strict) const {
  // The relaxed replay check lets an empty proof through at any height; the strict one only at
  // height 0.
  if (vrf_proof.public_key.empty() && vrf_proof.proof.empty()) {
    // Reached only when key and proof are both empty. An empty key beside a non-empty proof goes
    // on and is rejected below as VrfKeyLength.
    if (!strict || height == 0) return true;
    warn(strict, "[VERIFY] reject: empty VRF proof at/after activation h={} proposer={}", height,
         proposer);
    return false;
  }

  // Every later step reads this one list, so the primary's index and the proposer's index count
  // positions in the same order.
  const std::vector<Participant> committee = select_committee(height);

  // Kept as every peer has it: a height-0 header carries no signature.
  switch (
      detail::checked_header_fault(header, proposer, vrf_proof, height, strict && height != 0)) {
    // The one case that goes on to the leader rule; each other case returns false.
    case detail::HeaderFault::None: break;
    case detail::HeaderFault::VrfKeyLength:
      warn(strict, "[VERIFY] reject: VRF public_key not 32 bytes h={} proposer={} len={}", height,
           proposer, vrf_proof.public_key.size());
      return false;
    case detail::HeaderFault::VrfProof:
      warn(strict, "[VERIFY] reject: VRF crypto verify failed h={} proposer={}", height, proposer);
      return false;
    case detail::HeaderFault::VrfKeyMismatch:
      warn(strict, "[VERIFY] reject: VRF public_key mismatch h={} proposer={}", height, proposer);
      return false;
    // This fault and the two after it arise only in strict checks above height 0: with
    // check_signature false, header_fault returns before it looks at the signature.
    case detail::HeaderFault::SignatureLength:
      warn(strict, "[VERIFY] reject: S-2 signature len {} != 64 h={} proposer={}",
           header.signature.size(), height, proposer);
      return false;
    case detail::HeaderFault::ProposerKey:
      warn(strict, "[VERIFY] reject: S-2 proposer_pubkey does not derive proposer h={} proposer={}",
           height, proposer);
      return false;
    case detail::HeaderFault::Signature:
      warn(strict, "[VERIFY] reject: S-2 Ed25519 signature invalid h={} proposer={}", height,
           proposer);
      return false;
  }

  // Kept as every peer has it: with an empty committee anyone may propose during bootstrap.
  if (committee.empty()) {
    // The bound is inclusive: height 200 passes and 201 is rejected. Passing here skips the
    // primary, membership and timing steps, which need at least one member.
    if (height <= kBootstrapHeight) return true;
    warn(strict, "[VERIFY] reject: empty-registry relief outside bootstrap window h={} ts={}",
         height, timestamp);
    return false;
  }
  // The primary is an index into committee, picked with the seed for this height. Without one
  // there is no position to measure the proposer's turn from, so the header is rejected.
  const std::optional<std::size_t> primary = primary_pick(committee, leader_seed(height));
  if (!primary) {
    if (strict) log_verify_rejection("primary-none", height, proposer, timestamp, committee);
    return false;
  }
  const auto member = std::find_if(committee.begin(), committee.end(),
                                   [&](const Participant& p) { return p.address == proposer; });
  if (member == committee.end()) {
    // Kept as every peer has it: a lone local validator accepts any proposer.
    if (committee.size() == 1 && committee.front().address == local_address) return true;
    if (strict) {
      log_verify_rejection("proposer-not-in-participants", height, proposer, timestamp, committee);
    }
    return false;
  }
  // The distance from begin() is the proposer's own committee index, which can be set against
  // *primary.
  const auto index = static_cast<std::size_t>(member - committee.begin());
  const std::size_t offset = fallback_offset(committee.size(), *primary, index);
  // A proposer at offset 0 has no wait to prove, whatever its timestamp. While
  // last_block_timestamp is 0 there is no earlier block time to measure a wait from, so any member
  // passes.
  if (offset == 0 || last_block_timestamp == 0) return true;

  // Judges the wait from the last block's time to the header's timestamp, not to the local clock.
  // By the rule noted in ConsensusConfig, the default factor of 5 makes a fallback slot 3 x 5 = 15
  // seconds.
  const FallbackTiming timing =
      fallback_timing(offset, config.fallback_slot_factor, last_block_timestamp, timestamp);
  if (!timing.holds) {
    // The reason string is built inside this test, so relaxed checks do not pay for formatting it.
    if (strict) {
      log_verify_rejection(
          fmt::format("fallback-timing idx={} offset={} primary={} elapsed={} need={}", index,
                      offset, *primary, timing.elapsed, timing.need),
          height, proposer, timestamp, committee);
    }
    return false;
  }
  return true;
}

// Logs a leader-rule rejection with the state behind it, so that nodes that disagree can compare
// their committee, registry and stakes. The level is tested first because the loops below walk all
// three in full.
void ConsensusEngine::log_verify_rejection(std::string_view reason, std::uint64_t height,
                                           const core::Address& proposer, std::uint64_t timestamp,
                                           const std::vector<Participant>& committee) const {
  auto log = detail::engine_log();
  if (!log->should_log(spdlog::level::warn)) return;
  std::string members;
  for (const Participant& p : committee) {
    if (!members.empty()) members += ',';
    members += fmt::format("{}@{}", p.address, p.weight);
  }
  std::string registry;
  for (const auto& [address, entry] : validator_registry) {
    if (!registry.empty()) registry += ',';
    registry +=
        fmt::format("{}:exp{}:reg{}", address, entry.expiry_height, entry.registered_at_height);
  }
  std::string stake;
  for (const auto& [address, entry] : stake_weights) {
    if (!stake.empty()) stake += ',';
    stake += fmt::format("{}:{}@{}", address, entry.staked_orvane, entry.since_height);
  }
  // The epoch here comes from the rejected height by integer division, while cur_h and cur_ts are
  // the engine's own position, which may differ from the header's.
  log->warn(fmt::format(
      "[VERIFY] reason={} h={} proposer={} epoch={} cur_h={} cur_ts={} blk_ts={} participants=[{}] "
      "registry=[{}] stake=[{}]",
      reason, height, proposer, height / kEpochLength, current_height, last_block_timestamp,
      timestamp, members, registry, stake));
}

}  // namespace orvane::consensus
