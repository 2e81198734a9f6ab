/*
 * Builds blocks of proposal, vote and delegation transactions, applies them to a ledger and
 * compares three results: the ledger itself, the returned list of changed ids and the captured log
 * lines. Chain keeps one GovernanceLedger with balance and weight maps, so state builds up over
 * calls and a test usually proposes first, delegates next and votes once the window is open.
 * Transactions take effect in block order, which many cases here rely on. A log capture is opened
 * just before the step whose lines are compared, so that earlier steps do not show up in it.
 */
#include "governance/governance_transactions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/codec/hex.h"
#include "governance_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;

// Returns bare hex digits; expected log texts add the "0x" themselves.
std::string hex_of(const core::Hash& h) { return core::to_hex(h.bytes); }

// A ledger driven block by block, with optional lookups and no dropped transactions unless given.
struct Chain {
  GovernanceLedger ledger;
  // An address missing from this map has balance 0, which only matters from height 210000 on.
  std::map<core::Address, core::u128> balances;
  std::map<core::Address, core::u128> weights;
  // When false, apply passes an empty lookup instead of one that answers 0, so the ledger code
  // sees that no weights are available at all.
  bool with_weights = false;

  // `dropped` holds zero-based positions in `txs`. Heights are whatever the caller gives: nothing
  // here makes them rise or stops the same height from being applied twice.
  std::vector<core::Hash> apply(std::uint64_t height, std::vector<core::Transaction> txs,
                                const core::DroppedSet& dropped = {}) {
    // Both lambdas read the maps when called, not when built, so a test may change a balance or
    // weight between two blocks and the next apply sees it.
    AmountLookup balance = [this](const core::Address& a) {
      auto f = balances.find(a);
      return f == balances.end() ? core::u128{0} : f->second;
    };
    AmountLookup weight;
    if (with_weights) {
      weight = [this](const core::Address& a) {
        auto f = weights.find(a);
        return f == weights.end() ? core::u128{0} : f->second;
      };
    }
    return apply_governance_transactions(ledger, block_at(height, std::move(txs)), dropped, balance,
                                         weight);
  }

  // Creates a kind-2 proposal from account(1) at `height`; returns its id.
  core::Hash propose(std::uint64_t height, std::uint64_t duration) {
    // The id comes from proposer and payload, and both are fixed here apart from the duration. A
    // second call with the same duration on one Chain would therefore create nothing and fail the
    // size check.
    auto changed = apply(height, {proposal_tx(account(1), proposal_data(2, "p", duration))});
    EXPECT_EQ(changed.size(), 1u);
    // EXPECT lets the function go on after a failure, since ASSERT works only in functions
    // returning void; the zero hash then avoids indexing an empty vector.
    return changed.empty() ? core::Hash{} : changed[0];
  }

  // Uses at() instead of [] so that asking for an unknown id cannot add an empty proposal to the
  // ledger under test.
  const OnChainProposal& at(const core::Hash& id) const { return ledger.proposals.at(id); }
};

// An output of `amount` coins to the voter, vote-locked until `unlock`.
core::TxOutput locked(const core::Address& voter, core::u128 coins, std::uint64_t unlock) {
  // `coins` is in whole coins and is scaled to base units here: 2 becomes 2 * kCoin.
  return output_to(voter, coins * kCoin, core::make_gov_lock(unlock));
}

TEST(GovernanceProposalTest, CreatesTheProposalWithItsWindow) {
  Chain chain;
  // The fields are kind, title, description, voting duration and execution data, as the checks
  // below read them back.
  const ChainProposalData data{2, "Raise the cap", "why", 100, {0x01}};
  auto changed = chain.apply(1000, {proposal_tx(account(1), data)});
  const core::Hash id = proposal_id(account(1), data.to_bytes());
  ASSERT_EQ(changed, std::vector<core::Hash>{id});
  const OnChainProposal& p = chain.at(id);
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(p.title, "Raise the cap");
  EXPECT_EQ(p.description, "why");
  EXPECT_EQ(p.proposer, account(1));
  EXPECT_EQ(p.created_height, 1000u);
  // The window ends at creation height plus 50 blocks of delay plus the duration: 1000 + 50 + 100
  // = 1150.
  EXPECT_EQ(p.voting_end_height, 1150u);
  EXPECT_EQ(p.status, ProposalStatus::Open);
  EXPECT_EQ(p.execution_data, core::Bytes{0x01});
  EXPECT_TRUE(p.voters.empty());
}

