/*
 * Covers the two steps of a dividend: splitting a vault total among stakers by weight, and
 * building the transaction that pays the result. The split is tested with plain numbers, where
 * each expected share can be redone by hand. The builder is tested on a chain state with a stubbed
 * split that records what it was asked, so the two steps can fail separately. Both work only at
 * positive multiples of the interval, and captured log lines show which refusals are silent and
 * which are reported.
 */
#include "governance/dividends.h"

#include <gtest/gtest.h>

#include "governance_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;

// Amounts are counted in units of kCoin, so expected payouts can be written as whole coins.
core::TxOutput payout(const core::Address& to, core::u128 coins) {
  return output_to(to, coins * kCoin);
}

TEST(DividendPayoutsTest, SharesInWholeCoinsByHand) {
  // Vault 10.7 coins -> 10; weights 3, 4 and 2.9 coins -> 9 coins in all (the zero weight is
  // no staker). Shares 10*3/9 = 3, 10*4/9 = 4, 10*2/9 = 2, in address order.
  const StakerWeights stakers = {{account(4), 2 * kCoin + 9 * kCoin / 10},
                                 {account(2), 4 * kCoin},
                                 {account(3), 0},
                                 {account(1), 3 * kCoin}};
  GovernanceLogs logs;
  // The shares add up to 3 + 4 + 2 = 9 of the 10 whole coins. The coin lost to truncation and the
  // 0.7 are not handed to anyone.
  auto payouts = compute_dividend_payouts(1440, 1440, 10 * kCoin + 7 * kCoin / 10, stakers);
  ASSERT_TRUE(payouts.has_value());
  EXPECT_EQ(*payouts, (std::vector<core::TxOutput>{payout(account(1), 3), payout(account(2), 4),
                                                   payout(account(4), 2)}));
  EXPECT_TRUE(logs.lines().empty());

  // A staker whose share truncates to nothing still gets its (zero) payout.
  auto tiny = compute_dividend_payouts(2880, 1440, 2 * kCoin,
                                       {{account(1), 10 * kCoin}, {account(2), kCoin}});
  ASSERT_TRUE(tiny.has_value());
  // Eleven coins of weight share 2 coins: 2*10/11 = 1 and 2*1/11 = 0. Unlike a staker of zero
  // weight, the second one stays in the list.
  EXPECT_EQ(*tiny, (std::vector<core::TxOutput>{payout(account(1), 1), payout(account(2), 0)}));
}

TEST(DividendPayoutsTest, NoneOffTheGridOrWithoutWeight) {
  const StakerWeights stakers = {{account(1), 5 * kCoin}};
  {
    GovernanceLogs logs;
    // Height 0 is a multiple of 1440 but still pays nothing, and an interval of 0 must be refused
    // before it is used as a divisor. None of the three refusals writes a line.
    EXPECT_FALSE(compute_dividend_payouts(0, 1440, kCoin, stakers));
    EXPECT_FALSE(compute_dividend_payouts(1441, 1440, kCoin, stakers));
    EXPECT_FALSE(compute_dividend_payouts(1440, 0, kCoin, stakers));
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    GovernanceLogs logs;
    EXPECT_FALSE(compute_dividend_payouts(2880, 1440, 3 * kCoin, {{account(1), 0}}));
    // The dividend number is height / interval, here 2880 / 1440 = 2.
    EXPECT_EQ(logs.lines(),
              std::vector<LogLine>{runtime_info(
                  "Dividend #2 (h=2880): vault=3000000000.00 recipients=0 total_ve=0 (no "
                  "eligible ve_weight), skipping")});
  }
  {
    GovernanceLogs logs;
    // The two weights add up to kCoin - 1, one unit short of a whole coin. The total in whole
    // coins would be 0 and cannot serve as a divisor, so this gets its own message, apart from the
    // one for no weight at all.
    EXPECT_FALSE(compute_dividend_payouts(1440, 1440, 3 * kCoin,
                                          {{account(1), kCoin / 2}, {account(2), kCoin / 2 - 1}}));
    EXPECT_EQ(logs.lines(), std::vector<LogLine>{runtime_info(
                                "Dividend #1 (h=1440): vault=3000000000.00 total_ve<1 ORVANE, "
                                "skipping")});
  }
}

