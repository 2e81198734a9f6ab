/*
 * Checks three lookups of the RPC interface: a transaction by its hash, the storage of a contract,
 * and the activity-point cost of an unlock. Each test fills an RpcState with stored blocks, a
 * pending pool or published tables, sends a request through call and compares the answer with the
 * expected text or JSON fields. The transaction lookup draws on several sources that have to
 * agree: the blocks within a window below the tip, the published view of pending transactions, and
 * the contract run records kept under block hashes. Changing the height, the pool or the
 * statistics between calls shows that an answer follows the state of the moment.
 */
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "fixtures/chain.h"
#include "fixtures/transactions.h"
#include "inline_support.h"
#include "temp_store.h"
#include "storage/block_reads.h"
#include "storage/contract_runs.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::test_key;
using K = core::TransactionType;

// Builds a transfer with three outputs: 5 units to account(2), 3 units of plain change to the
// sender, and 7 units to the sender under a stake lock. The lookup leaves out the plain change but
// keeps the locked output, so the expected answers list only 5 and 7. Signing comes last because
// the added outputs change what is signed.
core::Transaction transfer_with_change() {
  core::Transaction tx = fixtures::signed_transfer(
      test_key(1), {fixtures::filled_hash(0x31), 2, {}}, account(2), core::Amount{5});
  tx.outputs.push_back({test_key(1).address, core::Amount{3}, {}});
  tx.outputs.push_back({test_key(1).address, core::Amount{7}, core::make_stake_lock(900)});
  return fixtures::signed_by(tx, test_key(1));
}

// The prefix lets tests try several spellings of one hash: with "0x", with "0x" twice, and with
// none. The lookup accepts all three.
std::string hash_param(const core::Transaction& tx, std::string_view prefix = "0x") {
  return "[\"" + std::string(prefix) + core::to_hex(tx.hash().bytes) + "\"]";
}