TEST(GovernanceProposalTest, SameProposerAndPayloadMakeOneProposal) {
  Chain chain;
  const ChainProposalData data = proposal_data(2, "x", 10);
  // The second copy finds its id already in the ledger, so the block reports one change, and so
  // does the chain when the payload comes back at height 6.
  EXPECT_EQ(chain.apply(5, {proposal_tx(account(1), data), proposal_tx(account(1), data)}).size(),
            1u);
  EXPECT_TRUE(chain.apply(6, {proposal_tx(account(1), data)}).empty());
  // The proposer is part of the id, so the same payload from another address is a separate
  // proposal.
  EXPECT_EQ(chain.apply(6, {proposal_tx(account(2), data)}).size(), 1u);
  EXPECT_EQ(chain.ledger.proposals.size(), 2u);
}

TEST(GovernanceProposalTest, TitlesAndDurationsThatAreSkippedSilently) {
  struct Case {
    const char* what;
    ChainProposalData data;
    bool created;
  };
  const Case cases[] = {
      {"three spaces", proposal_data(2, "   ", 10), false},
      {"tabs, a line break and no-break spaces", proposal_data(2, "\t\n\u00a0\u3000", 10), false},
      {"empty", proposal_data(2, "", 10), false},
      {"zero duration", proposal_data(2, "x", 0), false},
      {"space, x, space", proposal_data(2, " x ", 10), true},
  };
  for (const Case& c : cases) {
    // A fresh chain per case keeps the proposal count at 0 or 1, whatever the cases before it
    // created.
    Chain chain;
    GovernanceLogs logs;
    chain.apply(10, {proposal_tx(account(1), c.data)});
    EXPECT_EQ(chain.ledger.proposals.size(), c.created ? 1u : 0u) << c.what;
    EXPECT_TRUE(logs.lines().empty()) << c.what;
    if (c.created) {
      // Surrounding spaces are kept: blankness is only tested, and the title is stored as it was
      // sent.
      EXPECT_EQ(chain.ledger.proposals.begin()->second.title, " x ");
    }
  }
}

TEST(GovernanceProposalTest, TeamKindsComeOnlyFromTheTeamAddress) {
  for (std::uint8_t kind : {0, 3, 4}) {
    Chain chain;
    // Even the largest possible balance does not open these kinds to an ordinary address; only the
    // sender decides.
    chain.balances[account(1)] = core::kU128Max;
    GovernanceLogs logs;
    chain.apply(10, {proposal_tx(account(1), proposal_data(kind, "x", 10))});
    EXPECT_TRUE(chain.ledger.proposals.empty());
    EXPECT_EQ(logs.lines(), std::vector<LogLine>{
                                ledger_warning("Proposal at h10 (kind " + std::to_string(kind) +
                                               ") dropped: only the team address may submit it")});
    // The team address has no entry in balances, and at height 10 it needs none.
    chain.apply(10, {proposal_tx(core::team_address(), proposal_data(kind, "x", 10))});
    EXPECT_EQ(chain.ledger.proposals.size(), 1u);
  }
  // The restriction names 0, 3 and 4 only, so a kind as odd as 255 is accepted from anyone.
  for (std::uint8_t kind : {1, 2, 5, 255}) {
    Chain chain;
    chain.apply(10, {proposal_tx(account(1), proposal_data(kind, "x", 10))});
    // int{kind} makes a failure print the number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(chain.ledger.proposals.size(), 1u) << int{kind};
  }
}

