// Generated chains of staking and governance transactions, admitted or dropped by a real chain
// state, with the governance ledger and the stake ledger following each block as the runtime
// has them follow it. After every block: no address holds more stake than the coins in the
// unspent stake-locked outputs its Stake transactions made, the vault's total is the sum of its
// stakes, and no proposal has tallied more than the greatest vote-escrow weight each address it
// counted ever had.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/rules/lock_data.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "governance/governance_transactions.h"
#include "governance/stake_ledger.h"
#include "staking_fixtures.h"
#include "storage/chain_state.h"
#include "storage/log.h"

namespace orvane::governance {
namespace {

using core::TransactionType;
using core::TxInput;
using core::TxOutput;
using core::u128;
using testing::kCoin;

constexpr int kAccounts = 8;
constexpr std::uint64_t kBlocks = 150;
constexpr std::uint64_t kLastProposalHeight = 30;
constexpr std::uint64_t kVotingDuration = 200;
// Lock lengths a Stake may claim: the tiers' edges among them, most far beyond its coins' lock.
constexpr std::uint64_t kClaimedLocks[] = {0, 2, 6, 6'000'000, 12'000'000, 18'000'000};

// What the generator saw of the chain it made, to show the run was not vacuous.
struct Coverage {
  int dropped = 0;
  int stakes = 0;
  int released_by_spend = 0;
  int votes = 0;
  int carried_by_delegate = 0;
};

class GeneratedChain {
 public:
  explicit GeneratedChain(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < kAccounts; ++i) {
      keys_.push_back(fixtures::test_key(static_cast<std::uint8_t>(0x60 + i)));
    }
    // An allocation before the first block: six outputs of 100 coins per account.
    std::uint32_t index = 0;
    for (const fixtures::TestKey& key : keys_) {
      for (int j = 0; j < 6; ++j, ++index) {
        state_.utxos[{fixtures::filled_hash(0xF0), index}] =
            core::UtxoEntry{fixtures::filled_hash(0xF0),
                            index,
                            core::Amount{100 * kCoin},
                            key.address,
                            {},
                            false,
                            false};
      }
    }
  }

  // Builds the next block, lets the chain state admit it, applies its governance transactions
  // and folds it into the stake ledger; then checks. False at the first broken property.
  bool step() {
    const std::uint64_t h = builder_.tip().header.height + 1;
    used_.clear();
    std::vector<core::Transaction> txs = generate(h);
    const core::Block& block = builder_.add_block(std::move(txs));
    const auto dropped = state_.replay_block(block);
    // The fixture's coinbase pays the whole reward to the proposer, which the chain state skips.
    coverage_.dropped += static_cast<int>(dropped.size() - dropped.count(0));

    const AmountLookup ve_weight = [this](const core::Address& a) {
      return stake_.vault.ve_weight_of(a);
    };
    apply_governance_transactions(governance_, block, dropped, {}, ve_weight);
    const u128 staked_before = stake_.vault.total_staked;
    const std::size_t locks_before = stake_.stake_lock_index.size();
    fold_stake_ledger(stake_, block, dropped,
                      StakeFoldEnv{&state_.utxos, nullptr, &governance_.delegations});
    if (stake_.vault.total_staked < staked_before &&
        stake_.stake_lock_index.size() < locks_before) {
      ++coverage_.released_by_spend;
    }
    for (const core::Transaction& tx : block.transactions) {
      if (tx.tx_type.is<TransactionType::Stake>() && tx.sender) stakers_[tx.hash()] = *tx.sender;
    }
    for (const auto& [address, record] : stake_.vault.stakes) {
      u128& most = greatest_weight_[address];
      most = std::max(most, record.ve_weight());
    }
    return check(h);
  }

  const Coverage& coverage() const { return coverage_; }
  const GovernanceLedger& governance() const { return governance_; }

