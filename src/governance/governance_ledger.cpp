/*
 * Holds the ledger's storage format, its queries and the proposal id. The field lists at the top
 * fix the byte order of each record. The ledger adds an optional tail for counted sets that cannot
 * be rebuilt from voters and delegations, so encode, encoded_size and decode all rest on the same
 * implied-set calculation and must change together.
 */
#include "governance/governance_ledger.h"

#include <algorithm>
#include <string_view>

#include "core/codec/record_codec.h"
#include "core/crypto/sha256.h"

namespace orvane::core {

// The status is one byte on disk. Any byte is kept as it was read: an unknown value matches no
// status, so such a proposal takes no vote, never settles and cannot be withdrawn.
template <>
struct CustomField<governance::ProposalStatus> {
  static void write(Writer& w, governance::ProposalStatus v) { w.u8(static_cast<std::uint8_t>(v)); }
  static std::uint64_t size(governance::ProposalStatus) { return encoded_size::kU8; }
  static DecodeResult<governance::ProposalStatus> read(Reader& r) {
    auto byte = r.u8();
    if (!byte) return std::unexpected(byte.error());
    return static_cast<governance::ProposalStatus>(*byte);
  }
};

template <>
struct RecordInfo<governance::OnChainProposal> {
  // One list, taken as const or mutable, serves writing, sizing and reading, so its order is the
  // stored order. Moving, adding or dropping a field changes the bytes and makes stored ledgers
  // unreadable or misread.
  static auto fields(auto& p) {
    return std::tie(p.id, p.kind, p.title, p.description, p.proposer, p.created_height,
                    p.voting_end_height, p.yes_votes, p.no_votes, p.abstain_votes, p.voters,
                    p.status, p.settled_height, p.execution_data);
  }
};

template <>
struct RecordInfo<governance::ChainProposalData> {
  static auto fields(auto& d) {
    return std::tie(d.kind, d.title, d.description, d.voting_duration_blocks, d.execution_data);
  }
};

template <>
struct RecordInfo<governance::TreasuryExecutionData> {
  static auto fields(auto& d) { return std::tie(d.target, d.amount_raw); }
};

template <>
struct RecordInfo<governance::GovernanceLedger> {
  static auto fields(auto& l) { return std::tie(l.proposals, l.delegations); }
};

}  // namespace orvane::core

namespace orvane::governance {

// GovernanceLedger is not in this group because its codec members, written out below, also handle
// the counted sets.
ORVANE_RECORD_CODEC_MEMBERS(OnChainProposal)
ORVANE_RECORD_CODEC_MEMBERS(ChainProposalData)
ORVANE_RECORD_CODEC_MEMBERS(TreasuryExecutionData)

namespace {

using CountedSets = std::map<core::Hash, std::set<core::Address>>;

// The delegators of each delegate, so that a proposal's implied set takes one look per voter.
class DelegatorsOf {
 public:
  explicit DelegatorsOf(const std::map<core::Address, core::Address>& delegations) {
    for (const auto& [delegator, delegate] : delegations) {
      // A self-delegation adds nothing, as the voter is already in its own counted set.
      if (delegator != delegate) by_delegate_[delegate].push_back(delegator);
    }
  }

  // Goes one level deep: if B delegates to A and C to B, a vote by A implies A and B, not C.
  std::set<core::Address> implied(const OnChainProposal& proposal) const {
    std::set<core::Address> counted(proposal.voters.begin(), proposal.voters.end());
    for (const core::Address& voter : proposal.voters) {
      auto it = by_delegate_.find(voter);
      if (it != by_delegate_.end()) counted.insert(it->second.begin(), it->second.end());
    }
    return counted;
  }