TEST(GovernanceProposalTest, MinimumBalanceFromHeight210000) {
  const core::u128 minimum = core::u128{10'000'000} * kCoin;
  struct Case {
    std::uint64_t height;
    core::u128 balance;
    bool created;
  };
  // At 209999 a balance of 0 is enough. From 210000 the balance must be greater than the minimum:
  // exactly 10000000 coins is refused and one base unit more is accepted.
  const Case cases[] = {
      {209'999, 0, true},
      {210'000, 0, false},
      {210'000, minimum, false},
      {210'000, minimum + 1, true},
  };
  for (const Case& c : cases) {
    Chain chain;
    chain.balances[account(1)] = c.balance;
    chain.apply(c.height, {proposal_tx(account(1), proposal_data(2, "x", 10))});
    EXPECT_EQ(chain.ledger.proposals.size(), c.created ? 1u : 0u) << c.height;
  }

  Chain chain;
  // Half a coin on top shows that the message prints amounts with two decimals, here 2500000.50.
  chain.balances[account(1)] = 2'500'000 * kCoin + kCoin / 2;
  GovernanceLogs logs;
  chain.apply(210'000, {proposal_tx(account(1), proposal_data(2, "x", 10))});
  EXPECT_EQ(logs.lines(),
            std::vector<LogLine>{ledger_warning(
                "Proposal dropped at h210000: proposer " + account(1).to_string() +
                " available balance 2500000.50 ORVANE below the 10000000.00 ORVANE minimum")});

  // Without a balance lookup the balance is 0.
  GovernanceLedger ledger;
  // Called directly because Chain::apply always supplies a balance lookup, while this case needs
  // an empty one. The proposal must then fail the minimum like any poor proposer.
  apply_governance_transactions(
      ledger, block_at(210'000, {proposal_tx(account(1), proposal_data(2, "x", 10))}), {},
      AmountLookup{}, AmountLookup{});
  EXPECT_TRUE(ledger.proposals.empty());
}

TEST(GovernanceVoteTest, TakesVotesFromFiftyBlocksAfterCreationToTheEnd) {
  Chain chain;
  const core::Hash id = chain.propose(1000, 100);
  ASSERT_EQ(chain.at(id).voting_end_height, 1150u);
  // Too early and too late give the same text, so one pattern serves both; "{}" is replaced by the
  // height of each case below.
  const std::string closed = "Governance vote dropped at h{}: proposal 0x" + hex_of(id) +
                             " voting window closed (created 1000, end 1150)";
  struct Case {
    std::uint64_t height;
    bool counted;
  };
  // The window runs from 1000 + 50 = 1050 to 1150 with both ends included; 1049 and 1151 are the
  // nearest heights outside it.
  const Case cases[] = {{1049, false}, {1050, true}, {1150, true}, {1151, false}};
  // All cases share one proposal, so each needs its own voter: an address that has already voted
  // would be dropped for that reason instead of the height.
  std::uint8_t voter = 10;
  core::u128 expected_yes = 0;
  for (const Case& c : cases) {
    GovernanceLogs logs;
    const core::Address who = account(voter++);
    // Unlock height 5000 is far beyond 1150 + 720 = 1870, so the lock can never be why a vote
    // fails here.
    auto changed = chain.apply(c.height, {vote_tx(who, id, 1, {locked(who, 1, 5000)})});
    if (c.counted) {
      expected_yes += kCoin;
      EXPECT_EQ(changed, std::vector<core::Hash>{id}) << c.height;
      EXPECT_TRUE(logs.lines().empty()) << c.height;
    } else {
      EXPECT_TRUE(changed.empty()) << c.height;
      std::string text = closed;
      text.replace(text.find("{}"), 2, std::to_string(c.height));
      EXPECT_EQ(logs.lines(), std::vector<LogLine>{ledger_warning(text)}) << c.height;
    }
  }
  EXPECT_EQ(chain.at(id).yes_votes, expected_yes);
  EXPECT_EQ(chain.at(id).voters.size(), 2u);
}

TEST(GovernanceVoteTest, SettledProposalsTakeNoVotes) {
  Chain chain;
  const core::Hash id = chain.propose(0, 100);
  // Set by hand, because height 60 lies inside the window of 50 to 150. Only the status can then
  // refuse the vote, and the log uses the same "window closed" text for it.
  chain.ledger.proposals.at(id).status = ProposalStatus::Passed;
  GovernanceLogs logs;
  EXPECT_TRUE(chain.apply(60, {vote_tx(account(5), id, 1, {locked(account(5), 1, 5000)})}).empty());
  EXPECT_EQ(logs.lines(), std::vector<LogLine>{ledger_warning(
                              "Governance vote dropped at h60: proposal 0x" + hex_of(id) +
                              " voting window closed (created 0, end 150)")});
}

TEST(GovernanceVoteTest, UnknownProposalsAndRepeatedVotesAreDropped) {
  Chain chain;
  const core::Hash id = chain.propose(0, 100);
  const core::Hash unknown = filled_hash(0x77);
  GovernanceLogs logs;
  const core::Address voter = account(5);
  // The first vote carries no locked output, yet the log only says "not found": the proposal is
  // looked up before voting power matters. The third comes from the same voter in the same block,
  // so the second must already be recorded when it is handled.
  chain.apply(60, {vote_tx(voter, unknown, 1), vote_tx(voter, id, 1, {locked(voter, 2, 900)}),
                   vote_tx(voter, id, 0, {locked(voter, 9, 900)})});
  EXPECT_EQ(
      logs.lines(),
      (std::vector<LogLine>{ledger_warning("Governance vote dropped at h60: proposal 0x" +
                                           hex_of(unknown) + " not found in ledger"),
                            ledger_warning("Governance vote dropped at h60: " + voter.to_string() +
                                           " already voted on 0x" + hex_of(id))}));
  // The first vote stands as cast: the repeat neither moves it to no nor adds its 9 coins.
  EXPECT_EQ(chain.at(id).yes_votes, 2 * kCoin);
  EXPECT_EQ(chain.at(id).no_votes, 0u);
}

TEST(GovernanceVoteTest, LocksMustOutlastTheVoteBy720Blocks) {
  Chain chain;
  const core::Hash id = chain.propose(0, 100);  // ends at 150: locks must reach 870
  const core::Address voter = account(5);
  {
    // 869 is one block short of 150 + 720 = 870. The ignored lock leaves the voter with no power,
    // so two warnings appear in this order. A vote dropped this way does not enter the voters,
    // which is why the same address can still vote at height 61.
    GovernanceLogs logs;
    EXPECT_TRUE(chain.apply(60, {vote_tx(voter, id, 1, {locked(voter, 4, 869)})}).empty());
    EXPECT_EQ(logs.lines(),
              (std::vector<LogLine>{
                  ledger_warning("Governance vote lock ignored at h60: unlock height 869 < "
                                 "required 870 (flash-voting attempt)"),
                  ledger_warning("Governance vote dropped at h60: " + voter.to_string() +
                                 " voted on 0x" + hex_of(id) + " with no voting power")}));
  }
  // Locks paid to someone else, unlocked outputs and longer lock data count nothing; the
  // outputs that do count add up.
  core::Bytes too_long = core::make_gov_lock(5000);
  // The extra byte follows otherwise valid lock data with a late enough unlock, so only the length
  // can disqualify it.
  too_long.push_back(0);
  // Unlock height 870 just meets the requirement, so 4 + 3 = 7 coins count. Each of the three
  // other outputs holds 50, so wrongly counting one would show at once.
  chain.apply(61, {vote_tx(voter, id, 7,
                           {locked(voter, 4, 870), locked(account(6), 50, 5000),
                            output_to(voter, 50 * kCoin), output_to(voter, 50 * kCoin, too_long),
                            locked(voter, 3, 9000)})});
  EXPECT_EQ(chain.at(id).abstain_votes, 7 * kCoin);  // choice 7 is an abstention
  EXPECT_EQ(chain.at(id).yes_votes + chain.at(id).no_votes, 0u);
}

TEST(GovernanceVoteTest, ChoicesGoToTheirTallies) {
  Chain chain;
  const core::Hash id = chain.propose(0, 100);
  // The four amounts differ so that a vote landing in the wrong tally changes the sums. Choices 2
  // and 255 both abstain, giving 3 + 4 = 7.
  chain.apply(60, {vote_tx(account(5), id, 1, {locked(account(5), 1, 5000)}),
                   vote_tx(account(6), id, 0, {locked(account(6), 2, 5000)}),
                   vote_tx(account(7), id, 2, {locked(account(7), 3, 5000)}),
                   vote_tx(account(8), id, 255, {locked(account(8), 4, 5000)})});
  EXPECT_EQ(chain.at(id).yes_votes, 1 * kCoin);
  EXPECT_EQ(chain.at(id).no_votes, 2 * kCoin);
  EXPECT_EQ(chain.at(id).abstain_votes, 7 * kCoin);
  // Voters are kept in the order in which they voted.
  EXPECT_EQ(chain.at(id).voters,
            (std::vector<core::Address>{account(5), account(6), account(7), account(8)}));
}

TEST(GovernanceVoteTest, DelegatedWeightFollowsOneLevel) {
  const core::Address a = account(0xA1), b = account(0xB1), c = account(0xC1);
  {
    // A delegated to B and B votes first: B carries A's weight; A's own later vote is recorded
    // with no power.
    Chain chain;
    chain.with_weights = true;
    // With 10, 20 and 40, each combination of addresses has its own sum, so a tally shows exactly
    // whose weight went into it.
    chain.weights = {{a, 10 * kCoin}, {b, 20 * kCoin}, {c, 40 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    chain.apply(1, {delegate_tx(a, b), delegate_tx(c, a)});  // C -> A -> B: one level only
    // No locked outputs here: the power comes from the weight lookup alone. B has 20 of its own
    // and 10 from A, so 30; following C through A as well would give 70.
    chain.apply(60, {vote_tx(b, id, 1)});
    EXPECT_EQ(chain.at(id).yes_votes, 30 * kCoin);
    GovernanceLogs logs;
    auto changed = chain.apply(61, {vote_tx(a, id, 0)});
    EXPECT_EQ(changed, std::vector<core::Hash>{id});
    // A's own weight is B's, but C's delegation to A still adds.
    EXPECT_EQ(chain.at(id).no_votes, 40 * kCoin);
    // The "already represented" line belongs to votes with 0 power; this one has C's 40, so
    // nothing is logged.
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    // Represented with nothing else to add: recorded with 0 power and the info line.
    Chain chain;
    chain.with_weights = true;
    chain.weights = {{a, 10 * kCoin}, {b, 20 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    chain.apply(1, {delegate_tx(a, b)});
    chain.apply(60, {vote_tx(b, id, 1)});
    GovernanceLogs logs;
    // The id is still reported as changed although no tally moved, because the voter list grew.
    EXPECT_EQ(chain.apply(61, {vote_tx(a, id, 0)}), std::vector<core::Hash>{id});
    EXPECT_EQ(logs.lines(), std::vector<LogLine>{ledger_info(
                                "Governance vote at h61: " + a.to_string() +
                                " already represented by delegate; recorded with 0 power")});
    EXPECT_EQ(chain.at(id).voters, (std::vector<core::Address>{b, a}));
    EXPECT_EQ(chain.at(id).no_votes, 0u);
    EXPECT_EQ(chain.at(id).yes_votes, 30 * kCoin);
  }
  {
    // A votes before B: B's vote leaves A's weight out.
    Chain chain;
    chain.with_weights = true;
    chain.weights = {{a, 10 * kCoin}, {b, 20 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    chain.apply(1, {delegate_tx(a, b)});
    // Voting in person beats the delegation: A's 10 goes to no, and B, later in the same block, is
    // left with its own 20.
    chain.apply(60, {vote_tx(a, id, 0), vote_tx(b, id, 1)});
    EXPECT_EQ(chain.at(id).no_votes, 10 * kCoin);
    EXPECT_EQ(chain.at(id).yes_votes, 20 * kCoin);
  }
  {
    // Delegating to oneself keeps one's own weight; without a weight lookup delegation adds
    // nothing and the locked outputs alone count.
    Chain chain;
    chain.with_weights = true;
    chain.weights = {{a, 10 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    chain.apply(1, {delegate_tx(a, a)});
    chain.apply(60, {vote_tx(a, id, 1, {locked(a, 1, 5000)})});
    // The weight of 10 and the 1 locked coin add up; self-delegation must neither remove the
    // weight nor count it twice.
    EXPECT_EQ(chain.at(id).yes_votes, 11 * kCoin);

    Chain plain;
    // The map is filled but with_weights stays false, so apply never hands it over and only the 1
    // locked coin counts.
    plain.weights = {{a, 10 * kCoin}, {b, 20 * kCoin}};
    const core::Hash other = plain.propose(0, 100);
    plain.apply(1, {delegate_tx(a, b)});
    plain.apply(60, {vote_tx(b, other, 1, {locked(b, 1, 5000)})});
    EXPECT_EQ(plain.at(other).yes_votes, 1 * kCoin);
  }
}

TEST(GovernanceVoteTest, EachAddressWeighsOncePerProposal) {
  const core::Address s = account(0xA2);
  const std::vector<core::Address> delegates = {account(0xD1), account(0xD2), account(0xD3),
                                                account(0xD4), account(0xD5)};
  {
    // Delegating to a fresh address that votes, five times in one block: ten coins, once.
    Chain chain;
    chain.with_weights = true;
    chain.weights = {{s, 10 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    std::vector<core::Transaction> txs;
    for (const core::Address& d : delegates) {
      // Each delegation replaces the one before it, so s belongs to a new delegate at every vote.
      // The first delegate's vote brings in s's ten and marks s as counted; without that mark the
      // total would be 5 + 5 * 10 = 55.
      txs.push_back(delegate_tx(s, d));
      txs.push_back(vote_tx(d, id, 1, {locked(d, 1, 5000)}));
    }
    chain.apply(60, std::move(txs));
    EXPECT_EQ(chain.at(id).yes_votes, 15 * kCoin);  // s's ten and one locked coin per delegate
    // `counted` holds every address whose weight was used, so s is in it without having voted,
    // while `voters` lists only the five that sent a vote.
    std::set<core::Address> counted(delegates.begin(), delegates.end());
    counted.insert(s);
    EXPECT_EQ(chain.at(id).counted, counted);
    EXPECT_EQ(chain.at(id).voters, delegates);
  }
  {
    // Carried in by a delegate, then withdrawn and voting directly: recorded, with no weight.
    Chain chain;
    chain.with_weights = true;
    chain.weights = {{s, 10 * kCoin}, {delegates[0], 2 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    chain.apply(1, {delegate_tx(s, delegates[0])});
    chain.apply(60, {vote_tx(delegates[0], id, 1)});
    // Delegating to oneself withdraws the delegation, but it does not take back the weight already
    // cast: s stays in the proposal's counted set.
    chain.apply(61, {delegate_tx(s, s)});
    GovernanceLogs logs;
    EXPECT_EQ(chain.apply(62, {vote_tx(s, id, 0)}), std::vector<core::Hash>{id});
    EXPECT_EQ(chain.at(id).yes_votes, 12 * kCoin);
    EXPECT_EQ(chain.at(id).no_votes, 0u);
    EXPECT_EQ(logs.lines(), std::vector<LogLine>{ledger_info(
                                "Governance vote at h62: " + s.to_string() +
                                " already represented by delegate; recorded with 0 power")});
  }
  {
    // A delegator without weight when its delegate votes is not counted: staking later, its
    // own vote carries its weight.
    Chain chain;
    chain.with_weights = true;
    // s has no entry and so weighs 0 at the delegate's vote; marking it as counted then would cost
    // it its later vote.
    chain.weights = {{delegates[0], 2 * kCoin}};
    const core::Hash id = chain.propose(0, 100);
    chain.apply(1, {delegate_tx(s, delegates[0])});
    chain.apply(60, {vote_tx(delegates[0], id, 1)});
    chain.weights[s] = 10 * kCoin;
    // Withdrawal and vote share one block, and the vote is handled after the withdrawal because it
    // stands after it.
    chain.apply(61, {delegate_tx(s, s), vote_tx(s, id, 0)});
    EXPECT_EQ(chain.at(id).no_votes, 10 * kCoin);
  }
}

TEST(DelegateVoteTest, SetsReplacesAndRemovesDelegations) {
  Chain chain;
  const core::Address a = account(0xA1), b = account(0xB1), c = account(0xC1);
  {
    GovernanceLogs logs;
    // Naming oneself as delegate means removal. With no entry present, nothing changes, and
    // neither a result nor a log line appears.
    EXPECT_TRUE(chain.apply(1, {delegate_tx(a, a)}).empty());  // nothing to remove
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    GovernanceLogs logs;
    // A delegation has no proposal id, so the change is reported as the zero hash.
    EXPECT_EQ(chain.apply(2, {delegate_tx(a, b)}), std::vector<core::Hash>{core::Hash{}});
    EXPECT_EQ(logs.lines(), std::vector<LogLine>{ledger_info("Delegation set: " + a.to_string() +
                                                             " -> " + b.to_string())});
  }
  {
    GovernanceLogs logs;
    EXPECT_TRUE(chain.apply(3, {delegate_tx(a, b)}).empty());  // the same delegate again
    EXPECT_TRUE(logs.lines().empty());
  }
  EXPECT_EQ(chain.apply(4, {delegate_tx(a, c)}), std::vector<core::Hash>{core::Hash{}});
  EXPECT_EQ(chain.ledger.delegations.at(a), c);
  {
    GovernanceLogs logs;
    // Removing an existing entry counts as a change and returns the zero hash, but unlike setting
    // one it logs nothing.
    EXPECT_EQ(chain.apply(5, {delegate_tx(a, a)}), std::vector<core::Hash>{core::Hash{}});
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(chain.ledger.delegations.empty());
  }
  core::Transaction anonymous = delegate_tx(a, b);
  // A delegation without a sender leaves a warning, whereas votes and proposals without one are
  // passed over in silence, as a later test shows.
  anonymous.sender.reset();
  GovernanceLogs logs;
  EXPECT_TRUE(chain.apply(6, {anonymous}).empty());
  EXPECT_EQ(logs.lines(), std::vector<LogLine>{
                              ledger_warning("DelegateVote dropped: transaction has no sender")});
}

TEST(GovernanceTransactionsTest, ResultListsEachChangeOnceInOrder) {
  Chain chain;
  const core::Hash first = chain.propose(0, 100);
  const ChainProposalData second_data = proposal_data(2, "second", 100);
  const core::Hash second = proposal_id(account(2), second_data.to_bytes());
  auto changed =
      chain.apply(60, {vote_tx(account(5), first, 1, {locked(account(5), 1, 5000)}),
                       delegate_tx(account(7), account(8)), proposal_tx(account(2), second_data),
                       vote_tx(account(6), first, 1, {locked(account(6), 1, 5000)}),
                       delegate_tx(account(9), account(8))});
  // Five effective transactions give three entries, ordered by first appearance: both votes share
  // `first`, and both delegations share one zero hash.
  EXPECT_EQ(changed, (std::vector<core::Hash>{first, core::Hash{}, second}));
}

TEST(GovernanceTransactionsTest, PassesOverWhatTheChainStateDropped) {
  // A vote, a proposal and a delegation whose sender the chain state did not verify leave the
  // ledger as it was. Of a transaction the block carries twice, the chain state applied the
  // first copy and dropped the second: the ledger follows the first.
  Chain chain;
  const core::Hash id = chain.propose(0, 100);
  const core::Transaction forged_vote = vote_tx(account(5), id, 1, {locked(account(5), 9, 5000)});
  const core::Transaction forged_proposal = proposal_tx(account(6), proposal_data(2, "f", 10));
  const core::Transaction forged_delegation = delegate_tx(account(7), account(8));
  const core::Transaction honest_vote = vote_tx(account(9), id, 0, {locked(account(9), 1, 5000)});
  const core::Transaction proposal = proposal_tx(account(6), proposal_data(2, "r", 10));
  const core::Transaction delegation = delegate_tx(account(3), account(4));
  GovernanceLogs logs;
  // Positions 0 to 2 are the forged transactions; 4, 6 and 8 are the second copies of the vote,
  // the proposal and the delegation. That leaves 3, 5 and 7 to take effect, one of each type,
  // hence three changes.
  auto changed = chain.apply(60,
                             {forged_vote, forged_proposal, forged_delegation, honest_vote,
                              honest_vote, proposal, proposal, delegation, delegation},
                             core::DroppedSet{0, 1, 2, 4, 6, 8});
  EXPECT_EQ(changed.size(), 3u);
  EXPECT_EQ(chain.at(id).voters, std::vector<core::Address>{account(9)});
  EXPECT_EQ(chain.at(id).yes_votes, 0u);
  EXPECT_EQ(chain.at(id).no_votes, kCoin);
  // The proposal made at height 0 and the one titled "r"; the forged "f" is absent.
  EXPECT_EQ(chain.ledger.proposals.size(), 2u);
  EXPECT_EQ(chain.ledger.delegations,
            (std::map<core::Address, core::Address>{{account(3), account(4)}}));
  // A single line also proves that dropped entries are never examined: the second copy of the vote
  // would otherwise warn that its voter had already voted.
  EXPECT_EQ(logs.lines(),
            std::vector<LogLine>{ledger_info("Delegation set: " + account(3).to_string() + " -> " +
                                             account(4).to_string())});
}

TEST(GovernanceTransactionsTest, UnreadablePayloadsAndMissingSendersAreSkippedSilently) {
  Chain chain;
  const core::Hash id = chain.propose(0, 100);
  // Round brackets make 32 zero bytes; braces would make the two bytes 32 and 0, as they do for
  // the proposal payload below.
  core::Transaction short_vote =
      tx_from(account(5), core::TransactionType::GovernanceVote{core::Bytes(32, 0)});
  core::Transaction bad_proposal =
      tx_from(account(5), core::TransactionType::GovernanceProposal{core::Bytes{0x02, 0x01}});
  // Complete and valid apart from the sender, so the missing sender is the only reason it can be
  // skipped.
  core::Transaction anonymous_vote = vote_tx(account(5), id, 1, {locked(account(5), 1, 5000)});
  anonymous_vote.sender.reset();
  core::Transaction anonymous_proposal = proposal_tx(account(5), proposal_data(2, "x", 10));
  anonymous_proposal.sender.reset();
  GovernanceLogs logs;
  EXPECT_TRUE(
      chain.apply(60, {short_vote, bad_proposal, anonymous_vote, anonymous_proposal}).empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(chain.at(id).voters.empty());
}

TEST(GovernanceTransactionsTest, ApplyingABlockTwiceChangesNothingMore) {
  Chain chain;
  const core::Hash id = chain.propose(0, 100);
  // Kept in a named vector because apply takes its list by value and uses it up; each call gets
  // its own copy.
  const std::vector<core::Transaction> txs = {
      vote_tx(account(5), id, 1, {locked(account(5), 3, 5000)}),
      proposal_tx(account(2), proposal_data(2, "again", 10))};
  chain.apply(60, txs);
  const GovernanceLedger after_once = chain.ledger;
  // The second pass finds the voter already listed and the proposal id already taken, so no change
  // is reported and the ledger equals the snapshot.
  EXPECT_TRUE(chain.apply(60, txs).empty());
  EXPECT_EQ(chain.ledger, after_once);
}

}  // namespace
}  // namespace orvane::governance