TEST(GetTransactionByHash, FindsTransactionsOfTheRecentStoredBlocks) {
  TempStore store;
  const auto transfer = transfer_with_change();
  const auto coinbase = fixtures::coinbase_for(1, account(1), fixtures::kFixedNow);
  auto kinds = fixtures::signed_transaction_of_each_kind(test_key(1));
  // The copies taken from kinds get a new payload, which gives them hashes different from the
  // originals in block 2. Both versions can then be stored and looked up separately.
  auto reward_unlock = kinds[17];
  reward_unlock.tx_type.get_if<K::RewardUnlock>()->payload->amount = fixtures::kOneAndAHalfCoins;
  auto steps = kinds[19];
  steps.tx_type.get_if<K::StepUnlockRequest>()->payload->steps = 3;
  const auto in_genesis = fixtures::coinbase_for(0, account(9), fixtures::kFixedNow);
  store.put_block(0, {in_genesis});
  store.put_block(1, {coinbase, transfer});
  store.put_block(2, kinds);
  // With the tip at 4, a transaction in block 3 has 4 - 3 = 1 confirmation, and one in block 1 has
  // 3.
  store.put_block(3, {reward_unlock, steps});
  store.put(4, {0xde, 0xad});  // unreadable: skipped

  RpcState state;
  state.set_chain_height(4);
  state.set_database(store.storage());

  // In the expected text {A2} stands for the address of account(2) and {K1} for that of
  // test_key(1). The top-level amount of a transfer stays "0.0000", since its value is told by the
  // outputs, and those are in base units without decimals.
  EXPECT_EQ(
      call(state, "orv_getTransactionByHash", hash_param(transfer)),
      ok(R"({"amount":"0.0000","blockNumber":1,"confirmations":3,"debitedFrom":null,"inputs":[{"outputIndex":2,)"
         R"("prevTxHash":"0x3131313131313131313131313131313131313131313131313131313131313131"}],"isCoinbase":false,)"
         R"("outputs":[{"amount":"5","lockType":"transfer","recipient":"{A2}"},{"amount":"7","lockType":"stake",)"
         R"("recipient":"{K1}"}],"pending":false,"sender":"{K1}","timestamp":1750000000,"treasuryWithdraw":false,"txHash":")" +
         transfer.hash().to_string() + R"(","type":"transfer"})"));
  // A coinbase spends nothing and has no signer, so its inputs are empty and its sender is null.
  EXPECT_EQ(
      call(state, "orv_getTransactionByHash", hash_param(coinbase, "0x0x")),
      ok(R"({"amount":"0.0000","blockNumber":1,"confirmations":3,"debitedFrom":null,"inputs":[],"isCoinbase":true,)"
         R"("outputs":[{"amount":")" +
         core::u128_to_decimal(coinbase.outputs[0].amount.value) +
         R"(","lockType":"transfer","recipient":"{A1}"}],"pending":false,"sender":null,"timestamp":1750000000,)"
         R"("treasuryWithdraw":false,"txHash":")" +
         coinbase.hash().to_string() + R"(","type":"coinbase"})"));

  // Looks a transaction up by its bare hash and returns the result object. An error in the answer
  // is reported with the full text.
  const auto found = [&](const core::Transaction& tx) {
    const auto answer =
        nlohmann::json::parse(call(state, "orv_getTransactionByHash", hash_param(tx, "")));
    EXPECT_TRUE(answer["error"].is_null()) << answer.dump();
    return answer["result"];
  };
  // The position in this list is the transaction's tag and must match the order of kinds. A new
  // kind needs its name at the same index, or the size check below stops the test.
  const std::vector<std::string> names = {"transfer",
                                          "coinbase",
                                          "zelvance",
                                          "governance_vote",
                                          "governance_proposal",
                                          "treasury",
                                          "compliance",
                                          "register",
                                          "register_lease",
                                          "deregister",
                                          "stake",
                                          "unstake",
                                          "delegate",
                                          "slash",
                                          "contract_deploy",
                                          "contract_call",
                                          "dividend",
                                          "reward_unlock",
                                          "contract_upgrade",
                                          "step_unlock_request",
                                          "activity_report",
                                          "activity_unlock"};
  ASSERT_EQ(kinds.size(), names.size());
  for (std::size_t tag = 0; tag < kinds.size(); ++tag) {
    const auto result = found(kinds[tag]);
    EXPECT_EQ(result["type"], names[tag]) << tag;
    EXPECT_EQ(result["blockNumber"], 2u);
    // Tag 5, the treasury transaction, is the single kind here that takes money from the treasury
    // address. For the others debitedFrom is present but null.
    EXPECT_EQ(result["treasuryWithdraw"], tag == 5) << tag;
    EXPECT_EQ(result["debitedFrom"],
              tag == 5 ? nlohmann::json(core::treasury_address().to_string()) : nlohmann::json())
        << tag;
  }
  // Where the amount comes from depends on the kind: a reward unlock shows its payload amount, 1.5
  // coins, and a step unlock shows one coin per step, so 3 steps give "3.0000".
  EXPECT_EQ(found(kinds[5])["amount"], "0.0000");
  EXPECT_EQ(found(reward_unlock)["amount"], "1.5000");
  EXPECT_EQ(found(steps)["amount"], "3.0000");
  EXPECT_EQ(found(steps)["confirmations"], 1u);

  const std::string not_found =
      err(-32001, "Transaction not found (or older than the scan window)");
  // The genesis coinbase is stored in block 0, yet the answer is the same as for a hash that
  // exists nowhere, because the scan stops above block 0.
  EXPECT_EQ(call(state, "orv_getTransactionByHash", hash_param(in_genesis)), not_found);
  EXPECT_EQ(call(state, "orv_getTransactionByHash", "[\"" + std::string(64, '7') + "\"]"),
            not_found);
  // Block 1 is still in the store, but at height 0 there is no block to scan, so a transaction
  // found a moment ago is not found now.
  state.set_chain_height(0);
  EXPECT_EQ(call(state, "orv_getTransactionByHash", hash_param(transfer)), not_found);
}

