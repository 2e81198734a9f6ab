/*
 * Walks a block's transactions in order and turns its votes, proposals and delegations into
 * changes of the governance ledger. One short-lived object carries the block height, the two
 * amount lookups and the list of changed ids through the whole walk, and its handlers write
 * straight into the ledger. Order therefore matters: a delegation or proposal earlier in the block
 * is already in the ledger when a later vote reads it. A handler that refuses its transaction
 * returns before it has changed anything, so the walk simply goes on with the next one.
 */
#include "governance/governance_transactions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "core/codec/utf8.h"
#include "core/records/amount.h"
#include "core/records/collections.h"
#include "core/records/transaction.h"
#include "core/rules/lock_data.h"
#include "governance/detail/coins.h"
#include "governance/detail/log.h"

namespace orvane::governance {

namespace {

using core::u128;
using detail::as_coins;

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text is empty once white space is removed from both ends. Titles arrive as
// checked UTF-8, so every code point decodes; an undecodable byte counts as content.
bool is_blank(std::string_view text) {
  // The decoder moves `pos` forward through the text, so the loop has no step of its own. Empty
  // text never enters the loop and counts as blank.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = core::next_code_point(text, pos);
    if (!c || !is_unicode_space(*c)) return false;
  }
  return true;
}

bool contains(const std::vector<core::Address>& voters, const core::Address& address) {
  return std::find(voters.begin(), voters.end(), address) != voters.end();
}

// The linear search keeps each id once, at the place of its first change; a set ordered by hash
// would lose that order.
void note_change(std::vector<core::Hash>& changed, const core::Hash& id) {
  if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
}

std::string hex_of(const core::Hash& id) { return core::to_hex(id.bytes); }

// Lives for one block. The ledger and both lookups are held by reference, so the arguments of the
// constructor must outlive the object.
class BlockGovernance {
 public:
  BlockGovernance(GovernanceLedger& ledger, std::uint64_t height,
                  const AmountLookup& available_balance, const AmountLookup& ve_weight)
      : ledger_(ledger),
        height_(height),
        available_balance_(available_balance),
        ve_weight_(ve_weight),
        log_(governance_ledger_log()) {}

  void vote(const core::Transaction& tx, core::ByteSpan payload);
  void propose(const core::Transaction& tx, core::ByteSpan payload);
  void delegate(const core::Transaction& tx, const core::Address& delegate);

  // Ids touched so far, filled by all three handlers and moved out once the block is done.
  std::vector<core::Hash> changed;

 private:
  u128 locked_vote_stake(const core::Transaction& tx, const core::Address& sender,
                         std::uint64_t voting_end_height) const;

