// Filling a block from the pending transactions: the byte and gas budgets, hand-back, the
// system transaction drop and the treasury withdrawal screen.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "consensus/records.h"
#include "core/records/transaction.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "node/production/detail/log.h"
#include "node/production/selection.h"

namespace orvane::node {
namespace {

using Fate = SelectionFate;
using T = core::TransactionType;

// Runs select_transactions over small hand-built pending lists and compares what ends up in the
// block, what is handed back and the fate of each entry. The helpers build transactions from fixed
// keys and a fixed clock, so a test can build the same value again and compare with ==. The block
// passed in starts with the producer's coinbase, and selection appends to it. The remaining
// arguments are the byte budget, the gas budget, the treasury and a withdrawal check, which is
// either a FakeTreasury callback or refuse_all. Fates line up by index with the pending list.
constexpr std::uint64_t kGas = consensus::kMaxBlockGas;

// The key, the spent output and the nonce all come from n, so different values of n give
// transactions that do not collide. The memo is attached after signing and serves to lengthen the
// encoding by at least memo_bytes.
core::Transaction transfer(std::uint8_t n, std::size_t memo_bytes = 0) {
  const fixtures::TestKey key = fixtures::test_key(n);
  core::Transaction tx =
      fixtures::signed_transfer(key, core::TxInput{fixtures::filled_hash(n), 0, {}},
                                fixtures::account(0x77), core::Amount{1000}, n);
  if (memo_bytes > 0) tx.memo = core::Bytes(memo_bytes, 0x5A);
  return tx;
}

// The clock is fixed, so two withdrawals of the same proposal differ in their nonce alone. The
// proposal hash is filled with the proposal byte, which FakeTreasury reads back from the first
// byte of the hash.
core::Transaction withdrawal(std::uint8_t proposal, std::uint64_t nonce) {
  core::Transaction tx =
      core::Transaction::make(fixtures::fixed_clock())
          .with_type(core::TransactionType::TreasuryWithdraw{fixtures::filled_hash(proposal)});
  tx.nonce = nonce;
  return tx;
}

core::Transaction coinbase() {
  return fixtures::coinbase_for(5, fixtures::account(0x01), fixtures::kFixedNow);
}

// Accepts a withdrawal of proposal p for `coins[p]` whole coins when the treasury covers them,
// and records the treasury value each check saw.
struct FakeTreasury {
  // Keyed by the first byte of the proposal hash. A proposal without an entry here is refused as
  // not found.
  std::map<std::uint8_t, std::uint64_t> coins;
  std::set<std::uint64_t> refused_nonces;  // refused as if their outputs were wrong
  // Grows by one entry per check, refused ones included, because the value is recorded before any
  // return.
  std::vector<core::u128> seen_values;