TEST(GetTransactionByHash, ScansTwentyThousandBlocksBelowTheTip) {
  TempStore store;
  // The lowest block scanned is 25,000 - 20,000 = 5000. A transaction there is found with 20,000
  // confirmations, and one in block 4999 is already out of reach, which fixes the limit to the
  // exact block.
  const auto at_window_end = fixtures::coinbase_for(5000, account(1), fixtures::kFixedNow);
  const auto below_window = fixtures::coinbase_for(4999, account(2), fixtures::kFixedNow);
  store.put_block(5000, {at_window_end});
  store.put_block(4999, {below_window});
  RpcState state;
  state.set_chain_height(25'000);
  state.set_database(store.storage());
  const auto answer =
      nlohmann::json::parse(call(state, "orv_getTransactionByHash", hash_param(at_window_end)));
  EXPECT_EQ(answer["result"]["confirmations"], 20'000u) << answer.dump();
  EXPECT_EQ(call(state, "orv_getTransactionByHash", hash_param(below_window)),
            err(-32001, "Transaction not found (or older than the scan window)"));
}

// A transaction the mempool holds is answered as pending, with every key of a mined one and its
// block's keys null; once a block above the pool's height carries it, with that block; an
// unknown one stays not found.
TEST(GetTransactionByHash, TellsAPendingTransactionFromAnUnknownOne) {
  TempStore store;
  const auto transfer = transfer_with_change();
  const auto other = fixtures::coinbase_for(1, account(3), fixtures::kFixedNow);
  store.put_block(1, {other});
  RpcState state;
  state.set_chain_height(1);
  state.set_database(store.storage());
  // The first argument is the height at which the pool was taken. Only blocks above it can hold a
  // transaction that the view still lists as pending.
  state.publish_pending_pool(1, {{transfer.hash(), &transfer}});

  const auto answer = [&](const core::Transaction& tx) {
    return nlohmann::json::parse(call(state, "orv_getTransactionByHash", hash_param(tx)));
  };
  EXPECT_EQ(
      call(state, "orv_getTransactionByHash", hash_param(transfer)),
      ok(R"({"amount":"0.0000","blockNumber":null,"confirmations":null,"debitedFrom":null,"inputs":[{"outputIndex":2,)"
         R"("prevTxHash":"0x3131313131313131313131313131313131313131313131313131313131313131"}],"isCoinbase":false,)"
         R"("outputs":[{"amount":"5","lockType":"transfer","recipient":"{A2}"},{"amount":"7","lockType":"stake",)"
         R"("recipient":"{K1}"}],"pending":true,"sender":"{K1}","timestamp":1750000000,"treasuryWithdraw":false,"txHash":")" +
         transfer.hash().to_string() + R"(","type":"transfer"})"));
  EXPECT_EQ(answer(other)["result"]["pending"], false);

  // Mined in block 2 while the view still lists it: the block answers.
  store.put_block(2, {transfer});
  // The chain is now at 2 while the view is still that of height 1. This is the gap between a
  // block being stored and the pool being published again, and a mined transaction must not look
  // pending during it.
  state.set_chain_height(2);
  EXPECT_EQ(answer(transfer)["result"]["blockNumber"], 2u);
  EXPECT_EQ(answer(transfer)["result"]["pending"], false);

  // The pool lets it go; a newcomer replaces it, copied in.
  const auto newcomer = fixtures::signed_transfer(test_key(4), {fixtures::filled_hash(0x44), 0, {}},
                                                  account(5), core::Amount{9});
  // Publishing replaces the whole view and adds nothing to the old one. The transfer is no longer
  // in it and is answered from block 2 alone.
  state.publish_pending_pool(2, {{newcomer.hash(), &newcomer}});
  EXPECT_EQ(answer(newcomer)["result"]["pending"], true);
  EXPECT_EQ(answer(transfer)["result"]["blockNumber"], 2u);
  // An empty pool clears the view, so the newcomer, which is in no block, becomes unknown.
  state.publish_pending_pool(2, {});
  EXPECT_EQ(call(state, "orv_getTransactionByHash", hash_param(newcomer)),
            err(-32001, "Transaction not found (or older than the scan window)"));
}

// The view keeps what the lookup shows of a pending contract transaction, not its code or input.
TEST(GetTransactionByHash, APendingContractTransactionIsKeptWithoutItsCode) {
  TempStore store;
  RpcState state;
  state.set_database(store.storage());
  auto kinds = fixtures::signed_transaction_of_each_kind(test_key(1));
  // The three payloads total 250,000 bytes, far above the 10,000 allowed below for the whole view,
  // so keeping even one of them in full would fail the test.
  kinds[14].tx_type.get_if<K::ContractDeployment>()->payload->code = core::Bytes(100'000, 0x61);
  kinds[15].tx_type.get_if<K::ContractExecution>()->payload->args = core::Bytes(50'000, 0x62);
  kinds[18].tx_type.get_if<K::ContractUpgrade>()->payload->code = core::Bytes(100'000, 0x63);
  std::vector<PendingEntryRef> pool;
  // The hash is taken after the large payload is set, and the lookups below use that same hash.
  // The view therefore has to stay keyed by the hash it was given, not by one computed from its
  // shortened copy. The entries point into kinds, which must not be resized before they are
  // published.
  for (const std::size_t tag : {14, 15, 18}) pool.push_back({kinds[tag].hash(), &kinds[tag]});
  state.publish_pending_pool(0, pool);

  for (const std::size_t tag : {14, 15, 18}) {
    const auto answer =
        nlohmann::json::parse(call(state, "orv_getTransactionByHash", hash_param(kinds[tag])));
    EXPECT_EQ(answer["result"]["pending"], true) << tag << answer.dump();
    EXPECT_EQ(answer["result"]["type"], tag == 14   ? "contract_deploy"
                                        : tag == 15 ? "contract_call"
                                                    : "contract_upgrade");
    // Nothing has run yet.
    for (const char* key : {"runSucceeded", "runFailure", "runError"}) {
      EXPECT_TRUE(answer["result"].contains(key) && answer["result"][key].is_null()) << tag << key;
    }
  }
  // Adds up the encoded size of the transactions in the view itself, since the RPC answer would
  // not show whether code or input was kept.
  const std::size_t kept = state.pending_pool->read([](const PendingPoolView& view) {
    std::size_t bytes = 0;
    for (const auto& [hash, tx] : view.transactions) bytes += tx.encoded_size();
    return bytes;
  });
  EXPECT_LT(kept, 10'000u) << "the view holds the code or input of a pending transaction";
}

// A mined contract transaction says what became of its run, from the record kept under its
// block's hash; a block without one (or with one that does not read) leaves the node not knowing.
TEST(GetTransactionByHash, AMinedContractTransactionSaysWhetherItsRunSucceeded) {
  TempStore store;
  auto kinds = fixtures::signed_transaction_of_each_kind(test_key(1));
  const core::Transaction& deploy = kinds[14];
  const core::Transaction& call_tx = kinds[15];
  const core::Transaction& upgrade = kinds[18];
  const core::Transaction transfer = transfer_with_change();
  // The block is built first and stored by hand, because its header hash is needed as the key of
  // the run record. Its order matters too: the transfer is at position 0, the deployment at 1, the
  // call at 2 and the upgrade at 3.
  const core::Block recorded = TempStore::block_at(1, {transfer, deploy, call_tx, upgrade});
  store.put(1, recorded.to_bytes());
  storage::WriteBatch batch;
  // The runs name transactions by their position in the block, so 1 is the deployment and 2 the
  // call. Position 3 is left out on purpose, to get an upgrade whose outcome is not known. The
  // record is only staged in the batch here and reaches the store with the write that follows.
  ASSERT_TRUE(storage::add_contract_runs(
      store.storage(), batch, recorded.header.hash(),
      {{1, storage::RunOutcome::succeeded, ""},
       {2, storage::RunOutcome::out_of_gas, "out of gas: fuel exhausted"}}));
  ASSERT_TRUE(store.storage().write(batch, storage::Durability::kLogged));
  // The same kinds in a block whose record is damaged.
  auto others = fixtures::signed_transaction_of_each_kind(test_key(2));
  const core::Block damaged = TempStore::block_at(2, {others[15]});
  store.put(2, damaged.to_bytes());
  // A single byte under the block's hash does not decode as a run record. The lookup must then
  // answer as if there were no record, with null fields and no error.
  ASSERT_TRUE(store.storage().tree_insert(storage::kTransactionsTree, damaged.header.hash().bytes,
                                          core::Bytes{7}));

  RpcState state;
  state.set_chain_height(2);
  state.set_database(store.storage());
  // This local type hides the Case with method, params and expected that other tests use. Null in
  // succeeded means that the outcome is not known, which differs from false, a run that failed.
  struct Case {
    const char* name;
    const core::Transaction* tx;
    nlohmann::json succeeded, failure, error;
  };
  const std::vector<Case> cases = {
      {"a deployment that ran", &deploy, true, nullptr, nullptr},
      {"a call out of gas", &call_tx, false, "out of gas", "out of gas: fuel exhausted"},
      {"an upgrade the record does not name", &upgrade, nullptr, nullptr, nullptr},
      {"a call in a block whose record does not read", &others[15], nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        nlohmann::json::parse(call(state, "orv_getTransactionByHash", hash_param(*c.tx)));
    const nlohmann::json& result = answer["result"];
    EXPECT_EQ(result["pending"], false) << answer.dump();
    EXPECT_EQ(result["runSucceeded"], c.succeeded);
    EXPECT_EQ(result["runFailure"], c.failure);
    EXPECT_EQ(result["runError"], c.error);
  }
  // A transaction that runs no contract has none of the keys.
  const auto plain =
      nlohmann::json::parse(call(state, "orv_getTransactionByHash", hash_param(transfer)));
  // The transfer sits in the same recorded block as the contract transactions, so it is its kind,
  // not a lack of records, that keeps the run keys out of its answer.
  EXPECT_FALSE(plain["result"].contains("runSucceeded")) << plain.dump();
}

TEST(GetTransactionByHash, RefusesBadHashesAndAMissingDatabase) {
  const RpcState state;
  // The cases follow the order of the checks. A missing or non-string parameter fails first, then
  // the hex, where 63 digits cannot form whole bytes, then the length, where 62 digits give 31
  // bytes. Only a well-formed hash gets as far as the database, which was never set here.
  const std::vector<Case> cases = {
      {"orv_getTransactionByHash", "[]", err(-32602, "Invalid params: expected tx hash")},
      {"orv_getTransactionByHash", "[7]", err(-32602, "Invalid params: expected tx hash")},
      {"orv_getTransactionByHash", "[\"0x" + std::string(63, 'a') + "\"]",
       err(-32602, "Invalid tx hash hex")},
      {"orv_getTransactionByHash", "[\"" + std::string(62, 'a') + "\"]",
       err(-32602, "Invalid tx hash: expected 32 bytes")},
      {"orv_getTransactionByHash", "[\"" + std::string(64, 'a') + "\"]",
       err(-32001, "Node database unavailable")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
}

TEST(GetContractStorage, ListsOrLooksUpOneKey) {
  RpcState state;
  // Key 02 is stored with an empty value, so that it can be told from key 03, which is not stored.
  // Both answer with an empty value, and only the exists field separates them.
  state.contract_storage->set(
      {{fixtures::contract_at(4).to_string(), {{{0x01}, {0xff}}, {{0x02}, {}}}}});
  const std::string listed = ok(
      R"({"address":"{C4}","count":2,"entries":[{"key":"01","value":"ff"},{"key":"02","value":""}]})");
  // The expected message takes its reason from the address parser, so rewording that error does
  // not break this test.
  const auto bad_address = core::Address::from_str("ovk1");
  // A second parameter that is not a string, such as 5, is ignored and the full list comes back. A
  // key is echoed as it was sent, prefix included, while the position in the hex error counts from
  // after the prefix. An address without storage gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"orv_getContractStorage", R"(["{C4}"])", listed},
      {"orv_getContractStorage", R"(["{C4}", 5])", listed},
      {"orv_getContractStorage", R"(["{C4}", "0x01"])",
       ok(R"({"address":"{C4}","exists":true,"key":"0x01","value":"ff"})")},
      {"orv_getContractStorage", R"(["{C4}", "0x0x02"])",
       ok(R"({"address":"{C4}","exists":true,"key":"0x0x02","value":""})")},
      {"orv_getContractStorage", R"(["{C4}", "03"])",
       ok(R"({"address":"{C4}","exists":false,"key":"03","value":""})")},
      {"orv_getContractStorage", R"(["{C4}", "0xzz"])",
       err(-32602, "invalid key hex: Invalid character 'z' at position 0")},
      {"orv_getContractStorage", R"(["{A1}"])", ok(R"({"address":"{A1}","count":0,"entries":[]})")},
      {"orv_getContractStorage", "[]", err(-32602, "Invalid params: expected contract address")},
      {"orv_getContractStorage", R"(["ovk1"])",
       err(-32602, "Invalid contract address: " + bad_address.error().to_string())},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
}

TEST(GetActivityUnlockCost, PricesTheAmountAgainstTheAddressPoints) {
  RpcState state;
  state.activity_stats->set(nlohmann::json{{"holders", 0}, {"rate", 100}});
  // The balances are text. The one for account(2) is not a number, which leads to a balance of 0
  // below.
  state.activity_points->set({{account(1).to_string(), "500"}, {account(2).to_string(), "+x"}});
  // At rate 100 one coin, 10^18 base units, costs 1 point, so a balance of 500 covers it.
  const std::string one_coin =
      R"({"affordable":true,"balanceAp":"500","costAp":"1","rate":100,"rateOrvaPerAp":1.0})";
  // A cost is rounded up to a whole point, so even 100 base units cost 1. Without an address the
  // balance shows as 0 but affordable stays true, unlike for an address whose balance counts as 0.
  const std::string one_hundred_units =
      R"({"affordable":true,"balanceAp":"0","costAp":"1","rate":100,"rateOrvaPerAp":1.0})";
  // An amount may be a JSON integer or decimal text, with a leading plus or spaces around it.
  // Signs without digits, negative numbers, exponents and fractions are refused, and zero has an
  // error of its own. One thousand coins are 10^21 base units, too many for a 64-bit integer, so
  // that amount is sent as text; it costs 1000 points against a balance of 500.
  const std::vector<Case> cases = {
      {"orv_getActivityUnlockCost", R"(["{A1}", "1000000000000000000"])", ok(one_coin)},
      {"orv_getActivityUnlockCost", R"(["{A1}", 1000000000000000000])", ok(one_coin)},
      {"orv_getActivityUnlockCost", R"(["{A1}", "1000000000000000000000"])",
       ok(R"({"affordable":false,"balanceAp":"500","costAp":"1000","rate":100,"rateOrvaPerAp":1.0})")},
      {"orv_getActivityUnlockCost", R"([5, "100"])", ok(one_hundred_units)},
      {"orv_getActivityUnlockCost", R"([null, "+100"])", ok(one_hundred_units)},
      {"orv_getActivityUnlockCost", R"([null, " 100 "])", ok(one_hundred_units)},
      // An unreadable balance counts as none.
      {"orv_getActivityUnlockCost", R"(["{A2}", "100"])",
       ok(R"({"affordable":false,"balanceAp":"0","costAp":"1","rate":100,"rateOrvaPerAp":1.0})")},
      {"orv_getActivityUnlockCost", R"(["{A1}"])",
       err(-32602, "Invalid params: expected amount (raw u128)")},
      {"orv_getActivityUnlockCost", R"(["{A1}", "-100"])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", "1e3"])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", ""])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", "+"])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", 100.0])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", -1])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", null])", err(-32602, "Invalid amount")},
      {"orv_getActivityUnlockCost", R"(["{A1}", 0])", err(-32602, "amount must be > 0")},
      {"orv_getActivityUnlockCost", R"(["{A1}", "0"])", err(-32602, "amount must be > 0")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;

  // The holder count feeds the cost; the shown rate is the statistics' own.
  state.activity_stats->set(nlohmann::json{{"holders", 150}, {"rate", 81}});
  // The same coin now costs 2 points instead of 1. The last field is the shown rate divided by
  // 100, so 81 becomes 0.81.
  EXPECT_EQ(
      call(state, "orv_getActivityUnlockCost", R"(["{A1}", "1000000000000000000"])"),
      ok(R"({"affordable":true,"balanceAp":"500","costAp":"2","rate":81,"rateOrvaPerAp":0.81})"));
  // Without statistics the answer equals the first one, so the defaults act like no holders and a
  // rate of 100.
  state.activity_stats->set(nullptr);
  EXPECT_EQ(call(state, "orv_getActivityUnlockCost", R"(["{A1}", "1000000000000000000"])"),
            ok(one_coin));
}

}  // namespace
}  // namespace orvane::rpc
