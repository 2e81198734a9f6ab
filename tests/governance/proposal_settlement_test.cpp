/*
 * Settles hand-built proposals at chosen heights and checks status, settlement height, returned
 * ids and log lines, then the JSON form of amounts. No votes are cast here: open_proposal writes
 * the tallies straight into the proposal, ledger_with wraps it in a ledger, and finalize_proposals
 * gets that ledger with a height and a circulating supply.
 */
#include "governance/proposal_settlement.h"

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "governance_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;

OnChainProposal open_proposal(std::uint8_t id_fill, std::uint64_t end, core::u128 yes,
                              core::u128 no, core::u128 abstain) {
  OnChainProposal p;
  p.id = filled_hash(id_fill);
  p.kind = 2;
  p.title = "t";
  p.proposer = account(1);
  // Places creation 60 blocks before the end; for an end of 60 or less it stays at 0, as the
  // unsigned subtraction would wrap.
  p.created_height = end > 60 ? end - 60 : 0;
  p.voting_end_height = end;
  p.yes_votes = yes;
  p.no_votes = no;
  p.abstain_votes = abstain;
  return p;
}

GovernanceLedger ledger_with(const OnChainProposal& p) {
  GovernanceLedger ledger;
  ledger.proposals.emplace(p.id, p);
  return ledger;
}

TEST(FinalizeProposalsTest, SettlesAtTheFirstHeightPastTheWindow) {
  GovernanceLedger ledger = ledger_with(open_proposal(0x01, 1150, 3 * kCoin, 0, 0));
  // The end height still belongs to the voting window, so 1150 settles nothing and 1151 is the
  // first height that does.
  EXPECT_TRUE(finalize_proposals(ledger, 1150, 0).empty());
  EXPECT_EQ(ledger.proposals.begin()->second.status, ProposalStatus::Open);
  EXPECT_EQ(finalize_proposals(ledger, 1151, 0), std::vector<core::Hash>{filled_hash(0x01)});
  const OnChainProposal& p = ledger.proposals.begin()->second;
  EXPECT_EQ(p.status, ProposalStatus::Passed);
  EXPECT_EQ(p.settled_height, 1151u);
  // Settled once: a later block leaves it alone.
  EXPECT_TRUE(finalize_proposals(ledger, 1200, 0).empty());
  EXPECT_EQ(ledger.proposals.begin()->second.settled_height, 1151u);
}

TEST(FinalizeProposalsTest, NeedsMoreYesThanNoAndThreeCoinsOfVotes) {
  struct Case {
    const char* what;
    core::u128 yes, no, abstain;
    ProposalStatus status;
  };
  using enum ProposalStatus;
  // Two conditions must hold: yes strictly above no, and at least 3 coins over all three tallies.
  // One base unit under 3 coins already rejects. In the last row the tallies add up to more than
  // 128 bits hold, and the total must not wrap to a small number.
  const Case cases[] = {
      {"2 yes, 1 no: exactly 3 coins", 2 * kCoin, kCoin, 0, Passed},
      {"2 yes, 1 no less a base unit", 2 * kCoin, kCoin - 1, 0, Rejected},
      {"a tie", 2 * kCoin, 2 * kCoin, 0, Rejected},
      {"abstentions make up the 3 coins", kCoin, 0, 2 * kCoin, Passed},
      {"abstentions never beat no", 0, kCoin, 10 * kCoin, Rejected},
      {"no votes at all", 0, 0, 0, Rejected},
      {"saturated tallies", core::kU128Max, core::kU128Max - 1, core::kU128Max, Passed},
  };
  for (const Case& c : cases) {
    GovernanceLedger ledger = ledger_with(open_proposal(0x01, 100, c.yes, c.no, c.abstain));
    finalize_proposals(ledger, 101, 0);
    EXPECT_EQ(ledger.proposals.begin()->second.status, c.status) << c.what;
  }
}

TEST(FinalizeProposalsTest, QuorumFromHeight210000) {
  const core::u128 supply = 100 * kCoin;  // quorum 5 coins
  struct Case {
    const char* what;
    std::uint64_t height;
    core::u128 abstain;
    core::u128 supply;
    ProposalStatus status;
    bool warned;
  };
  using enum ProposalStatus;
  // Turnout includes abstentions: 4 yes and 0.5 abstaining make 4.5, below 5% of 100. The quorum
  // depends on the settling height, as the first two rows differ in nothing else. A supply of 0
  // makes the required turnout 0.
  const Case cases[] = {
      {"turnout 4.5 of 5 before the quorum height", 209'999, kCoin / 2, supply, Passed, false},
      {"turnout 4.5 of 5", 210'000, kCoin / 2, supply, Rejected, true},
      {"turnout 5 of 5", 210'000, kCoin, supply, Passed, false},
      {"a supply of 0 never voids", 210'000, 0, 0, Passed, false},
  };
  for (const Case& c : cases) {
    // The window ends one block before the case's height, so each proposal is due exactly there.
    GovernanceLedger ledger =
        ledger_with(open_proposal(0x01, c.height - 1, 4 * kCoin, 0, c.abstain));
    GovernanceLogs logs;
    EXPECT_EQ(finalize_proposals(ledger, c.height, c.supply).size(), 1u) << c.what;
    EXPECT_EQ(ledger.proposals.begin()->second.status, c.status) << c.what;
    if (c.warned) {
      EXPECT_EQ(logs.lines(),
                std::vector<LogLine>{ledger_warning(
                    "Proposal 0x" + core::to_hex(filled_hash(0x01).bytes) +
                    " voided at h210000: turnout 4.50 ORVANE < 5% of circulating supply (5.00 "
                    "ORVANE required)")})
          << c.what;
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.what;
    }
  }
}

TEST(FinalizeProposalsTest, QuorumDoesNotTouchFailingProposalsOrOthers) {
  GovernanceLedger ledger;
  for (auto p : {open_proposal(0x01, 300'000, 0, 4 * kCoin, 0),
                 open_proposal(0x02, 400'000, 9 * kCoin, 0, 0)}) {
    ledger.proposals.emplace(p.id, p);
  }
  GovernanceLogs logs;
  // Turnout of 4 coins is also below the quorum of 50, yet no voiding is logged because the
  // proposal has already lost its vote. The other one stays open until after 400000.
  EXPECT_EQ(finalize_proposals(ledger, 300'001, 1000 * kCoin),
            std::vector<core::Hash>{filled_hash(0x01)});
  EXPECT_TRUE(logs.lines().empty());  // rejected by the vote itself, not voided
  EXPECT_EQ(ledger.proposals.at(filled_hash(0x02)).status, ProposalStatus::Open);
}

TEST(FormatAmountCoinsTest, RawDigitsAndCoins) {
  // The exact amount is a string of base units, since a JSON number read as a double would lose
  // digits; "orvane" is the rounded value for display.
  EXPECT_EQ(format_amount_coins(kCoin + kCoin / 2),
            (nlohmann::json{{"raw", "1500000000000000000"}, {"orvane", 1.5}}));
  EXPECT_EQ(format_amount_coins(0).dump(), R"({"orvane":0.0,"raw":"0"})");
  EXPECT_EQ(format_amount_coins(core::kU128Max)["raw"], "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace orvane::governance