 private:
  bool check(std::uint64_t h) {
    std::map<core::Address, u128> locked_coins;
    for (const auto& [outpoint, entry] : state_.utxos) {
      if (entry.spent || !core::parse_stake_lock(entry.lock_data)) continue;
      auto staker = stakers_.find(outpoint.first);
      if (staker != stakers_.end()) locked_coins[staker->second] += entry.amount.value;
    }
    u128 sum = 0;
    for (const auto& [address, record] : stake_.vault.stakes) {
      sum += record.amount;
      if (record.amount > locked_coins[address]) {
        ADD_FAILURE() << "h" << h << ": " << address.to_string() << " stakes "
                      << core::u128_to_decimal(record.amount) << " with "
                      << core::u128_to_decimal(locked_coins[address]) << " locked";
        return false;
      }
    }
    if (sum != stake_.vault.total_staked) {
      ADD_FAILURE() << "h" << h << ": total_staked "
                    << core::u128_to_decimal(stake_.vault.total_staked) << ", stakes sum to "
                    << core::u128_to_decimal(sum);
      return false;
    }
    for (const auto& [id, proposal] : governance_.proposals) {
      u128 bound = 0;
      for (const core::Address& a : proposal.counted) {
        auto most = greatest_weight_.find(a);
        if (most != greatest_weight_.end()) bound += most->second;
      }
      const u128 tally = proposal.yes_votes + proposal.no_votes + proposal.abstain_votes;
      const std::set<core::Address> voters(proposal.voters.begin(), proposal.voters.end());
      const bool voters_counted = std::includes(proposal.counted.begin(), proposal.counted.end(),
                                                voters.begin(), voters.end());
      if (tally > bound || voters.size() != proposal.voters.size() || !voters_counted) {
        ADD_FAILURE() << "h" << h << ": proposal tallies " << core::u128_to_decimal(tally)
                      << " from weights of at most " << core::u128_to_decimal(bound) << " ("
                      << proposal.voters.size() << " votes, " << proposal.counted.size()
                      << " counted)";
        return false;
      }
    }
    return true;
  }

  std::vector<core::Transaction> generate(std::uint64_t h) {
    std::vector<core::Transaction> txs;
    if (h <= kLastProposalHeight && h % 3 == 1) {
      const ChainProposalData data{2, "p" + std::to_string(h), "", kVotingDuration, {}};
      txs.push_back(sign(pick_key(), TransactionType::GovernanceProposal{data.to_bytes()}, {}, {}));
    }
    const int count = uniform(1, 5);
    for (int i = 0; i < count; ++i) {
      const fixtures::TestKey& key = pick_key();
      const int action = uniform(0, 99);
      std::optional<core::Transaction> tx;
      if (action < 25) {
        tx = stake(key, h);
      } else if (action < 40) {
        tx = spend_stake_lock(key, h);
      } else if (action < 55) {
        tx = unstake(key, h);
      } else if (action < 70) {
        const core::Address& delegate = uniform(0, 4) == 0 ? key.address : pick_key().address;
        tx = sign(key, TransactionType::DelegateVote{core::DelegatePayload{delegate}}, {}, {});
      } else if (action < 90) {
        tx = vote(key, h);
      } else if (!txs.empty()) {
        tx = txs[uniform(0, static_cast<int>(txs.size()) - 1)];  // the same transaction again
      }
      if (tx) txs.push_back(std::move(*tx));
    }
    return txs;
  }

  std::optional<core::Transaction> stake(const fixtures::TestKey& key, std::uint64_t h) {
    auto input = pick_output(key.address, [](const core::UtxoEntry& e) {
      return e.lock_data.empty() && e.amount.value >= 2 * kCoin;
    });
    if (!input) return std::nullopt;
    const u128 whole = input->amount.value;
    const u128 staked = static_cast<u128>(uniform(1, static_cast<int>(whole / kCoin) - 1)) * kCoin;
    std::vector<TxOutput> outputs;
    const auto locked_to = [&](u128 amount) {
      const core::Address& to = uniform(0, 4) == 0 ? pick_key().address : key.address;
      return TxOutput{to, core::Amount{amount}, core::make_stake_lock(h + uniform(0, 8))};
    };
    if (staked >= 2 * kCoin && uniform(0, 3) == 0) {
      outputs.push_back(locked_to(kCoin));
      outputs.push_back(locked_to(staked - kCoin));
    } else {
      outputs.push_back(locked_to(staked));
    }
    outputs.push_back(TxOutput{key.address, core::Amount{whole - staked}, {}});
    const std::uint64_t claimed =
        kClaimedLocks[uniform(0, static_cast<int>(std::size(kClaimedLocks)) - 1)];
    ++coverage_.stakes;
    return sign(key, TransactionType::Stake{core::StakePayload{core::Amount{staked}, claimed}},
                {outpoint_of(*input)}, std::move(outputs));
  }

  // Mostly once the lock has run out; now and then before, which the chain state refuses.
  std::optional<core::Transaction> spend_stake_lock(const fixtures::TestKey& key, std::uint64_t h) {
    const bool early = uniform(0, 5) == 0;
    auto input = pick_output(key.address, [h, early](const core::UtxoEntry& e) {
      auto unlock = core::parse_stake_lock(e.lock_data);
      return unlock && (early || *unlock <= h);
    });
    if (!input) return std::nullopt;
    const core::Address& to = uniform(0, 2) == 0 ? pick_key().address : key.address;
    return sign(key, TransactionType::Transfer{}, {outpoint_of(*input)},
                {TxOutput{to, input->amount, {}}});
  }

