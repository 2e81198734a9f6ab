/*
 * Exercises the RPC methods that delegate a vote, list delegations, and report voting power and
 * dividend weight. Tests load a fresh RpcState with whatever stakes, delegation map, height or
 * epoch length they need, send a request through the shared call helpers and compare the answer or
 * the error. For delegation they also look at the pending queue: an unsigned build or a refusal
 * must leave it empty, while a signed delegation must land there. Expected weights follow from
 * amount times lock multiplier, with sums that stop at the 128-bit maximum.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "fixtures/transactions.h"
#include "inline_support.h"
#include "method_calls.h"
#include "rpc/methods/governance.h"
#include "server_support.h"
#include "method_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using core::TransactionType;
using fixtures::account;
using fixtures::test_key;

// Below 6,000,000 blocks a stake counts once, from 18,000,000 four times.
constexpr std::uint64_t kTier1 = 100;
// This sits exactly on the bound where the factor becomes four, so a stake of 7 with this lock
// weighs 28, while the same stake with kTier1 weighs 7.
constexpr std::uint64_t kTier4 = 18'000'000;

// Builds a vault from (address, amount, lock) triples. A refused stake is reported with
// EXPECT_TRUE and not ASSERT_TRUE, because gtest's fatal assertions return void and can't be used
// in a function that returns a value.
governance::StakingVault vault_of(
    const std::vector<std::tuple<core::Address, core::u128, std::uint64_t>>& stakes) {
  governance::StakingVault vault;
  for (const auto& [address, amount, lock] : stakes)
    EXPECT_TRUE(vault.add_stake(address, amount, lock, 1));
  return vault;
}

TEST(Delegate, RequestFormWithoutFundsAnswersTheUnsignedDelegation) {
  // Nothing is loaded into the state: no stakes, coins or height. Building a delegation must work
  // for an address that holds nothing.
  const RpcState state;
  const std::string a = account(1).to_string();
  const std::string b = account(2).to_string();
  const auto answer =
      result_of(state, "orv_delegate", nlohmann::json::array({{{"from", a}, {"delegate", b}}}));
  // The raw transaction in the answer is decoded, and the other fields are checked against it, so
  // a summary or hash that disagrees with the bytes to be signed would fail.
  const core::Transaction tx = decoded_raw(answer);
  EXPECT_EQ(answer.at("summary"),
            (nlohmann::json{{"from", a},
                            {"recipients", nlohmann::json::array()},
                            {"type", "DelegateVote(DelegatePayload { delegate: " + b + " })"}}));
  EXPECT_EQ(answer.at("txType"), "DelegateVote");
  // No txHash before the witness is in: the id covers it.
  EXPECT_FALSE(answer.contains("txHash"));
  // The client signs this hash, so it must be the one the decoded transaction gives itself.
  EXPECT_EQ(answer.at("signingHash"), tx.signing_hash().to_string());
  EXPECT_EQ(tx.tx_type, core::TransactionType(TransactionType::DelegateVote{{account(2)}}));
  // A delegation moves no coins. The sender field alone says whose vote it is, as there are no
  // inputs to derive it from.
  EXPECT_TRUE(tx.inputs.empty() && tx.outputs.empty());
  EXPECT_EQ(tx.sender, account(1));

  // To oneself is built like any other.
  EXPECT_EQ(decoded_raw(result_of(state, "orv_delegate",
                                  nlohmann::json::array({{{"from", a}, {"delegate", a}}})))
                .sender,
            account(1));
  // Both requests above carried no signature, so neither may have reached the queue.
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

TEST(Delegate, RefusalsOfBothForms) {
  const RpcState state;
  const auto key = test_key(1);
  const auto every = fixtures::signed_transaction_of_each_kind(key);
  // The fixture holds one signed transaction per kind, placed by type index, so index_of picks the
  // wanted kind without relying on a literal position.
  const core::Transaction& delegation =
      every.at(TransactionType::index_of<TransactionType::DelegateVote>());
  const core::Transaction& stake = every.at(TransactionType::index_of<TransactionType::Stake>());
  // Flipping the lowest bit of the last signature byte keeps the length and encoding intact, so
  // the transaction still decodes and passes basic validation, and it is the signature check that
  // refuses it.
  core::Transaction forged = delegation;
  forged.signature->back() ^= 1;
  // With timestamp 0 the transaction still decodes but fails validate(). The assertion below
  // guarantees there is an error to read when the expected text is put together.
  core::Transaction stale = delegation;
  stale.timestamp = 0;
  const auto stale_error = stale.validate();
  ASSERT_FALSE(stale_error);
  const auto raw = [](const core::Transaction& tx) {
    return nlohmann::json::array({core::to_hex(tx.to_bytes())});
  };
  // Taken from the parser itself, so the cases below check how the method wraps the text and don't
  // pin the parser's wording.
  const std::string bad_address = core::Address::from_str("ov1zz").error().message();

  // The cases follow a request's way through the method: parameter shape, hex, decoding,
  // transaction kind, basic validation, signature. The last three use the object form. Where both
  // addresses are malformed, the error names ov1zz, so "from" is read before "delegate".
  const std::vector<std::pair<nlohmann::json, RpcError>> cases = {
      {nlohmann::json::array(), {-32602, "Invalid params: expected raw tx hex"}},
      {nlohmann::json::array({5}), {-32602, "Invalid params: expected raw tx hex"}},
      {nlohmann::json::array({"0x" + core::to_hex(delegation.to_bytes())}),
       {-32602, "Invalid hex: Invalid character 'x' at position 1"}},
      {nlohmann::json::array({"abc"}), {-32602, "Invalid hex: Odd number of digits"}},
      {nlohmann::json::array({"000102"}),
       {-32602, "Deserialize failed: " +
                    core::Transaction::from_bytes_plain(core::Bytes{0, 1, 2}).error().text}},
      {raw(stake), {-32012, "Transaction is not a DelegateVote tx"}},
      {raw(stale), {-32012, "validate_basic failed: " + stale_error.error().to_string()}},
      {raw(forged), {-32000, "Transaction signature missing or invalid"}},
      {nlohmann::json::array({{{"delegate", account(2).to_string()}}}),
       {-32602, "missing or invalid address"}},
      {nlohmann::json::array({{{"from", "ov1zz"}, {"delegate", "ov1yy"}}}),
       {-32602, "invalid address ov1zz: " + bad_address}},
      {nlohmann::json::array({{{"from", account(1).to_string()}, {"delegate", 3}}}),
       {-32602, "missing or invalid address"}},
  };
  // Printing params on failure shows which case broke, since all of them share this one assertion.
  for (const auto& [params, expected] : cases)
    EXPECT_EQ(error_of(state, "orv_delegate", params), expected) << params;
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

TEST(Delegate, ASignedDelegationIsQueuedInEitherForm) {
  const auto key = test_key(1);
  const core::Transaction delegation = fixtures::signed_transaction_of_each_kind(key).at(
      TransactionType::index_of<TransactionType::DelegateVote>());
  {
    // The capture has to exist before the call, or the log line written during submission would be
    // missed.
    const RpcState state;
    LogCapture log;
    EXPECT_EQ(result_of(state, "orv_delegate",
                        nlohmann::json::array({core::to_hex(delegation.to_bytes())})),
              (nlohmann::json{{"result", "ok"},
                              {"txHash", delegation.hash().to_string()},
                              {"txType", delegation.tx_type.debug()}}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "[DELEGATE] delegate tx submitted: sender=Some(" +
                                                      key.address.to_string() + ")"));
    // The queue must hold exactly the submitted transaction, unchanged and only once.
    EXPECT_EQ(state.take_pending_transactions(), std::vector{delegation});
  }
  // The built transaction carries a timestamp in whole seconds, so the second phase can fail when
  // the clock ticks between the two calls. Such a failure is retried up to three times, each with
  // a fresh state. An error within the same second, or on the fourth attempt, fails the test.
  for (int attempt = 0;; ++attempt) {
    const RpcState state;
    nlohmann::json request = {{"from", key.address.to_string()},
                              {"delegate", account(2).to_string()}};
    const auto phase1 = result_of(state, "orv_delegate", nlohmann::json::array({request}));
    const core::Transaction built = decoded_raw(phase1);
    // The second request repeats the same from and delegate and adds the signature made over the
    // transaction of the first phase.
    request.update(signature_fields(built, key));
    const auto phase2 = respond(state, "orv_delegate", nlohmann::json::array({request}));
    if (phase2.error && built.timestamp != core::system_unix_seconds() && attempt < 3) continue;
    ASSERT_FALSE(phase2.error) << phase2.error->message;
    const auto queued = state.take_pending_transactions();
    // Must stop the test here, because the next check reads queued[0].
    ASSERT_EQ(queued.size(), 1u);
    // The signed answer is the finisher's own, with the signed hash.
    EXPECT_EQ(*phase2.result, (nlohmann::json{{"txHash", queued[0].hash().to_string()}}));
    EXPECT_FALSE(phase1.contains("txHash"));
    break;
  }
}

TEST(Delegations, ListsOneAddressOrTheWholeMap) {
  const RpcState state;
  const std::string a1 = account(1).to_string(), a2 = account(2).to_string(),
                    a3 = account(3).to_string();
  state.set_staking_vault(
      vault_of({{account(1), 10, kTier1}, {account(2), 7, kTier4}, {account(3), 5, kTier1}}));
  // The map takes arbitrary text as a key, and a1 and a3 delegate to each other, so the answers
  // below also show that a cycle does no harm.
  state.delegations->set({{a1, a3}, {a2, a3}, {"not an address", a3}, {a3, a1}});

  const auto of = [&](const nlohmann::json& address) {
    return result_of(state, "orv_getDelegations", nlohmann::json::array({address}));
  };
  // Incoming entries come in text order, so "not an address" precedes the ov1 texts. It is listed
  // but adds no weight: 10 from a1 plus 7 x 4 from a2 gives 38. The address's own 5 is kept apart.
  EXPECT_EQ(of(a3), (nlohmann::json{{"address", a3},
                                    {"delegate", a1},
                                    {"incoming", {"not an address", a1, a2}},
                                    {"incomingVeWeight", "38"},
                                    {"selfVeWeight", "5"}}));
  EXPECT_EQ(of(a2), (nlohmann::json{{"address", a2},
                                    {"delegate", a3},
                                    {"incoming", nlohmann::json::array()},
                                    {"incomingVeWeight", "0"},
                                    {"selfVeWeight", "28"}}));
  // Keys are exact texts: the same address in upper case finds no entry but still has its weight.
  const std::string upper_a3 = "ov1" + upper(a3.substr(3));
  // Makes sure the mixed-case text parses as an address, so the null delegate below comes from the
  // key lookup and not from a refused parameter.
  ASSERT_TRUE(core::Address::from_str(upper_a3));
  EXPECT_EQ(of(upper_a3), (nlohmann::json{{"address", upper_a3},
                                          {"delegate", nullptr},
                                          {"incoming", nlohmann::json::array()},
                                          {"incomingVeWeight", "0"},
                                          {"selfVeWeight", "5"}}));
  // A text that is no address is refused, whatever key the map holds under it.
  const auto unreadable = core::Address::from_str("not an address");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(call(state, "orv_getDelegations", R"(["not an address"])"),
            err(-32602, "Invalid address: " + unreadable.error().message()));
  const nlohmann::json whole = {
      {"delegations", {{a1, a3}, {a2, a3}, {"not an address", a3}, {a3, a1}}}};
  // A parameter that isn't a string is treated like a missing one and yields the whole map, unlike
  // a malformed string, which is an error.
  EXPECT_EQ(of(5), whole);
  EXPECT_EQ(result_of(state, "orv_getDelegations", nlohmann::json::array()), whole);
}

TEST(VotingPower, OwnAndDelegatedWeights) {
  const RpcState state;
  state.set_chain_height(77);
  const std::string a1 = account(1).to_string(), a2 = account(2).to_string(),
                    a3 = account(3).to_string();
  state.set_staking_vault(
      vault_of({{account(1), 10, kTier1}, {account(2), 7, kTier4}, {account(3), 5, kTier1}}));
  const std::string upper_a1 = "ov1" + upper(a1.substr(3));
  // a3 delegates to a1 and a2 to a3: a1 counts a3's weight only, and the upper-case entry nothing.
  state.delegations->set({{a3, a1}, {a2, a3}, {account(4).to_string(), upper_a1}});
  // Delegation is not passed on: a2's 28 goes to a3 and stops there, so a1 has 10 + 5 = 15 and not
  // 43.
  EXPECT_EQ(result_of(state, "orv_getVotingPower", nlohmann::json::array({a1})),
            (nlohmann::json{{"address", a1},
                            {"blockNumber", 77},
                            {"delegatedVeWeight", "5"},
                            {"ownVeWeight", "10"},
                            {"votingPower", "15"}}));
  // Having delegated does not take an address's own weight away.
  EXPECT_EQ(result_of(state, "orv_getVotingPower", nlohmann::json::array({a3})).at("votingPower"),
            "33");
  // An address with neither stake nor delegators gets zero, not an error.
  EXPECT_EQ(result_of(state, "orv_getVotingPower", nlohmann::json::array({account(5).to_string()}))
                .at("votingPower"),
            "0");

  // These two methods answer with the address error's to_string() alone, while orv_delegate puts
  // its own prefix and the offending text before message().
  const std::string bad = core::Address::from_str("ov1zz").error().to_string();
  EXPECT_EQ(error_of(state, "orv_getVotingPower", nlohmann::json::array({7})),
            (RpcError{-32602, "Invalid params: expected address"}));
  EXPECT_EQ(error_of(state, "orv_getVotingPower", nlohmann::json::array()),
            (RpcError{-32602, "Invalid params: expected address"}));
  EXPECT_EQ(error_of(state, "orv_getVotingPower", nlohmann::json::array({"ov1zz"})),
            (RpcError{-32602, bad}));
  EXPECT_EQ(error_of(state, "orv_getGovernanceRewards", nlohmann::json::array({"ov1zz"})),
            (RpcError{-32602, bad}));

  // Weights past 2^128 - 1 stop there.
  const core::u128 half = core::kU128Max / 2;
  // Only the vault is replaced, so a3 still delegates to a1. Half is 2^127 - 1, and four times
  // that already passes the maximum, so each weight is capped by itself and their sum must be
  // capped again instead of wrapping round.
  state.set_staking_vault(vault_of({{account(1), half, kTier4}, {account(3), half, kTier4}}));
  EXPECT_EQ(result_of(state, "orv_getVotingPower", nlohmann::json::array({a1})).at("votingPower"),
            core::u128_to_decimal(core::kU128Max));
}

TEST(GovernanceRewards, TheDividendWeightIsWrittenWithAllItsDigits) {
  const RpcState state;
  state.set_chain_height(12);
  state.set_reward_epoch_blocks(1440);
  const std::string a1 = account(1).to_string(), a2 = account(2).to_string();
  // 100 coins at tier 4: 4 x 10^20 base units, far past 64 bits.
  state.set_staking_vault(vault_of({{account(1), 100 * kCoin, kTier4}, {account(2), 3, kTier1}}));
  // The answer is compared as text, because parsing it would turn a number this large into a
  // double and hide lost digits.
  EXPECT_EQ(
      call(state, "orv_getGovernanceRewards", R"(["{A1}"])"),
      ok(R"({"address":"{A1}","blockNumber":12,"dividendWeight":400000000000000000000,"epochBlocks":1440})"));
  EXPECT_EQ(call(state, "orv_getGovernanceRewards", R"(["{A2}"])"),
            ok(R"({"address":"{A2}","blockNumber":12,"dividendWeight":3,"epochBlocks":1440})"));
  const std::string without =
      ok(R"({"address":null,"blockNumber":12,"dividendWeight":0,"epochBlocks":1440})");
  // Without a string parameter the method still reports height and epoch length, with a null
  // address and zero weight, where orv_getVotingPower refuses the same input.
  EXPECT_EQ(call(state, "orv_getGovernanceRewards", "[]"), without);
  EXPECT_EQ(call(state, "orv_getGovernanceRewards", "[7]"), without);

  // Four times the largest amount stays at 2^128 - 1, which must be written out with all 39
  // digits.
  state.set_staking_vault(vault_of({{account(1), core::kU128Max, kTier4}}));
  EXPECT_EQ(
      call(state, "orv_getGovernanceRewards", R"(["{A1}"])"),
      ok(R"({"address":"{A1}","blockNumber":12,"dividendWeight":340282366920938463463374607431768211455,"epochBlocks":1440})"));
  // The text reads back as a JSON number.
  const auto parsed = nlohmann::json::parse(call(state, "orv_getGovernanceRewards", R"(["{A1}"])"));
  EXPECT_TRUE(parsed.at("result").at("dividendWeight").is_number());
}

}  // namespace
}  // namespace orvane::rpc
