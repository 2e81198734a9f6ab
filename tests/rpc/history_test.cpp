/*
 * Checks the entries that orv_getTransactions gives for an address. A test writes hand-made blocks
 * into a TempStore, builds an RpcState over it with a chosen tip, and compares the JSON answer
 * with the expected one. Together the tests fix how an entry's direction, amount and counterparty
 * follow from the address's part in the transaction, how far back the search goes, and how
 * gas-burn records are merged in.
 */
#include <gtest/gtest.h>

#include "core/rules/lock_data.h"
#include "fixtures/transactions.h"
#include "inline_support.h"
#include "temp_store.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::test_key;
using K = core::TransactionType;

constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

// The tip is set by hand and need not be a stored block. Confirmations count from it: with tip 3
// an entry of block 1 shows 3 - 1 = 2.
RpcState state_on(const TempStore& store, std::uint64_t tip) {
  RpcState state;
  state.set_database(store.storage());
  state.set_chain_height(tip);
  return state;
}

// Fails the calling test if the answer carries an error, so an expected empty array means that the
// call succeeded and found nothing.
nlohmann::json history(const RpcState& state, const std::string& address) {
  const auto response =
      nlohmann::json::parse(call(state, "orv_getTransactions", "[\"" + address + "\"]"));
  EXPECT_TRUE(response["error"].is_null());
  return response["result"]["transactions"];
}

// All these transfers spend the same input, so tests that need several alike pass different nonces
// to give each its own hash; entries with a repeated hash would be merged.
core::Transaction transfer(const core::Address& to, core::u128 amount, std::uint64_t nonce = 0) {
  return fixtures::signed_transfer(test_key(1), {fixtures::filled_hash(0x31), 2, {}}, to,
                                   core::Amount{amount}, nonce);
}

// The entry as its JSON text without the hash and timestamp, which the test checks apart.
std::string shape(nlohmann::json entry) {
  entry.erase("txHash");
  entry.erase("timestamp");
  return entry.dump();
}

TEST(History, ACoinbaseToTheAddressIsIncoming) {
  TempStore store;
  auto coinbase = fixtures::coinbase_for(1, account(1), fixtures::kFixedNow);
  // 16636 tenths of a coin are 1663.6 coins, shown with four decimals as "1663.6000".
  coinbase.outputs[0].amount.value = 16636 * kCoin / 10;
  store.put_block(1, {coinbase});
  const RpcState state = state_on(store, 3);
  EXPECT_EQ(
      call(state, "orv_getTransactions", R"(["{A1}"])"),
      ok(R"({"transactions":[{"amount":"1663.6000","blockNumber":1,"confirmations":2,"counterparty":"",)"
         R"("direction":"in","fee":"0.0000","timestamp":1750000000,"txHash":")" +
         coinbase.hash().to_string() + R"(","type":"coinbase"}]})"));
}

TEST(History, DirectionAmountAndCounterpartyByRole) {
  TempStore store;
  const std::string a = test_key(1).address.to_string();
  const std::string b = account(2).to_string();
  auto pay = transfer(account(2), 3 * kCoin);
  // The 7 coins go back to the sender as change. They must not count in either view: the sender's
  // entry and the receiver's both show 3.0000. The outputs changed after signing, so the
  // transaction is signed again.
  pay.outputs.push_back({test_key(1).address, core::Amount{7 * kCoin}, {}});
  pay = fixtures::signed_by(pay, test_key(1));
  const auto to_self = transfer(test_key(1).address, 2 * kCoin, 1);
  auto kinds = fixtures::signed_transaction_of_each_kind(test_key(1));
  auto delegate = kinds[12];
  delegate.outputs.clear();
  auto call_tx = kinds[15];
  call_tx.outputs.clear();
  auto steps = kinds[19];
  // One step shows as one whole coin, so 120 steps become the amount "120.0000".
  steps.tx_type.get_if<K::StepUnlockRequest>()->payload->steps = 120;
  auto stake = kinds[10];
  // With a payload amount of zero, the 5 coins in the output under the stake lock are the only
  // source left for the shown amount.
  stake.tx_type.get_if<K::Stake>()->payload.amount.value = 0;
  stake.outputs = {{test_key(1).address, core::Amount{5 * kCoin}, core::make_stake_lock(99)},
                   {account(2), core::Amount{0}, {}}};
  store.put_block(2, {pay, to_self});
  store.put_block(3, {delegate, call_tx, steps, stake});
  const RpcState state = state_on(store, 3);

  const auto of_a = history(state, a);
  // Six transactions are stored but five come back: the contract call, stripped of its outputs,
  // gives its sender no entry.
  ASSERT_EQ(of_a.size(), 5u) << of_a.dump();
  // Newest block first, transaction order within a block.
  EXPECT_EQ(of_a[0]["txHash"], delegate.hash().to_string());
  EXPECT_EQ(
      shape(of_a[0]),
      R"({"amount":"0.0000","blockNumber":3,"confirmations":0,"counterparty":"","direction":"self","fee":"0.0000","type":"delegate"})");
  EXPECT_EQ(
      shape(of_a[1]),
      R"({"amount":"120.0000","blockNumber":3,"confirmations":0,"counterparty":"","direction":"self","fee":"0.0000","type":"step_unlock_request"})");
  // A stake naming no amount shows what it locked; the zero output elsewhere names the counterparty.
  EXPECT_EQ(shape(of_a[2]),
            R"({"amount":"5.0000","blockNumber":3,"confirmations":0,"counterparty":")" + b +
                R"(","direction":"self","fee":"0.0000","type":"stake"})");
  EXPECT_EQ(of_a[3]["txHash"], pay.hash().to_string());
  EXPECT_EQ(of_a[3]["timestamp"], pay.timestamp);
  EXPECT_EQ(shape(of_a[3]),
            R"({"amount":"3.0000","blockNumber":2,"confirmations":1,"counterparty":")" + b +
                R"(","direction":"out","fee":"0.0000","type":"transfer"})");
  EXPECT_EQ(
      shape(of_a[4]),
      R"({"amount":"2.0000","blockNumber":2,"confirmations":1,"counterparty":"","direction":"self","fee":"0.0000","type":"transfer"})");

  // The stake in block 3 also has an output to this address, but of zero, and that earns it no
  // entry here.
  const auto of_b = history(state, b);
  ASSERT_EQ(of_b.size(), 1u) << of_b.dump();
  EXPECT_EQ(shape(of_b[0]),
            R"({"amount":"3.0000","blockNumber":2,"confirmations":1,"counterparty":")" + a +
                R"(","direction":"in","fee":"0.0000","type":"transfer"})");

  // The address in capitals, with its first three characters put back in lower case, matches
  // nothing and yields an empty list instead of an error.
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 3, "ov1");
  EXPECT_EQ(history(state, upper), nlohmann::json::array());
}