  // Either spends a free stake-locked output, paying part of it back and the rest away, or
  // pays back coins from an ordinary output.
  std::optional<core::Transaction> unstake(const fixtures::TestKey& key, std::uint64_t h) {
    if (uniform(0, 1) == 0) {
      auto input = pick_output(key.address, [h](const core::UtxoEntry& e) {
        auto unlock = core::parse_stake_lock(e.lock_data);
        return unlock && *unlock <= h;
      });
      if (input) {
        const u128 back = input->amount.value / static_cast<u128>(uniform(1, 3));
        return sign(key, TransactionType::Unstake{}, {outpoint_of(*input)},
                    {TxOutput{key.address, core::Amount{back}, {}},
                     TxOutput{pick_key().address, core::Amount{input->amount.value - back}, {}}});
      }
    }
    auto input = pick_output(key.address, [](const core::UtxoEntry& e) {
      return e.lock_data.empty() && e.amount.value != 0;
    });
    if (!input) return std::nullopt;
    return sign(key, TransactionType::Unstake{}, {outpoint_of(*input)},
                {TxOutput{key.address, input->amount, {}}});
  }

  std::optional<core::Transaction> vote(const fixtures::TestKey& key, std::uint64_t h) {
    std::vector<core::Hash> open;
    for (const auto& [id, p] : governance_.proposals) {
      const bool window = p.created_height + kVotingDelayBlocks <= h && h <= p.voting_end_height;
      if (window) open.push_back(id);
    }
    if (open.empty()) return std::nullopt;
    const core::Hash& id = open[uniform(0, static_cast<int>(open.size()) - 1)];
    ++coverage_.votes;
    return sign(key,
                TransactionType::GovernanceVote{
                    core::encode_vote_choice(id, static_cast<std::uint8_t>(uniform(0, 2)))},
                {}, {});
  }

  core::Transaction sign(const fixtures::TestKey& key, TransactionType kind,
                         std::vector<TxInput> inputs, std::vector<TxOutput> outputs) {
    core::Transaction tx =
        core::Transaction::make(fixtures::fixed_clock()).with_type(std::move(kind));
    tx.inputs = std::move(inputs);
    tx.outputs = std::move(outputs);
    tx.nonce = next_nonce_++;
    return fixtures::signed_by(std::move(tx), key);
  }

  // An unspent output of the address that no other transaction of this block spends yet.
  template <class Filter>
  std::optional<core::UtxoEntry> pick_output(const core::Address& owner, Filter filter) {
    std::vector<const core::UtxoEntry*> candidates;
    for (const auto& [outpoint, entry] : state_.utxos) {
      if (!entry.spent && entry.recipient == owner && !used_.contains(outpoint) && filter(entry)) {
        candidates.push_back(&entry);
      }
    }
    if (candidates.empty()) return std::nullopt;
    const core::UtxoEntry chosen = *candidates[uniform(0, static_cast<int>(candidates.size()) - 1)];
    used_.insert({chosen.tx_hash, chosen.output_index});
    return chosen;
  }

  static TxInput outpoint_of(const core::UtxoEntry& e) {
    return TxInput{e.tx_hash, e.output_index, {}};
  }

  const fixtures::TestKey& pick_key() { return keys_[uniform(0, kAccounts - 1)]; }
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  std::mt19937_64 rng_;
  std::vector<fixtures::TestKey> keys_;
  fixtures::ChainBuilder builder_;
  storage::ChainState state_;
  GovernanceLedger governance_;
  StakeLedger stake_;
  std::map<core::Hash, core::Address> stakers_;  // Stake transaction id -> its sender
  std::map<core::Address, u128> greatest_weight_;
  std::set<storage::OutPoint> used_;
  std::uint64_t next_nonce_ = 1;
  Coverage coverage_;
};

TEST(GeneratedStakeChains, StakeWeightAndTalliesStayBackedByLockedCoins) {
  // The chain state words every transaction it refuses; the checks here are the point.
  fixtures::LogCapture quiet({storage::state_log(), governance_ledger_log(), runtime_log()},
                             spdlog::level::off);
  Coverage total;
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    GeneratedChain chain(seed);
    for (std::uint64_t b = 0; b < kBlocks; ++b) {
      if (!chain.step()) break;
    }
    const Coverage& c = chain.coverage();
    total.dropped += c.dropped;
    total.stakes += c.stakes;
    total.released_by_spend += c.released_by_spend;
    total.votes += c.votes;
    for (const auto& [id, p] : chain.governance().proposals) {
      total.carried_by_delegate += static_cast<int>(p.counted.size() - p.voters.size());
    }
  }
  // The runs met what the properties are about.
  EXPECT_GT(total.dropped, 50);
  EXPECT_GT(total.stakes, 100);
  EXPECT_GT(total.released_by_spend, 20);
  EXPECT_GT(total.votes, 100);
  EXPECT_GT(total.carried_by_delegate, 10);
}

}  // namespace
}  // namespace orvane::governance