 private:
  std::map<core::Address, std::vector<core::Address>> by_delegate_;
};

// The proposals whose counted set their record does not imply; these alone are stored.
std::vector<const OnChainProposal*> unimplied_counted(const GovernanceLedger& ledger) {
  const DelegatorsOf delegators(ledger.delegations);
  std::vector<const OnChainProposal*> out;
  for (const auto& [id, proposal] : ledger.proposals) {
    // Compared with the delegations as they are now. If A voted while B delegated to A, the
    // counted set is A and B; once B delegates elsewhere the record implies only A, so the set has
    // to be stored or B's weight could be counted again.
    if (proposal.counted != delegators.implied(proposal)) out.push_back(&proposal);
  }
  return out;
}

}  // namespace

void GovernanceLedger::encode(core::Writer& w) const {
  core::encode_record(w, *this);
  const std::vector<const OnChainProposal*> listed = unimplied_counted(*this);
  // With nothing to list, not even a zero count is written; decode takes the end of the input as
  // the sign that all sets are implied.
  if (listed.empty()) return;
  // The tail has the layout of a map from id to set, which is how decode reads it back; the ids
  // come out ascending because the proposals map is ordered.
  w.count(listed.size());
  for (const OnChainProposal* p : listed) {
    core::FieldCodec::write(w, p->id);
    core::FieldCodec::write(w, p->counted);
  }
}

std::uint64_t GovernanceLedger::encoded_size() const {
  std::uint64_t size = core::record_size(*this);
  const std::vector<const OnChainProposal*> listed = unimplied_counted(*this);
  if (listed.empty()) return size;
  // Mirrors encode: the u64 count is added only when the tail exists.
  size += core::encoded_size::kU64;
  for (const OnChainProposal* p : listed) {
    size += core::FieldCodec::size(p->id) + core::FieldCodec::size(p->counted);
  }
  return size;
}

core::DecodeResult<GovernanceLedger> GovernanceLedger::decode(core::Reader& r) {
  auto ledger = core::decode_record<GovernanceLedger>(r);
  if (!ledger) return ledger;
  CountedSets stored;
  // Whatever follows the two maps is read as the counted sets, so a ledger has to be the last
  // thing in its reader.
  if (r.remaining() != 0) {
    auto sets = core::FieldCodec::read_value<CountedSets>(r);
    if (!sets) return std::unexpected(std::move(sets.error()));
    stored = std::move(*sets);
  }
  // Needs the decoded delegations, so it can only be built after the record has been read.
  const DelegatorsOf delegators(ledger->delegations);
  for (auto& [id, proposal] : ledger->proposals) {
    // Looked up by map key while encode writes the proposal's id, so the two must be equal for a
    // stored set to find its proposal.
    auto it = stored.find(id);
    proposal.counted = it != stored.end() ? std::move(it->second) : delegators.implied(proposal);
  }
  return ledger;
}

bool is_team_only_kind(std::uint8_t kind) {
  return kind == kKindTreasury || kind == kKindEcosystemGrant || kind == kKindTeamAddress;
}

bool may_withdraw_treasury(std::uint8_t kind) {
  return kind == kKindTreasury || kind == kKindEcosystemGrant;
}

core::Bytes encode_parameter_change(std::uint64_t value) {
  core::Bytes out;
  // A 4-byte variant index plus an 8-byte value.
  out.reserve(12);
  core::Writer w(out);
  w.enum_tag(0);
  w.u64(value);
  return out;
}

std::optional<std::uint64_t> decode_parameter_change(core::ByteSpan bytes) {
  core::Reader r(bytes);
  auto variant = r.u32();
  if (!variant || *variant != 0) return std::nullopt;
  auto value = r.u64();
  if (!value) return std::nullopt;
  return *value;
}

std::vector<OnChainProposal> GovernanceLedger::sorted_proposals() const {
  std::vector<OnChainProposal> out;
  out.reserve(proposals.size());
  for (const auto& [id, proposal] : proposals) out.push_back(proposal);
  std::sort(out.begin(), out.end(), [](const OnChainProposal& a, const OnChainProposal& b) {
    // Both comparisons are reversed to put the newest first; the id settles equal heights, so the
    // order does not depend on the sort.
    if (a.created_height != b.created_height) return a.created_height > b.created_height;
    return a.id > b.id;
  });
  return out;
}

std::optional<std::uint64_t> GovernanceLedger::latest_passed_parameter() const {
  const OnChainProposal* best = nullptr;
  std::uint64_t best_value = 0;
  for (const auto& [id, proposal] : proposals) {
    if (proposal.kind != kKindParameter) continue;
    if (proposal.status != ProposalStatus::Passed && proposal.status != ProposalStatus::Executed) {
      continue;
    }
    auto value = decode_parameter_change(proposal.execution_data);
    // An undecodable change is passed over before the comparison, so it cannot displace an earlier
    // settled proposal that does decode.
    if (!value) continue;
    // Settlement height decides, not creation: a proposal created first but settled at 700 beats
    // one settled at 500.
    const bool later = best == nullptr || proposal.settled_height > best->settled_height ||
                       (proposal.settled_height == best->settled_height && proposal.id > best->id);
    if (later) {
      best = &proposal;
      best_value = *value;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best_value;
}

std::set<core::Address> implied_counted(const OnChainProposal& proposal,
                                        const std::map<core::Address, core::Address>& delegations) {
  // Indexes all delegations on each call; for many proposals, build one DelegatorsOf and reuse it,
  // as the codec does.
  return DelegatorsOf(delegations).implied(proposal);
}

// The id depends on proposer and payload alone, so the same pair gives the same id at any height.
// Changing the prefix, the address text or the order would change every id.
core::Hash proposal_id(const core::Address& proposer, core::ByteSpan payload) {
  constexpr std::string_view kDomain = "orvane-gov-proposal";
  const std::string proposer_text = proposer.to_string();
  core::Bytes preimage;
  preimage.reserve(kDomain.size() + proposer_text.size() + payload.size());
  preimage.insert(preimage.end(), kDomain.begin(), kDomain.end());
  preimage.insert(preimage.end(), proposer_text.begin(), proposer_text.end());
  preimage.insert(preimage.end(), payload.begin(), payload.end());
  return core::sha256(preimage);
}

}  // namespace orvane::governance