  GovernanceLedger& ledger_;
  std::uint64_t height_;
  const AmountLookup& available_balance_;
  const AmountLookup& ve_weight_;
  std::shared_ptr<spdlog::logger> log_;
};

u128 BlockGovernance::locked_vote_stake(const core::Transaction& tx, const core::Address& sender,
                                        std::uint64_t voting_end_height) const {
  const std::uint64_t required = voting_end_height + kVoteLockMarginBlocks;  // wraps
  u128 stake = 0;
  for (const core::TxOutput& output : tx.outputs) {
    // Only outputs that pay back to the voter count, so coins locked in favour of another address
    // give the sender no power.
    if (output.recipient != sender) continue;
    auto unlock = core::parse_gov_lock(output.lock_data);
    if (!unlock) continue;
    // For a vote that ends at height 1000 the lock must reach 1000 + 720 = 1720: an unlock height
    // of 1720 counts, 1719 does not. A short lock loses only its own output; the others are still
    // summed.
    if (*unlock < required) {
      log_->warn(
          "Governance vote lock ignored at h{}: unlock height {} < required {} "
          "(flash-voting attempt)",
          height_, *unlock, required);
      continue;
    }
    stake = core::saturating_add(stake, output.amount.value);
  }
  return stake;
}

void BlockGovernance::vote(const core::Transaction& tx, core::ByteSpan payload) {
  auto choice = core::decode_vote_choice(payload);
  if (!choice || !tx.sender) return;
  const core::Address& sender = *tx.sender;

  auto found = ledger_.proposals.find(choice->proposal_id);
  if (found == ledger_.proposals.end()) {
    log_->warn("Governance vote dropped at h{}: proposal 0x{} not found in ledger", height_,
               hex_of(choice->proposal_id));
    return;
  }
  OnChainProposal& proposal = found->second;
  const std::uint64_t opens = proposal.created_height + kVotingDelayBlocks;  // wraps
  // Both ends of the window are inclusive: a vote is taken at the opening height and still at
  // `voting_end_height`.
  if (proposal.status != ProposalStatus::Open || height_ < opens ||
      height_ > proposal.voting_end_height) {
    log_->warn(
        "Governance vote dropped at h{}: proposal 0x{} voting window closed (created {}, "
        "end {})",
        height_, hex_of(proposal.id), proposal.created_height, proposal.voting_end_height);
    return;
  }
  // The first recorded vote is final: a second one from the same address is dropped, even if it
  // makes another choice or locks more coins.
  if (contains(proposal.voters, sender)) {
    log_->warn("Governance vote dropped at h{}: {} already voted on 0x{}", height_,
               sender.to_string(), hex_of(proposal.id));
    return;
  }

  // Each address's weight counts once per proposal, however often it changes delegates or
  // votes itself after a delegate carried it in: whatever weight a vote takes in, its address
  // joins the proposal's `counted` set, and no address of that set adds weight again.
  u128 power = locked_vote_stake(tx, sender, proposal.voting_end_height);
  // Set when the sender's own escrow weight is withheld because of a delegate's vote or an earlier
  // count. It lets a vote with no power be recorded further down instead of dropped.
  bool represented = false;
  if (ve_weight_) {
    auto own = ledger_.delegations.find(sender);
    // Looks at the delegation as it stands now, not as it stood when the delegate voted.
    const bool delegate_voted = own != ledger_.delegations.end() && own->second != sender &&
                                contains(proposal.voters, own->second);
    if (delegate_voted || proposal.counted.contains(sender)) {
      represented = true;
    } else {
      power = core::saturating_add(power, ve_weight_(sender));
    }
    // Delegation reaches one step only. If A delegates to B and B to C, a vote by C takes in B's
    // weight but not A's, because A's entry names B.
    for (const auto& [delegator, delegate] : ledger_.delegations) {
      if (delegate != sender || delegator == sender) continue;
      if (proposal.counted.contains(delegator)) continue;
      // A delegator without weight now is not counted: it may stake and vote itself later.
      const u128 weight = ve_weight_(delegator);
      if (weight == 0) continue;
      power = core::saturating_add(power, weight);
      // Marking the delegator before the power check below is harmless: a weight above zero makes
      // `power` nonzero, so that check cannot drop the vote any more.
      proposal.counted.insert(delegator);
    }
  }

  if (power == 0 && !represented) {
    log_->warn("Governance vote dropped at h{}: {} voted on 0x{} with no voting power", height_,
               sender.to_string(), hex_of(proposal.id));
    return;
  }
  proposal.voters.push_back(sender);
  // The sender joins the set even if its weight was zero or withheld, so a delegate voting later
  // cannot add that weight.
  proposal.counted.insert(sender);
  if (power == 0) {
    log_->info(
        "Governance vote at h{}: {} already represented by delegate; recorded with 0 "
        "power",
        height_, sender.to_string());
  } else {
    // Choice 1 is yes and 0 is no; whatever other value the decoder lets through goes to abstain.
    // The reference makes the saturating addition write into the chosen tally.
    u128& tally = choice->choice == 1   ? proposal.yes_votes
                  : choice->choice == 0 ? proposal.no_votes
                                        : proposal.abstain_votes;
    tally = core::saturating_add(tally, power);
  }
  // Reported for a vote with 0 power too, since the voter list has changed.
  note_change(changed, proposal.id);
}

void BlockGovernance::propose(const core::Transaction& tx, core::ByteSpan payload) {
  auto data = ChainProposalData::from_bytes(payload);
  if (!data || !tx.sender) return;
  const core::Address& proposer = *tx.sender;

  if (is_team_only_kind(data->kind) && proposer.to_string() != core::team_address().to_string()) {
    log_->warn("Proposal at h{} (kind {}) dropped: only the team address may submit it", height_,
               data->kind);
    return;
  }
  // Dropped without a warning, unlike the team and balance checks around it.
  if (is_blank(data->title) || data->voting_duration_blocks == 0) return;
  if (height_ >= kProposalBalanceFromHeight) {
    const u128 balance = available_balance_ ? available_balance_(proposer) : 0;
    // The balance must exceed the minimum: exactly 10^25 base units is refused, one unit more is
    // enough. Without a lookup the balance is 0, so from this height on no proposal gets through.
    if (balance <= kProposalMinimumBalance) {
      log_->warn(
          "Proposal dropped at h{}: proposer {} available balance {:.2f} ORVANE below the "
          "{:.2f} ORVANE minimum",
          height_, proposer.to_string(), as_coins(balance), as_coins(kProposalMinimumBalance));
      return;
    }
  }

  // The id covers the payload as this node encodes it, so a submission with trailing bytes
  // names the same proposal as the clean one.
  const core::Hash id = proposal_id(proposer, data->to_bytes());
  // The same proposer sending the same content again changes nothing, and the votes already
  // gathered on the stored proposal stay as they are.
  if (ledger_.proposals.contains(id)) return;

  OnChainProposal proposal;
  proposal.id = id;
  proposal.kind = data->kind;
  // The moves empty `data`, so the id has to be computed from its encoding before this point.
  proposal.title = std::move(data->title);
  proposal.description = std::move(data->description);
  proposal.proposer = proposer;
  proposal.created_height = height_;
  // The duration runs from the opening height, not from creation. As both ends accept votes, a
  // duration of 10 gives eleven voting heights.
  proposal.voting_end_height = height_ + kVotingDelayBlocks + data->voting_duration_blocks;
  proposal.execution_data = std::move(data->execution_data);
  ledger_.proposals.emplace(id, std::move(proposal));
  note_change(changed, id);
}

void BlockGovernance::delegate(const core::Transaction& tx, const core::Address& delegate) {
  if (!tx.sender) {
    log_->warn("DelegateVote dropped: transaction has no sender");
    return;
  }
  const core::Address& sender = *tx.sender;
  if (delegate == sender) {
    // Delegating to oneself withdraws the delegation. With none in place nothing is reported as
    // changed.
    if (ledger_.delegations.erase(sender) != 0) note_change(changed, core::Hash{});
    return;
  }
  // `try_emplace` leaves an existing entry alone, so a change of delegate is written by hand
  // below, and naming the same delegate again ends without a log line or a reported change.
  auto [entry, inserted] = ledger_.delegations.try_emplace(sender, delegate);
  if (!inserted) {
    if (entry->second == delegate) return;
    entry->second = delegate;
  }
  log_->info("Delegation set: {} -> {}", sender.to_string(), delegate.to_string());
  note_change(changed, core::Hash{});
}

}  // namespace