TEST(DividendPayoutsTest, AboveTheCapTheSmallestSharesGo) {
  // 4098 stakers; the two with the smallest weight lose their payouts.
  StakerWeights stakers;
  std::vector<core::Address> by_weight;
  for (std::uint32_t i = 0; i < kDividendPayoutCap + 2; ++i) {
    core::AddressPayload payload{};
    // The two payload bytes together hold all of i, which keeps the 4098 addresses distinct. Byte
    // 0 runs downwards as the weight grows, so a cut made by address instead of by share would
    // drop the wrong stakers.
    payload[0] = static_cast<std::uint8_t>(0xFF - (i & 0xFF));  // weights not in address order
    payload[1] = static_cast<std::uint8_t>(i >> 8);
    const core::Address staker = core::Address::account_from_payload(payload);
    stakers[staker] = core::u128{i + 1} * kCoin;
    by_weight.push_back(staker);
  }
  GovernanceLogs logs;
  // The weights 1 to 4098 add up to 8,398,851 coins, so each coin of weight earns about 119 coins.
  // The two smallest shares are therefore 119 and 238, and truncation creates no ties that could
  // blur which ones go.
  auto payouts = compute_dividend_payouts(1440, 1440, core::u128{1'000'000'000} * kCoin, stakers);
  ASSERT_TRUE(payouts.has_value());
  ASSERT_EQ(payouts->size(), kDividendPayoutCap);
  // Choosing the largest shares must not leave the list in share order; the payouts are back in
  // address order afterwards.
  EXPECT_TRUE(std::is_sorted(payouts->begin(), payouts->end(), [](const auto& a, const auto& b) {
    return a.recipient < b.recipient;
  }));
  for (const core::TxOutput& p : *payouts) {
    EXPECT_NE(p.recipient, by_weight[0]);
    EXPECT_NE(p.recipient, by_weight[1]);
  }
  EXPECT_EQ(logs.lines(), std::vector<LogLine>{runtime_warning(
                              "Dividend #1: 4098 eligible stakers exceeds the 4096 payout cap; "
                              "smallest shares are dropped (burned with the vault remainder)")});
}

struct VaultChain {
  storage::ChainState state;
  std::vector<core::TxOutput> due = {payout(account(2), 9), payout(account(1), 4)};
  std::vector<std::pair<std::uint64_t, core::u128>> asked;

  DividendPayouts payouts() {
    // The callback captures this and writes to asked, so it must not outlive the VaultChain it
    // came from.
    return [this](std::uint64_t h, core::u128 total) -> std::optional<std::vector<core::TxOutput>> {
      asked.emplace_back(h, total);
      return due;
    };
  }
  std::optional<core::Transaction> build(std::uint64_t height) {
    return build_dividend_distribution(&state, 1440, height, payouts(),
                                       [] { return std::uint64_t{1'700'000'555}; });
  }
};

TEST(DividendDistributionTest, ListsTheVaultAndPaysThePayouts) {
  VaultChain chain;
  const core::Address vault = core::dividend_vault_address();
  // Only the first two outputs count towards the total of 15 coins. Lock data does not exclude an
  // output, while being spent or belonging to another address does.
  const core::UtxoEntry ten = add_output(chain.state, vault, 10 * kCoin);
  const core::UtxoEntry five = add_output(chain.state, vault, 5 * kCoin, text_bytes("any lock"));
  add_output(chain.state, vault, 70 * kCoin, {}, /*spent=*/true);
  add_output(chain.state, account(3), 70 * kCoin);

  GovernanceLogs logs;
  auto tx = chain.build(1440);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(chain.asked, (std::vector<std::pair<std::uint64_t, core::u128>>{{1440, 15 * kCoin}}));
  const auto* kind = tx->tx_type.get_if<core::TransactionType::DividendDistribution>();
  ASSERT_NE(kind, nullptr);
  const core::DividendPayload& payload = *kind->payload;
  EXPECT_EQ(payload.epoch, 1u);
  // Each vault output is listed with the hash and index of its entry. The second is expected with
  // empty lock data, although its entry carries some.
  EXPECT_EQ(payload.vault_utxos,
            (std::vector<core::VaultUtxo>{
                {ten.tx_hash, ten.output_index, output_to(vault, 10 * kCoin)},
                {five.tx_hash, five.output_index, output_to(vault, 5 * kCoin)}}));
  EXPECT_EQ(payload.payouts, chain.due);
  // The payouts appear twice, in the payload and as the outputs, both in the order the split
  // returned them. The consumed vault outputs stand only in the payload, which is why inputs stays
  // empty.
  EXPECT_EQ(tx->outputs, chain.due);
  EXPECT_EQ(tx->sender, vault);
  EXPECT_TRUE(tx->inputs.empty());
  EXPECT_EQ(tx->timestamp, 1'700'000'555u);
  EXPECT_EQ(tx->version, 1u);
  // The vault total divided by 10^9, as the line has always shown it.
  EXPECT_EQ(
      logs.lines(),
      std::vector<LogLine>{runtime_info("Dividend #1 (h=1440): vault=15000000000.00 payouts=2")});
}

TEST(DividendDistributionTest, NoneWhenNothingIsDue) {
  VaultChain chain;
  const core::Address vault = core::dividend_vault_address();
  {
    GovernanceLogs logs;
    // The vault is empty here too, yet no line says so: the height is checked before the vault is
    // looked at.
    EXPECT_FALSE(chain.build(1441));
    EXPECT_FALSE(chain.build(0));
    EXPECT_TRUE(logs.lines().empty());
  }
  add_output(chain.state, vault, 10 * kCoin, {}, /*spent=*/true);
  {
    GovernanceLogs logs;
    // The only vault output is spent, which counts as an empty vault. A null state is reported the
    // same way, with 4320 / 1440 = 3 as its number.
    EXPECT_FALSE(chain.build(2880));
    EXPECT_FALSE(
        build_dividend_distribution(nullptr, 1440, 4320, chain.payouts(), core::system_clock()));
    EXPECT_EQ(logs.lines(),
              (std::vector<LogLine>{runtime_info("Dividend #2 (h=2880): vault empty, skipping"),
                                    runtime_info("Dividend #3 (h=4320): vault empty, skipping")}));
  }
  // An empty vault ends the build before the split is asked.
  EXPECT_TRUE(chain.asked.empty());
  add_output(chain.state, vault, 10 * kCoin);
  GovernanceLogs logs;
  // Now the vault holds coins but the split declines, so no transaction is built and the builder
  // adds no line of its own.
  EXPECT_FALSE(build_dividend_distribution(
      &chain.state, 1440, 1440,
      [](std::uint64_t, core::u128) { return std::optional<std::vector<core::TxOutput>>{}; },
      core::system_clock()));
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace orvane::governance
