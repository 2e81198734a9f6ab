/*
 * Drives orv_stake and orv_unstake against an RpcState whose chain height, spendable outputs and
 * locked outputs are set by hand. A request object without a signature is answered with an
 * unsigned transaction to sign. The same object with signature fields, or a signed transaction as
 * a hex string, puts a transaction in the pending queue. Taking the pending transactions empties
 * that queue, so a later check sees just what was queued since. Two tests go on to fold the
 * transactions into a StakeLedger, which ties the unlock height written by the RPC to the record
 * the ledger derives.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "fixtures/transactions.h"
#include "governance/stake_ledger.h"
#include "inline_support.h"
#include "method_calls.h"
#include "rpc/methods/staking.h"
#include "rpc/params.h"
#include "server_support.h"
#include "method_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::test_key;
using governance::StakingVault;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// With no outputs set, both calls must fail with their own code: -32013 for a missing lock and
// -32010 for missing funds. A refused call must also leave the pending queue empty.
TEST(StakeMethods, FreshStateRefusesUnstakeAndAnUncoveredStake) {
  const RpcState state;
  EXPECT_EQ(call(state, "orv_unstake", R"([{"from":"{A1}"}])"),
            err(-32013, "stake is still locked: no staking lock found for address"));
  EXPECT_EQ(call(state, "orv_stake", R"([{"from":"{A1}","amount":"10","lockBlocks":100}])"),
            err(-32010, "insufficient balance: have 0 raw, need 10 raw"));
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// The message must pick the smallest unlock height, not the first one listed: 900 comes first
// here, yet 820 is named. The distance is 820 - 100 = 720 blocks, which the duration text turns
// into one hour. The text {A1} in the parameters stands for the address of account(1), the key
// under which the outputs are stored.
TEST(StakeMethods, UnstakeNamesTheEarliestLockWhenNothingIsReleasable) {
  const RpcState state;
  state.set_chain_height(100);
  const std::string a1 = account(1).to_string();
  state.stake_locked_utxos->set({{a1,
                                  {RpcLockedUtxo{hex64(1), 0, "5", 900, true},
                                   RpcLockedUtxo{hex64(2), 1, "5", 820, false}}}});
  EXPECT_EQ(
      call(state, "orv_unstake", R"([{"from":"{A1}"}])"),
      err(-32013,
          "stake is still locked: earliest batch unlocks at height 820 (720 blocks / ~1h 0m remaining), "
          "current height 100"));
}

// The texts follow from 12 blocks a minute, so 720 blocks make an hour and 17,280 a day. Units are
// cut, not rounded: 719 blocks are 59m, and 17,999 are 1d 0h because minutes are dropped once
// there are days. Anything under a minute still reads 1m, zero included. The largest count gives
// the text of about 2^64 seconds, not of five times as many, so the seconds figure stays within 64
// bits.
TEST(StakeMethods, LockDurationTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1m"},           {1, "1m"},
      {12, "1m"},          {24, "2m"},
      {719, "59m"},        {720, "1h 0m"},
      {17'279, "23h 59m"}, {17'280, "1d 0h"},
      {17'999, "1d 0h"},   {kU64Max, "213503982334601d 7h"}};
  for (const auto& [blocks, text] : cases) EXPECT_EQ(format_lock_duration(blocks), text) << blocks;
}

// No outputs are set, so a request that got past the field checks would fail for lack of funds
// instead. That these cases give -32602 shows that the fields are judged before the balance is.
TEST(StakeMethods, RequestFieldErrorsInTheirOrder) {
  const RpcState state;
  // Where several fields are bad, the expected error belongs to the one checked first: address,
  // then amount, then lockBlocks. The "+0" case shows it, since its lockBlocks is "x" but the
  // amount is refused. An amount must be a string, while lockBlocks must be a positive whole JSON
  // number, so "100", 100.5, -3 and 0 are refused alike. Parameters that hold no object, such as
  // [] and [5], are taken for the raw form and answered with its error.
  const std::vector<Case> cases = {
      {"orv_stake", "[]", err(-32602, "Invalid params: expected raw tx hex")},
      {"orv_unstake", "[5]", err(-32602, "Invalid params: expected raw tx hex")},
      {"orv_stake", R"([{"amount":"5","lockBlocks":1}])",
       err(-32602, "missing or invalid address")},
      {"orv_unstake", R"([{"from":"ov1zz"}])",
       err(-32602, "invalid address ov1zz: " + core::Address::from_str("ov1zz").error().message())},
      {"orv_stake", R"([{"from":"{A1}","amount":5,"lockBlocks":1}])",
       err(-32602, std::string(kAmountFormHint))},
      {"orv_stake", R"([{"from":"{A1}","amount":"-5","lockBlocks":1}])",
       err(-32602, "invalid amount: -5")},
      {"orv_stake", R"([{"from":"{A1}","amount":"0"}])", err(-32602, "amount must be > 0")},
      {"orv_stake", R"([{"from":"{A1}","amount":"+0","lockBlocks":"x"}])",
       err(-32602, "amount must be > 0")},
      {"orv_stake", R"([{"from":"{A1}","amount":"5"}])", err(-32602, "lockBlocks must be > 0")},
      {"orv_stake", R"([{"from":"{A1}","amount":"5","lockBlocks":"100"}])",
       err(-32602, "lockBlocks must be > 0")},
      {"orv_stake", R"([{"from":"{A1}","amount":"5","lockBlocks":100.5}])",
       err(-32602, "lockBlocks must be > 0")},
      {"orv_stake", R"([{"from":"{A1}","amount":"5","lockBlocks":-3}])",
       err(-32602, "lockBlocks must be > 0")},
      {"orv_stake", R"([{"from":"{A1}","amount":"5","lockBlocks":0}])",
       err(-32602, "lockBlocks must be > 0")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
}

// Outputs are taken in listed order, and reading stops once the sum covers the amount. The third
// output is malformed on purpose: it does harm only if the selection gets as far as reading it.
TEST(StakeMethods, SelectionTakesListedOutputsUntilTheAmountIsCovered) {
  const RpcState state;
  state.set_chain_height(40);
  const core::Address from = account(1);
  state.spendable_utxos->set(
      {{from.to_string(),
        {RpcUtxo{hex64(1), 0, "3"}, RpcUtxo{hex64(2), 7, "4"}, RpcUtxo{"not a hash", 0, "x"}}}});
  const auto request = [&](std::string amount) {
    return nlohmann::json::array(
        {{{"from", from.to_string()}, {"amount", amount}, {"lockBlocks", 50}}});
  };
  // The first two outputs give 3 + 4 = 7, short of 8, so the third is read and its amount "x" ends
  // the call with an internal error instead of being skipped.
  EXPECT_EQ(error_of(state, "orv_stake", request("8")), (RpcError{-32603, "bad utxo amount"}));

  // Exactly 7 is covered by the first two outputs, so the malformed third is not reached and no
  // change output is made.
  const auto exact = result_of(state, "orv_stake", request("7"));
  const core::Transaction tx = decoded_raw(exact);
  EXPECT_EQ(exact.at("txType"), "Stake");
  // A signing request names no txHash: the id is only known once the witness is in.
  EXPECT_FALSE(exact.contains("txHash"));
  // The transaction type keeps the lock length of 50 as requested, while the output carries an
  // absolute height: 40 + 1 + 50 = 91.
  EXPECT_EQ(tx.tx_type, core::TransactionType(core::TransactionType::Stake{{core::Amount{7}, 50}}));
  EXPECT_EQ(tx.sender, from);
  EXPECT_EQ(tx.inputs, (std::vector<core::TxInput>{{fixtures::filled_hash(1), 0, {}},
                                                   {fixtures::filled_hash(2), 7, {}}}));
  // The lock counts from the first block that can carry the stake.
  EXPECT_EQ(tx.outputs,
            (std::vector<core::TxOutput>{{from, core::Amount{7}, core::make_stake_lock(91)}}));

  // For 6 the same two outputs are spent, since 3 alone is too little. The surplus 7 - 6 = 1
  // returns to the sender as a second output without a lock, after the staked one.
  const core::Transaction change = decoded_raw(result_of(state, "orv_stake", request("6")));
  EXPECT_EQ(change.outputs,
            (std::vector<core::TxOutput>{{from, core::Amount{6}, core::make_stake_lock(91)},
                                         {from, core::Amount{1}, {}}}));
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// The unlock height is chain height + 1 + lock and must fit in 64 bits. At height 100 a lock of
// max - 100 would need max + 1 and is refused, while max - 101 lands exactly on max and passes. A
// wrapped sum would give a tiny unlock height and free the stake at once.
TEST(StakeMethods, ALockThatWouldPassTheLargestHeightIsRefused) {
  const RpcState state;
  state.set_chain_height(100);
  const core::Address from = account(1);
  state.spendable_utxos->set({{from.to_string(), {RpcUtxo{hex64(1), 0, "10"}}}});
  const auto request = [&](std::uint64_t lock) {
    return nlohmann::json::array(
        {{{"from", from.to_string()}, {"amount", "10"}, {"lockBlocks", lock}}});
  };
  EXPECT_EQ(error_of(state, "orv_stake", request(kU64Max - 100)),
            (RpcError{-32602,
                      "lockBlocks 18446744073709551515 too large: the unlock height would pass "
                      "18446744073709551615"}));
  EXPECT_EQ(error_of(state, "orv_stake", request(kU64Max)).code, -32602);
  const core::Transaction longest =
      decoded_raw(result_of(state, "orv_stake", request(kU64Max - 101)));
  EXPECT_EQ(longest.outputs.at(0).lock_data, core::make_stake_lock(kU64Max));
  // With one argument at the maximum and the other at zero, the added 1 alone overflows, and the
  // helper reports that as no value instead of wrapping to 0.
  EXPECT_EQ(stake_unlock_height(kU64Max, 0), std::nullopt);
}

// Sets just the height and the transactions, and leaves the other header fields at their defaults.
// The height matters to the ledger tests: it has to be one above the chain height at which the
// stake was built.
core::Block block_at(std::uint64_t height, std::vector<core::Transaction> txs) {
  core::Block block;
  block.header.height = height;
  block.transactions = std::move(txs);
  return block;
}

// A tier spans 6,000,000 blocks, so the three locks sit exactly on a boundary and must give tiers
// 2, 3 and 4. An unlock height counted from 100 instead of 101 would be only 5,999,999 blocks away
// from the block that carries the first stake, and 5,999,999 / 6,000,000 + 1 is tier 1. The
// request and the fold must therefore count from the same block.
TEST(StakeMethods, AStakeAtATierBoundaryKeepsItsTierOnceFolded) {
  for (const std::uint64_t lock :
       {std::uint64_t{6'000'000}, std::uint64_t{12'000'000}, std::uint64_t{18'000'000}}) {
    const RpcState state;
    state.set_chain_height(100);
    const core::Address from = account(1);
    state.spendable_utxos->set({{from.to_string(), {RpcUtxo{hex64(1), 0, "1000"}}}});
    const auto answer =
        result_of(state, "orv_stake",
                  nlohmann::json::array(
                      {{{"from", from.to_string()}, {"amount", "1000"}, {"lockBlocks", lock}}}));
    governance::StakeLedger ledger;
    governance::fold_stake_ledger(ledger, block_at(101, {decoded_raw(answer)}), {}, {});
    const auto* record = ledger.vault.stake_record(from);
    ASSERT_NE(record, nullptr) << lock;
    EXPECT_EQ(record->lock_blocks, lock);
    EXPECT_EQ(record->unlock_height, 101 + lock);
    EXPECT_EQ(record->max_tier(), governance::lock_tier(lock));
    EXPECT_EQ(record->max_tier(), lock / 6'000'000 + 1);
  }
}

// A lock is reached when its height is at or below the chain height: at 50 the locks at 20 and 50
// are released and the one at 51 stays. Inputs are sorted by unlock height, and the two at 50 keep
// their listed order, which gives hashes 2, 1, 3. The sum 2 + 1 + 1,500,000,000,000,000,000 goes
// into a single output without a lock.
TEST(StakeMethods, UnstakeReleasesTheReachedLocksInHeightOrder) {
  const RpcState state;
  state.set_chain_height(50);
  const core::Address from = account(1);
  state.stake_locked_utxos->set(
      {{from.to_string(),
        {RpcLockedUtxo{hex64(1), 0, "1", 50, false}, RpcLockedUtxo{hex64(2), 1, "2", 20, true},
         RpcLockedUtxo{hex64(3), 2, "1500000000000000000", 50, false},
         RpcLockedUtxo{hex64(4), 3, "9", 51, false}}}});
  const auto answer =
      result_of(state, "orv_unstake", nlohmann::json::array({{{"from", from.to_string()}}}));
  const core::Transaction tx = decoded_raw(answer);
  EXPECT_EQ(answer.at("txType"), "Unstake");
  EXPECT_FALSE(answer.contains("txHash"));
  EXPECT_EQ(answer.at("releasedRaw"), "1500000000000000003");
  EXPECT_EQ(answer.at("released"), core::format_amount(core::Amount{1'500'000'000'000'000'003ULL}));
  EXPECT_EQ(answer.at("summary").at("type"), "Unstake");
  EXPECT_TRUE(tx.tx_type.is<core::TransactionType::Unstake>());
  EXPECT_EQ(tx.inputs, (std::vector<core::TxInput>{{fixtures::filled_hash(2), 1, {}},
                                                   {fixtures::filled_hash(1), 0, {}},
                                                   {fixtures::filled_hash(3), 2, {}}}));
  EXPECT_EQ(tx.outputs,
            (std::vector<core::TxOutput>{{from, core::Amount{1'500'000'000'000'000'003ULL}, {}}}));

  // Both bad entries unlock at 10, so they count as reached at height 50 and must be parsed. A
  // stored value that can't be read fails the whole unstake instead of dropping that lock from the
  // sum. The rfind call at position 0 tests for a prefix, which leaves the parser's own wording
  // open.
  state.stake_locked_utxos->set({{from.to_string(), {RpcLockedUtxo{"zz", 0, "1", 10, true}}}});
  EXPECT_EQ(error_of(state, "orv_unstake", nlohmann::json::array({{{"from", from.to_string()}}}))
                .message.rfind("bad marker hash: ", 0),
            0u);
  state.stake_locked_utxos->set(
      {{from.to_string(), {RpcLockedUtxo{hex64(1), 0, "1.5", 10, true}}}});
  EXPECT_EQ(error_of(state, "orv_unstake", nlohmann::json::array({{{"from", from.to_string()}}})),
            (RpcError{-32603, "bad marker amount"}));
}

// In the raw form the method name does not choose the kind: an unstake goes through orv_stake, a
// stake through orv_unstake, and a delegate vote is accepted as well. What counts is the decoded
// transaction itself.
TEST(StakeMethods, RawFormIsModeBlindAndChecksKindValidityAndSignature) {
  const RpcState state;
  const auto key = test_key(1);
  const auto every = fixtures::signed_transaction_of_each_kind(key);
  const auto of_kind = [&](std::uint32_t index) { return every.at(index); };
  const core::Transaction unstake_tx =
      of_kind(core::TransactionType::index_of<core::TransactionType::Unstake>());
  const core::Transaction stake_tx =
      of_kind(core::TransactionType::index_of<core::TransactionType::Stake>());
  const core::Transaction vote_tx =
      of_kind(core::TransactionType::index_of<core::TransactionType::DelegateVote>());
  const auto raw = [](const core::Transaction& tx) {
    return nlohmann::json::array({core::to_hex(tx.to_bytes())});
  };

  LogCapture log;
  for (const auto& [method, tx] : std::vector<std::pair<std::string, core::Transaction>>{
           {"orv_stake", unstake_tx}, {"orv_unstake", stake_tx}, {"orv_stake", vote_tx}}) {
    EXPECT_EQ(result_of(state, method, raw(tx)), (nlohmann::json{{"result", "ok"},
                                                                 {"txHash", tx.hash().to_string()},
                                                                 {"txType", tx.tx_type.debug()}}));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "[STAKE] staking tx submitted: type=" + tx.tx_type.debug()));
    // Taking the queue here also empties it, so the next round can again expect exactly one
    // transaction.
    EXPECT_EQ(state.take_pending_transactions(), std::vector{tx});
  }

  core::Transaction unsigned_stake = stake_tx;
  unsigned_stake.signature.reset();
  // The timestamp is set to zero before signing, so the signature matches the altered content and
  // the refusal must come from validate, not from the signature check.
  core::Transaction stale = fixtures::signed_by(
      [&] {
        auto t = stake_tx;
        t.timestamp = 0;
        return t;
      }(),
      key);
  const auto stale_error = stale.validate();
  ASSERT_FALSE(stale_error);
  // These are the same three bytes as the "000102" case below, decoded here to obtain the error
  // text that the RPC answer has to carry.
  const auto junk = core::Transaction::from_bytes_plain(core::Bytes{0, 1, 2});
  ASSERT_FALSE(junk);
  const std::vector<std::pair<nlohmann::json, RpcError>> cases = {
      {nlohmann::json::array({"0x" + core::to_hex(stake_tx.to_bytes())}),
       {-32602, "Invalid hex: Invalid character 'x' at position 1"}},
      {nlohmann::json::array({"abc"}), {-32602, "Invalid hex: Odd number of digits"}},
      {nlohmann::json::array({"000102"}), {-32602, "Deserialize failed: " + junk.error().text}},
      {raw(of_kind(0)), {-32012, "Transaction is not a stake/unstake tx"}},
      {raw(stale), {-32012, "validate_basic failed: " + stale_error.error().to_string()}},
      {raw(unsigned_stake), {-32000, "Transaction signature missing or invalid"}},
  };
  for (const auto& [params, expected] : cases)
    EXPECT_EQ(error_of(state, "orv_unstake", params), expected) << params;
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// The road of a wallet's stake: the signing request, the wallet's signature, the signed call,
// and the fold of the block that carries what was queued.
TEST(StakeMethods, ASignedStakeIsQueuedAndTheFoldCountsIt) {
  const auto key = test_key(1);
  const std::string owner = key.address.to_string();
  const core::u128 amount = 1'000 * kCoin;
  // Makes at most four attempts, each with a fresh state so that nothing queued earlier carries
  // over. The loop is left by the break at its end or by a failed ASSERT, which returns from the
  // test.
  for (int attempt = 0;; ++attempt) {
    const RpcState state;
    state.set_chain_height(200);
    state.spendable_utxos->set(
        {{owner, {RpcUtxo{hex64(9), 1, core::u128_to_decimal(amount + 5)}}}});
    nlohmann::json request = {
        {"from", owner}, {"amount", core::u128_to_decimal(amount)}, {"lockBlocks", 17'280}};
    const auto phase1 = result_of(state, "orv_stake", nlohmann::json::array({request}));
    const core::Transaction built = decoded_raw(phase1);
    EXPECT_EQ(phase1.at("signingHash"), built.signing_hash().to_string());
    EXPECT_TRUE(state.take_pending_transactions().empty());

    // Adding the signature fields to the unchanged request turns it into the second call. Height
    // and outputs must still be the same, because the node rebuilds the transaction from them and
    // checks the signature against the result.
    request.update(signature_fields(built, key));
    const auto phase2 = respond(state, "orv_stake", nlohmann::json::array({request}));
    // The rebuild only equals the signed transaction within the same second.
    if (phase2.error && built.timestamp != core::system_unix_seconds() && attempt < 3) continue;
    ASSERT_FALSE(phase2.error) << phase2.error->message;
    const auto queued = state.take_pending_transactions();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(phase2.result->at("txHash"), queued[0].hash().to_string());
    EXPECT_FALSE(phase1.contains("txHash"));

    // The same signature attached by the wallet itself goes in through the raw form.
    const core::Transaction attached = fixtures::signed_by(built, key);
    EXPECT_EQ(attached, queued[0]);
    EXPECT_EQ(
        result_of(state, "orv_unstake", nlohmann::json::array({core::to_hex(attached.to_bytes())}))
            .at("txHash"),
        attached.hash().to_string());
    EXPECT_EQ(state.take_pending_transactions(), queued);
    EXPECT_EQ(result_of(state, "orv_sendRawTransaction",
                        nlohmann::json::array({core::to_hex(attached.to_bytes())})),
              (nlohmann::json{{"txHash", attached.hash().to_string()}}));
    EXPECT_EQ(state.take_pending_transactions(), queued);

    // The stake was built at height 200, so block 201 is the first that can carry it. The ledger
    // must count the requested amount and leave out the 5 raw units of change.
    governance::StakeLedger ledger;
    governance::fold_stake_ledger(ledger, block_at(201, queued), {}, {});
    ASSERT_NE(ledger.vault.stake_record(key.address), nullptr);
    EXPECT_EQ(ledger.vault.staked_amount(key.address), amount);
    EXPECT_EQ(ledger.vault.stake_record(key.address)->lock_blocks, 17'280u);
    // orv_getStake answers from the vault held by the state, so the folded vault has to be handed
    // over before the query.
    state.set_staking_vault(ledger.vault);
    state.set_chain_height(201);
    const auto view = result_of(state, "orv_getStake", nlohmann::json::array({owner}));
    EXPECT_EQ(view.at("staked"), core::u128_to_decimal(amount));
    EXPECT_EQ(view.at("record").at("unlockHeight"), 201u + 17'280u);
    break;
  }
}

// The chain moved on between the two calls: the stake rebuilt at the new height is not the one
// signed, but the one phase 1 answered with, sent back as "raw", is queued.
TEST(StakeMethods, ASignatureOverAStakeBuiltAtAnEarlierHeightHoldsForTheRequestThatWasSigned) {
  const auto key = test_key(1);
  const RpcState state;
  state.set_chain_height(200);
  state.spendable_utxos->set({{key.address.to_string(), {RpcUtxo{hex64(9), 1, "10"}}}});
  nlohmann::json request = {{"from", key.address.to_string()}, {"amount", "10"}, {"lockBlocks", 5}};
  const nlohmann::json phase_one = result_of(state, "orv_stake", nlohmann::json::array({request}));
  const core::Transaction built = decoded_raw(phase_one);
  // One block more moves the rebuilt unlock height from 200 + 1 + 5 = 206 to 207. The content
  // differs from what was signed, so the signature no longer fits.
  state.set_chain_height(201);
  request.update(signature_fields(built, key));
  EXPECT_EQ(
      error_of(state, "orv_stake", nlohmann::json::array({request})),
      (RpcError{-32000,
                "Invalid transaction signature (checked against the transaction this call rebuilt; "
                "send the signing request's \"raw\" beside the signature so that the transaction "
                "which was signed is checked)"}));
  EXPECT_TRUE(state.take_pending_transactions().empty());

  // With "raw" present the signature is checked against that transaction instead of a rebuilt one,
  // so the lock at 206 stays as signed although the chain is now at 201.
  request["raw"] = phase_one.at("raw");
  const core::Transaction expected = fixtures::signed_by(built, key);
  EXPECT_EQ(result_of(state, "orv_stake", nlohmann::json::array({request})),
            (nlohmann::json{{"txHash", expected.hash().to_string()}}));
  EXPECT_EQ(state.take_pending_transactions(), std::vector{expected});
}

}  // namespace
}  // namespace orvane::rpc