std::vector<core::Hash> apply_governance_transactions(GovernanceLedger& ledger,
                                                      const core::Block& block,
                                                      const core::DroppedSet& dropped,
                                                      const AmountLookup& available_balance,
                                                      const AmountLookup& ve_weight) {
  using Kind = core::TransactionType;
  BlockGovernance governance(ledger, block.header.height, available_balance, ve_weight);
  for (std::size_t position = 0; position < block.transactions.size(); ++position) {
    const core::Transaction& tx = block.transactions[position];
    const auto* vote = tx.tx_type.get_if<Kind::GovernanceVote>();
    const auto* proposal = tx.tx_type.get_if<Kind::GovernanceProposal>();
    const auto* delegation = tx.tx_type.get_if<Kind::DelegateVote>();
    if (vote == nullptr && proposal == nullptr && delegation == nullptr) continue;
    // `dropped` holds positions in the whole block, so `position` must count transactions of other
    // types as well.
    if (dropped.contains(position)) continue;
    if (vote != nullptr) {
      governance.vote(tx, vote->payload);
    } else if (proposal != nullptr) {
      governance.propose(tx, proposal->payload);
    } else {
      governance.delegate(tx, delegation->payload.delegate);
    }
  }
  // The list is a member, not a local, so without the explicit move it would be copied.
  return std::move(governance.changed);
}

}  // namespace orvane::governance
