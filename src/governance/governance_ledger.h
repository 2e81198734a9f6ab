// The governance ledger: every on-chain proposal with its votes, and the delegation of voting
// power between addresses. It changes only through the transactions of applied blocks
// (governance_transactions.h) and their settlement (proposal_settlement.h).
//
// Both maps are ordered, so the stored bytes of a ledger are a function of its contents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"

namespace orvane::governance {

// Stored as one byte.
enum class ProposalStatus : std::uint8_t {
  Open = 0,  // votes accepted inside the window
  Passed = 1,
  Rejected = 2,  // failed the vote, or voided for low turnout
  Executed = 3,  // a treasury withdrawal of it has been applied
};

// Kinds that only the built-in team address may submit: treasury, ecosystem grant, team address.
inline constexpr std::uint8_t kKindTreasury = 0;
inline constexpr std::uint8_t kKindParameter = 1;
inline constexpr std::uint8_t kKindEcosystemGrant = 3;
inline constexpr std::uint8_t kKindTeamAddress = 4;
bool is_team_only_kind(std::uint8_t kind);
// Kinds 0 and 3 may pay out of the treasury.
bool may_withdraw_treasury(std::uint8_t kind);

// Votes open this many blocks after the proposal's block.
inline constexpr std::uint64_t kVotingDelayBlocks = 50;

struct OnChainProposal {
  core::Hash id;  // equal to its key in the ledger
  std::uint8_t kind = 0;
  std::string title;  // as submitted, untrimmed
  std::string description;
  core::Address proposer;
  std::uint64_t created_height = 0;
  std::uint64_t voting_end_height = 0;  // created + 50 + duration, wrapping
  core::u128 yes_votes = 0;             // choice 1
  core::u128 no_votes = 0;              // choice 0
  core::u128 abstain_votes = 0;         // any other choice
  std::vector<core::Address> voters;    // in recording order, no address twice
  ProposalStatus status = ProposalStatus::Open;
  std::uint64_t settled_height = 0;  // 0 until settled
  core::Bytes execution_data;        // meaning depends on `kind`
  // Every voter, and every address whose vote-escrow weight a vote has carried in through
  // delegation: none of them adds weight to this proposal again. Not among the 14 fields
  // above, which are the proposal's own encoding; the ledger stores it beside them.
  std::set<core::Address> counted;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<OnChainProposal> decode(core::Reader& r);

  friend bool operator==(const OnChainProposal&, const OnChainProposal&) = default;
};

// The payload of a GovernanceProposal transaction.
struct ChainProposalData {
  std::uint8_t kind = 0;
  std::string title;
  std::string description;
  std::uint64_t voting_duration_blocks = 0;
  core::Bytes execution_data;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<ChainProposalData> decode(core::Reader& r);
  core::Bytes to_bytes() const { return core::to_bytes(*this); }
  // One record from the start of the bytes, with the decoder's own failure text.
  [[nodiscard]] static core::DecodeResult<ChainProposalData> from_bytes(core::ByteSpan bytes) {
    return core::from_bytes_plain<ChainProposalData>(bytes);
  }

  friend bool operator==(const ChainProposalData&, const ChainProposalData&) = default;
};

// The execution data of a treasury proposal: whom to pay, and how many whole coins.
struct TreasuryExecutionData {
  std::string target;  // text form of the payee address
  std::uint64_t amount_raw = 0;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<TreasuryExecutionData> decode(core::Reader& r);
  core::Bytes to_bytes() const { return core::to_bytes(*this); }
  [[nodiscard]] static core::DecodeResult<TreasuryExecutionData> from_bytes(core::ByteSpan bytes) {
    return core::from_bytes_plain<TreasuryExecutionData>(bytes);
  }

  friend bool operator==(const TreasuryExecutionData&, const TreasuryExecutionData&) = default;
};

// The execution data of a parameter proposal: variant index 0 (u32), then the value (u64).
core::Bytes encode_parameter_change(std::uint64_t value);
// None for fewer than 12 bytes or a variant index other than 0; bytes after the twelfth are
// ignored.
std::optional<std::uint64_t> decode_parameter_change(core::ByteSpan bytes);

// The ledger's encoding is its two maps, then, only when some proposal's `counted` set is not
// the one its record implies (implied_counted), those sets: a u64 count and per proposal its id
// and the set. A ledger stored without them, as every ledger was before they existed, decodes
// with each proposal's implied set; one whose sets are all implied is stored exactly as then.
struct GovernanceLedger {
  std::map<core::Hash, OnChainProposal> proposals;     // never removed
  std::map<core::Address, core::Address> delegations;  // delegator -> delegate

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<GovernanceLedger> decode(core::Reader& r);
  core::Bytes to_bytes() const { return core::to_bytes(*this); }
  // One ledger from the start of the bytes, with the decoder's own text.
  [[nodiscard]] static core::DecodeResult<GovernanceLedger> from_bytes(core::ByteSpan bytes) {
    return core::from_bytes_plain<GovernanceLedger>(bytes);
  }

  // Copies of every proposal, newest first: created height descending, then id descending.
  std::vector<OnChainProposal> sorted_proposals() const;
  // The value of the kind-1 proposal, Passed or Executed, with a decodable parameter change,
  // settled last (the greater id on equal heights); none when there is no such proposal.
  std::optional<std::uint64_t> latest_passed_parameter() const;

  friend bool operator==(const GovernanceLedger&, const GovernanceLedger&) = default;
};

// What a proposal's stored fields tell of the addresses it has counted: its voters and whoever
// delegates to one of them now.
std::set<core::Address> implied_counted(const OnChainProposal& proposal,
                                        const std::map<core::Address, core::Address>& delegations);

// SHA-256 of "orvane-gov-proposal", the proposer's address text and the payload bytes.
core::Hash proposal_id(const core::Address& proposer, core::ByteSpan payload);

}  // namespace orvane::governance
