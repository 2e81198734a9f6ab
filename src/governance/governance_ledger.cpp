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
  static void write(Writer& w, governance::ProposalStatus v) {
    w.u8(static_cast<std::uint8_t>(v));
  }
  static std::uint64_t size(governance::ProposalStatus) { return encoded_size::kU8; }
  static DecodeResult<governance::ProposalStatus> read(Reader& r) {
    auto byte = r.u8();
    if (!byte) return std::unexpected(byte.error());
    return static_cast<governance::ProposalStatus>(*byte);
  }
};

template <>
struct RecordInfo<governance::OnChainProposal> {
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

ORVANE_RECORD_CODEC_MEMBERS(OnChainProposal)
ORVANE_RECORD_CODEC_MEMBERS(ChainProposalData)
ORVANE_RECORD_CODEC_MEMBERS(TreasuryExecutionData)
ORVANE_RECORD_CODEC_MEMBERS(GovernanceLedger)

bool is_team_only_kind(std::uint8_t kind) {
  return kind == kKindTreasury || kind == kKindEcosystemGrant || kind == kKindTeamAddress;
}

bool may_withdraw_treasury(std::uint8_t kind) {
  return kind == kKindTreasury || kind == kKindEcosystemGrant;
}

core::Bytes encode_parameter_change(std::uint64_t value) {
  core::Bytes out;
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
    if (!value) continue;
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
