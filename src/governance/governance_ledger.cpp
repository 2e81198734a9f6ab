#include "governance/governance_ledger.h"

#include <algorithm>
#include <string_view>

#include "core/crypto/sha256.h"
#include "governance/detail/record_fields.h"

namespace orvane::governance {

namespace detail {

// The status is one byte on disk. Any byte is kept as it was read: an unknown value matches no
// status, so such a proposal takes no vote, never settles and cannot be withdrawn.
template <>
struct FieldCodec<ProposalStatus> {
  static void encode(core::Writer& w, ProposalStatus v) { w.u8(static_cast<std::uint8_t>(v)); }
  static std::uint64_t size(ProposalStatus) { return core::encoded_size::kU8; }
  static core::DecodeResult<ProposalStatus> decode(core::Reader& r) {
    auto byte = r.u8();
    if (!byte) return std::unexpected(byte.error());
    return static_cast<ProposalStatus>(*byte);
  }
};

}  // namespace detail

namespace {

template <class Record>
core::DecodeResult<Record> decode_record(core::Reader& r) {
  Record record;
  if (auto status = detail::read_fields(r, record.fields()); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return record;
}

}  // namespace

bool is_team_only_kind(std::uint8_t kind) {
  return kind == kKindTreasury || kind == kKindEcosystemGrant || kind == kKindTeamAddress;
}

bool may_withdraw_treasury(std::uint8_t kind) {
  return kind == kKindTreasury || kind == kKindEcosystemGrant;
}

void OnChainProposal::encode(core::Writer& w) const { detail::write_fields(w, fields()); }
std::uint64_t OnChainProposal::encoded_size() const { return detail::fields_size(fields()); }
core::DecodeResult<OnChainProposal> OnChainProposal::decode(core::Reader& r) {
  return decode_record<OnChainProposal>(r);
}

void ChainProposalData::encode(core::Writer& w) const { detail::write_fields(w, fields()); }
std::uint64_t ChainProposalData::encoded_size() const { return detail::fields_size(fields()); }
core::DecodeResult<ChainProposalData> ChainProposalData::decode(core::Reader& r) {
  return decode_record<ChainProposalData>(r);
}

void TreasuryExecutionData::encode(core::Writer& w) const { detail::write_fields(w, fields()); }
std::uint64_t TreasuryExecutionData::encoded_size() const {
  return detail::fields_size(fields());
}
core::DecodeResult<TreasuryExecutionData> TreasuryExecutionData::decode(core::Reader& r) {
  return decode_record<TreasuryExecutionData>(r);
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

void GovernanceLedger::encode(core::Writer& w) const {
  detail::write_fields(w, std::tie(proposals, delegations));
}

std::uint64_t GovernanceLedger::encoded_size() const {
  return detail::fields_size(std::tie(proposals, delegations));
}

core::DecodeResult<GovernanceLedger> GovernanceLedger::decode(core::Reader& r) {
  GovernanceLedger ledger;
  if (auto status = detail::read_fields(r, std::tie(ledger.proposals, ledger.delegations));
      !status) {
    return std::unexpected(std::move(status.error()));
  }
  return ledger;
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