  // The callback holds a pointer to this object, so the FakeTreasury must outlive the selection
  // call that uses it. It must be given treasury withdrawals only, since the payload pointer is
  // dereferenced without a null test.
  WithdrawalCheck check() {
    return [this](const core::Transaction& tx,
                  core::u128 treasury) -> core::Result<governance::TreasuryWithdrawal> {
      seen_values.push_back(treasury);
      const core::Hash id = tx.tx_type.get_if<core::TransactionType::TreasuryWithdraw>()->payload;
      const auto found = coins.find(id.bytes[0]);
      if (refused_nonces.contains(tx.nonce)) {
        return core::fail(
            core::CoreError::governance_error("output amount does not match proposal amount"));
      }
      if (found == coins.end()) {
        return core::fail(core::CoreError::governance_error("proposal not found"));
      }
      // Coins are widened to 128 bits before the multiplication so the product in base units
      // cannot wrap at 64 bits. A treasury that matches the amount exactly still covers it.
      if (core::u128{found->second} * core::kBaseUnitsPerCoin > treasury) {
        return core::fail(core::CoreError::governance_error("insufficient treasury balance"));
      }
      // The amount is returned in whole coins, while the treasury argument is in base units.
      return governance::TreasuryWithdrawal{"target", id, found->second};
    };
  }
};

// A transaction of `kind` declaring `gas` as its gas limit; `nonce` keeps equal ones apart.
core::Transaction with_gas(T kind, std::uint64_t gas, std::uint64_t nonce) {
  core::Transaction tx =
      core::Transaction::make(fixtures::fixed_clock()).with_type(std::move(kind));
  tx.gas_limit = gas;
  tx.gas_price = 1;
  tx.nonce = nonce;
  return tx;
}

// The contract, its method and its arguments are the same in each call, so the nonce is what keeps
// two calls with equal gas apart.
core::Transaction call(std::uint64_t gas, std::uint64_t nonce) {
  const core::ContractExecPayload payload{fixtures::account(0x55), "run", {}, {}};
  return with_gas(T::ContractExecution{payload}, gas, nonce);
}

// For lists that hold no withdrawal. If selection did let this check decide an entry, the error
// would surface as a Dropped fate and fail the expectations.
WithdrawalCheck refuse_all() {
  return [](const core::Transaction&, core::u128) -> core::Result<governance::TreasuryWithdrawal> {
    return core::fail(core::CoreError::governance_error("not expected"));
  };
}

TEST(TransactionSelection, SizesAndBudget) {
  const std::vector<core::Transaction> txs{transfer(1), transfer(2, 40)};
  EXPECT_EQ(serialized_transactions_size(txs, 0),
            txs[0].to_bytes().size() + txs[1].to_bytes().size());
  EXPECT_EQ(serialized_transactions_size(txs, 10),
            10 + txs[0].to_bytes().size() + txs[1].to_bytes().size());
  // The sum wraps rather than saturates.
  EXPECT_EQ(serialized_transactions_size(txs, UINT64_MAX),
            txs[0].to_bytes().size() + txs[1].to_bytes().size() - 1);
  // A limit of 0 is raised to 1, while a nonzero one such as 2'000'000 passes through unchanged.
  EXPECT_EQ(transaction_budget(0), 1u);
  EXPECT_EQ(transaction_budget(2'000'000), 2'000'000u);
}

TEST(TransactionSelection, OneByteBudgetHandsEveryEntryBackAndKeepsTheProducerTransactions) {
  std::vector<core::Transaction> block{coinbase()};
  const std::vector<core::Transaction> pending{transfer(1), transfer(2), transfer(3)};
  // The coinbase alone is larger than the budget, yet it stays: selection decides about pending
  // entries and does not remove what the block already holds.
  const SelectionOutcome outcome = select_transactions(block, pending, 0, kGas, 0, refuse_all());
  EXPECT_EQ(block, std::vector<core::Transaction>{coinbase()});
  EXPECT_EQ(outcome.handed_back, pending);
  EXPECT_EQ(outcome.admitted, 0u);
  EXPECT_EQ(outcome.fates,
            (std::vector<Fate>{Fate::HandedBack, Fate::HandedBack, Fate::HandedBack}));
}

TEST(TransactionSelection, LargeOneHandedBackSmallerLaterOneAdmitted) {
  std::vector<core::Transaction> block{coinbase()};
  const core::Transaction small = transfer(1);
  const core::Transaction large = transfer(2, 500);
  const core::Transaction later_small = transfer(3);
  // Room for the coinbase and two small ones, not for the large one.
  const std::uint64_t budget =
      serialized_transactions_size(block, 0) + 2 * small.encoded_size() + 10;
  // After the coinbase and the first small transfer, the room left is one small transfer plus 10
  // bytes. The large one needs about 500 bytes more than a small one and goes back. Its size is
  // not charged and the scan goes on, so the later small one still fits.
  const SelectionOutcome outcome =
      select_transactions(block, {small, large, later_small}, budget, kGas, 0, refuse_all());
  EXPECT_EQ(block, (std::vector<core::Transaction>{coinbase(), small, later_small}));
  EXPECT_EQ(outcome.handed_back, std::vector<core::Transaction>{large});
  EXPECT_EQ(outcome.fates, (std::vector<Fate>{Fate::Admitted, Fate::HandedBack, Fate::Admitted}));
  EXPECT_EQ(outcome.admitted, 2u);

  // The producer transactions alone over the budget: nothing pending gets in.
  std::vector<core::Transaction> full{coinbase()};
  // The budget is one byte short of the coinbase. An unsigned "budget minus used" would wrap here
  // to a huge remainder and let the small transfer in.
  const SelectionOutcome none = select_transactions(
      full, {small}, serialized_transactions_size(full, 0) - 1, kGas, 0, refuse_all());
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(none.handed_back, std::vector<core::Transaction>{small});
}

// Contract transactions count their gas limits against the block's gas budget, as transactions
// count their bytes against the byte budget: what does not fit goes back, and later ones that
// fit still get in.
TEST(TransactionSelection, ContractGasBeyondTheBudgetIsHandedBack) {
  const std::uint64_t m = 1'000'000;
  const core::ContractDeployPayload deployed{{0, 'a', 's', 'm'}, {}, {}, {}, {}};
  const core::ContractUpgradePayload upgraded{fixtures::account(0x55), {1}, {}, {}};
  const core::Transaction deploy = with_gas(T::ContractDeployment{deployed}, 20 * m, 1);
  const core::Transaction upgrade = with_gas(T::ContractUpgrade{upgraded}, 20 * m, 2);
  // A transfer runs no contract: whatever its gas_limit field says, it declares no gas.
  core::Transaction transfer_with_gas = transfer(4);
  transfer_with_gas.gas_limit = 90 * m;
  // The fates must have one entry per pending transaction, because the loop below indexes both
  // lists with the same i.
  struct Case {
    const char* name;
    std::uint64_t gas_budget;
    std::vector<core::Transaction> pending;
    std::vector<Fate> fates;
  };
  // The limit is inclusive: 30M + 20M fills 50M and both calls get in. A call that is handed back
  // is not charged: 30M + 25M would be 55M, so the 25M call goes back, and the 20M call behind it
  // still brings the total to exactly 50M.
  const std::vector<Case> cases = {
      {"calls up to the budget exactly",
       50 * m,
       {call(30 * m, 1), call(20 * m, 2)},
       {Fate::Admitted, Fate::Admitted}},
      {"a call past the budget goes back, a smaller one behind it gets in",
       50 * m,
       {call(30 * m, 1), call(25 * m, 2), call(20 * m, 3)},
       {Fate::Admitted, Fate::HandedBack, Fate::Admitted}},
      {"deployments and upgrades count as calls do",
       50 * m,
       {deploy, upgrade, call(20 * m, 3)},
       {Fate::Admitted, Fate::Admitted, Fate::HandedBack}},
      {"kinds without a contract declare no gas",
       50 * m,
       {call(50 * m, 1), transfer_with_gas, call(1, 2)},
       {Fate::Admitted, Fate::Admitted, Fate::HandedBack}},
      {"the limit a node runs with",
       kGas,
       {call(kGas, 1), call(1, 2)},
       {Fate::Admitted, Fate::HandedBack}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Transaction> block{coinbase()};
    const SelectionOutcome outcome =
        select_transactions(block, c.pending, 2'000'000, c.gas_budget, 0, refuse_all());
    EXPECT_EQ(outcome.fates, c.fates);
    // The expected lists are rebuilt by splitting the pending list on the expected fate, so the
    // comparison also pins that both sides keep the pending order. Any fate other than Admitted
    // lands in handed_back, so a case with a Dropped entry would not work here.
    std::vector<core::Transaction> admitted{coinbase()};
    std::vector<core::Transaction> handed_back;
    for (std::size_t i = 0; i < c.pending.size(); ++i) {
      (c.fates[i] == Fate::Admitted ? admitted : handed_back).push_back(c.pending[i]);
    }
    EXPECT_EQ(block, admitted);
    EXPECT_EQ(outcome.handed_back, handed_back);
  }
}

TEST(TransactionSelection, SystemTransactionsFromThePendingListAreDroppedWithAWarning) {
  fixtures::LogCapture capture({detail::production_log()});
  core::Transaction dividend = core::Transaction::make(fixtures::fixed_clock())
                                   .with_type(core::TransactionType::DividendDistribution{});
  const core::Transaction cb = coinbase();
  std::vector<core::Transaction> block{coinbase()};
  const SelectionOutcome outcome =
      select_transactions(block, {cb, transfer(1), dividend}, 2'000'000, kGas, 0, refuse_all());
  // A dropped entry is neither in the block nor in handed_back, so a caller that returns
  // handed_back to its pool does not see it again. The pending coinbase is dropped even though it
  // equals the one in the block.
  EXPECT_EQ(outcome.fates, (std::vector<Fate>{Fate::Dropped, Fate::Admitted, Fate::Dropped}));
  EXPECT_TRUE(outcome.handed_back.empty());
  EXPECT_EQ(block.size(), 2u);
  EXPECT_EQ(capture.warnings(),
            (std::vector<std::string>{"Dropping system tx " + cb.hash().to_string() +
                                          " from mempool (coinbase/dividend are producer-built)",
                                      "Dropping system tx " + dividend.hash().to_string() +
                                          " from mempool (coinbase/dividend are producer-built)"}));
}

TEST(TransactionSelection, WithdrawalsAreScreenedAgainstTheRunningTreasury) {
  fixtures::LogCapture capture({detail::production_log()});
  FakeTreasury treasury;
  treasury.coins = {{1, 5}, {2, 8}, {3, 1}};
  const core::u128 coin = core::kBaseUnitsPerCoin;
  const core::Transaction unknown = withdrawal(9, 0);
  const core::Transaction five = withdrawal(1, 1);
  const core::Transaction five_again = withdrawal(1, 2);
  const core::Transaction eight = withdrawal(2, 3);
  const core::Transaction one = withdrawal(3, 4);

  std::vector<core::Transaction> block{coinbase()};
  // A budget with room for nothing beyond the coinbase: the accepted withdrawals are handed back
  // and still lower the treasury for the later ones.
  const SelectionOutcome outcome = select_transactions(
      block, {unknown, five, five_again, eight, one}, serialized_transactions_size(block, 0), kGas,
      12 * coin, treasury.check());
  // The treasury starts at 12 coins. The unknown proposal fails at 12, and five is accepted at 12,
  // leaving 7. Its repeat is checked at 7 and passes the check, but is dropped as a duplicate and
  // lowers nothing. Eight exceeds 7 and is dropped, so one also sees 7.
  EXPECT_EQ(treasury.seen_values,
            (std::vector<core::u128>{12 * coin, 12 * coin, 7 * coin, 7 * coin, 7 * coin}));
  EXPECT_EQ(outcome.fates, (std::vector<Fate>{Fate::Dropped, Fate::HandedBack, Fate::Dropped,
                                              Fate::Dropped, Fate::HandedBack}));
  EXPECT_EQ(outcome.handed_back, (std::vector<core::Transaction>{five, one}));
  EXPECT_EQ(capture.warnings(),
            (std::vector<std::string>{
                "Dropping invalid treasury withdrawal " + unknown.hash().to_string() +
                    " from mempool: proposal not found",
                "Dropping duplicate treasury withdrawal of proposal " +
                    fixtures::filled_hash(1).to_string(),
                "Dropping invalid treasury withdrawal " + eight.hash().to_string() +
                    " from mempool: insufficient treasury balance"}));
}

// A proposal is remembered only once its check succeeds. If it were remembered earlier, a
// malformed withdrawal would push out the valid one behind it.
TEST(TransactionSelection, RefusedWithdrawalDoesNotCountAsSeen) {
  FakeTreasury treasury;
  treasury.coins = {{1, 5}};
  treasury.refused_nonces = {1};
  std::vector<core::Transaction> block{coinbase()};
  const core::Transaction refused = withdrawal(1, 1);
  const core::Transaction valid = withdrawal(1, 2);
  const core::Transaction duplicate = withdrawal(1, 3);
  const SelectionOutcome outcome =
      select_transactions(block, {refused, valid, duplicate}, 2'000'000, kGas,
                          10 * core::kBaseUnitsPerCoin, treasury.check());
  // After the valid withdrawal takes 5 of the 10 coins, the remaining 5 would still cover the
  // third one, so its drop comes from the duplicate rule and not from a lack of funds.
  EXPECT_EQ(outcome.fates, (std::vector<Fate>{Fate::Dropped, Fate::Admitted, Fate::Dropped}));
  EXPECT_EQ(block.back(), valid);
}

}  // namespace
}  // namespace orvane::node