TEST(History, FiftyNewestEntriesWithinTenThousandBlocks) {
  TempStore store;
  const std::uint64_t tip = 10'100;
  // Sixty blocks, 10,100 down to 10,041, hold one transfer each, so the limit of fifty cuts the
  // list at block 10,051.
  for (std::uint64_t i = 0; i < 60; ++i) store.put_block(tip - i, {transfer(account(2), kCoin, i)});
  const RpcState state = state_on(store, tip);
  const auto entries = history(state, account(2).to_string());
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front()["blockNumber"], tip);
  EXPECT_EQ(entries.back()["blockNumber"], tip - 49);

  // With tip 10,005 the window reaches down to 10,005 - 10,000 = 5. Block 5 is still inside and
  // block 4 is just outside.
  TempStore sparse;
  sparse.put_block(5, {transfer(account(2), kCoin, 1)});
  sparse.put_block(4, {transfer(account(2), kCoin, 2)});
  sparse.put_block(0, {transfer(account(2), kCoin, 3)});
  const auto window = history(state_on(sparse, 10'005), account(2).to_string());
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0]["blockNumber"], 5);
  // The genesis block is never read, not even at tip 0.
  EXPECT_EQ(history(state_on(sparse, 0), account(2).to_string()), nlohmann::json::array());
}

TEST(History, GasBurnsFollowTheirBlockAndRepeatedHashesGo) {
  TempStore store;
  const core::Address burn = core::gas_burn_address();
  const auto paid_to_burn = transfer(burn, kCoin / 2);
  const auto other = transfer(account(2), kCoin, 1);
  store.put_block(7, {paid_to_burn, other});
  const RpcState state = state_on(store, 7);
  const core::Hash contract_tx = fixtures::filled_hash(0x5C);
  // The first record repeats the hash of a transaction already listed and is dropped. The second
  // has a hash of its own and stays. The third belongs to block 6, which is not in the store, and
  // gives no entry.
  state.set_gas_burn_records({{paid_to_burn.hash(), core::Amount{kCoin}, 7},
                              {contract_tx, core::Amount{kCoin / 4}, 7},
                              {fixtures::filled_hash(0x5D), core::Amount{kCoin}, 6}});
  const auto entries = history(state, burn.to_string());
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["txHash"], paid_to_burn.hash().to_string());
  EXPECT_EQ(entries[0]["direction"], "in");
  // A burn entry in the tip block shows 1 confirmation, where a transaction entry at the tip shows
  // 0. Its timestamp comes from the block header.
  EXPECT_EQ(entries[1], (nlohmann::json{{"amount", "0.2500"},
                                        {"blockNumber", 7},
                                        {"confirmations", 1},
                                        {"counterparty", ""},
                                        {"direction", "burn"},
                                        {"fee", "0.0000"},
                                        {"timestamp", TempStore::block_at(7).header.timestamp},
                                        {"txHash", contract_tx.to_string()},
                                        {"type", "burn"}}));
  // The burn records count only for the gas-burn address itself.
  EXPECT_EQ(history(state, account(2).to_string()).size(), 1u);
}

}  // namespace
}  // namespace orvane::rpc
