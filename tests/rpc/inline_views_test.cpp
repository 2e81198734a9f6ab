/*
 * Pins the exact JSON that the read-only RPC methods answer from an RpcState filled by hand.
 * view_state() publishes balances, locks, peers, validators, proposals and stakes whose entries
 * reach edge cases, and the first two tests read from it; the later ones build a small state of
 * their own. A request goes through call() with its params as JSON text, and the answer is
 * compared with text built by ok() or err(). In both texts {A1}, {A2} and {A3} stand for the
 * addresses of the fixture accounts with those numbers.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/rules/reward.h"
#include "inline_support.h"
#include "method_calls.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;

// Stakes are given below in whole coins and come back in base units: 4 * kCoin is answered as
// 4000000000000000000.
constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

// The expected texts of two tests depend on these values, so a changed entry here means reworking
// the answers there. The height of 30 also fixes the supply that the ranking divides by.
RpcState view_state() {
  RpcState state;
  state.set_chain_height(30);
  // A zero balance and a key that is no address sit beside the two positive balances. The ranking
  // must drop both, which is why it counts two holders, while account 3 can still be queried and
  // shows "0".
  state.balances->set({{account(1).to_string(), "12.50"},
                       {account(2).to_string(), "3.00"},
                       {account(3).to_string(), "0"},
                       {"junk", "x"}});
  // Account 1 has just the general lock and account 2 just the stake lock, so an answer that mixed
  // up the two sources would show it.
  state.locked_balances->set({{account(1).to_string(), "1.00"}});
  state.stake_locked_balances->set({{account(2).to_string(), "2.00"}});
  network::NetworkStatus status;
  status.known_peers = {"10.0.0.1:40000", "10.0.0.1:30333", "10.0.0.2:5", "nocolon", "h:9", "h:10"};
  status.connected_peer_count = 3;
  status.known_peer_count = 5;
  status.local_height = 30;
  status.best_remote_height = 42;
  status.progress = 71.5;
  state.set_network_status(status);
  state.set_validators({{account(1).to_string(), 10}, {account(2).to_string(), 20}});
  // Account 2 is banned twice. The banned list keeps both entries in the given order, whereas the
  // validator's own row shows 200 and not 100.
  state.set_banned_validators(
      {{account(2).to_string(), 100}, {account(3).to_string(), 50}, {account(2).to_string(), 200}});
  // Ids are stored as 64 bare lower-case digits, while the lookups ask with capitals, with 0x and
  // even with 0x twice; each of these spellings must find its proposal.
  state.set_proposals_json({nlohmann::json{{"proposalId", std::string(64, 'a')}, {"title", "x"}},
                            nlohmann::json{{"proposalId", std::string(64, 'c')}}});
  governance::StakingVault vault;
  // The vote weights come out as 4 coins for account 1 and 2 coins for account 2, whose single
  // coin has the far larger third argument. Account 1's share is then 4000 / 6 = 666 per mille,
  // rounded down.
  EXPECT_TRUE(vault.add_stake(account(1), 4 * kCoin, 100, 5));
  EXPECT_TRUE(vault.add_stake(account(2), kCoin, 6'000'000, 5));
  state.set_staking_vault(vault);
  return state;
}

TEST(InlineViews, AnswerFromThePublishedViews) {
  const RpcState state = view_state();
  const std::string a1_balance =
      R"({"address":"{A1}","balance":"12.50","blockNumber":30,"governanceLocked":"0","lockedBalance":"1.00","stakeLocked":"0"})";
  const std::string upper = [] {
    std::string t = fixtures::account(1).to_string();
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }();
  // Both switched-off calls answer this one text with code -32015, with or without params.
  const std::string switched_off =
      "orv_submitTask 已停用，请使用步数解锁 (orv_submitTask is switched off: unlock rewards with steps instead)";
  // The balance methods put "invalid address" and the offending text before the address error,
  // while orv_getVeInfo passes that error on alone, so the two kinds of expected message are built
  // differently.
  const std::vector<Case> cases = {
      {"orv_getBalance", R"(["{A1}"])", ok(a1_balance)},
      {"eth_getBalance", R"(["{A1}", "latest"])", ok(a1_balance)},
      // A missing, mistyped or non-text address is an error, not an empty account.
      {"orv_getBalance", "[]", err(-32602, "missing or invalid address")},
      {"eth_getBalance", "[5]", err(-32602, "missing or invalid address")},
      {"orv_getBalance", "[123]", err(-32602, "missing or invalid address")},
      {"orv_getBalance", R"(["bogus"])",
       err(-32602, "invalid address bogus: " + core::Address::from_str("bogus").error().message())},
      {"orv_getBalance", R"(["{A3}"])",
       ok(R"({"address":"{A3}","balance":"0","blockNumber":30,"governanceLocked":"0","lockedBalance":"0","stakeLocked":"0"})")},
      {"orv_getBalance", R"(["{A2}"])",
       ok(R"({"address":"{A2}","balance":"3.00","blockNumber":30,"governanceLocked":"0","lockedBalance":"0","stakeLocked":"2.00"})")},
      // The upper-case spelling is no address text at all.
      {"orv_getBalance", "[\"" + upper + "\"]",
       err(-32602,
           "invalid address " + upper + ": " + core::Address::from_str(upper).error().message())},
      {"orv_getBlockNumber", "[]", ok(R"({"blockNumber":30})")},
      {"eth_blockNumber", R"(["ignored"])", ok(R"({"blockNumber":30})")},
      {"orv_getNetworkStatus", "[]",
       ok(R"({"connectedPeers":3,"knownPeers":5,"localHeight":30,"remoteHeight":42,"rewardEpochBlocks":1440,"syncProgress":71.5})")},
      {"orv_getPeers", "[]",
       ok(R"({"count":3,"details":[{"address":"10.0.0.1:30333","external":true,"inbound":false,"ports":["10.0.0.1:30333","10.0.0.1:40000"]},)"
          R"({"address":"10.0.0.2:5","external":false,"inbound":false,"ports":["10.0.0.2:5"]},)"
          R"({"address":"h:10","external":false,"inbound":false,"ports":["h:10","h:9"]}],"peers":["10.0.0.1:30333","10.0.0.2:5","h:10"]})")},
      {"orv_getValidators", "[]",
       ok(R"({"banned":[{"address":"{A2}","bannedUntilHeight":100},{"address":"{A3}","bannedUntilHeight":50},)"
          R"({"address":"{A2}","bannedUntilHeight":200}],"count":2,"validators":[{"address":"{A1}","bannedUntilHeight":null,)"
          R"("weight":10},{"address":"{A2}","bannedUntilHeight":200,"weight":20}]})")},
      {"orv_getProposals", "[]",
       ok(R"({"count":2,"proposals":[{"proposalId":")" + std::string(64, 'a') +
          R"(","title":"x"},{"proposalId":")" + std::string(64, 'c') + R"("}]})")},
      {"orv_getProposal", "[\"0x" + std::string(64, 'A') + "\"]",
       ok(R"({"proposalId":")" + std::string(64, 'a') + R"(","title":"x"})")},
      {"orv_getProposal", "[\"0x0x" + std::string(64, 'c') + "\"]",
       ok(R"({"proposalId":")" + std::string(64, 'c') + R"("})")},
      {"orv_getProposal", R"(["ff"])", err(-32000, "Proposal not found")},
      {"orv_getProposal", "[]", err(-32000, "Proposal not found")},
      {"orv_getVeInfo", R"(["{A1}"])",
       ok(R"({"address":"{A1}","blockNumber":30,"staked":"4000000000000000000","totalStaked":"5000000000000000000",)"
          R"("totalVeWeight":"6000000000000000000","veFactor":1,"veSharePermille":666,"veWeight":"4000000000000000000"})")},
      {"orv_getVeInfo", R"(["{A3}"])",
       ok(R"({"address":"{A3}","blockNumber":30,"staked":"0","totalStaked":"5000000000000000000",)"
          R"("totalVeWeight":"6000000000000000000","veFactor":1,"veSharePermille":0,"veWeight":"0"})")},
      {"orv_getVeInfo", "[]", err(-32602, "Invalid params: expected address")},
      {"orv_getVeInfo", "[7]", err(-32602, "Invalid params: expected address")},
      {"orv_getVeInfo", R"(["bogus"])",
       err(-32602, core::Address::from_str("bogus").error().to_string())},
      {"orv_submitTask", R"([1, 2])", err(-32015, switched_off)},
      {"orv_unlockRewards", "[]", err(-32015, switched_off)},
  };
  // EXPECT lets the loop run on after a mismatch, and the streamed method and params tell which
  // row failed.
  for (const auto& c : cases)
    EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.method << " " << c.params;
}

TEST(InlineViews, RankingListsPositiveBalancesGreatestFirstWithTheirShareOfSupply) {
  const RpcState state = view_state();
  // Thirty coinbases of 4,159 coins: the genesis block pays none.
  const double supply = 30 * 4159.0;
  // The share is a fraction, not a percentage: 12.5 of 124,770 coins is about 0.0001. Dumping it
  // with the JSON library yields the digits the answer must carry.
  const auto share = [&](double balance) { return nlohmann::json(balance / supply).dump(); };
  EXPECT_EQ(call(state, "orv_getBalanceRanking", "[]"),
            ok(R"({"ranking":[{"address":"{A1}","balance":12.5,"rank":1,"share":)" + share(12.5) +
               R"(},{"address":"{A2}","balance":3.0,"rank":2,"share":)" + share(3.0) +
               R"(}],"total_holders":2})"));
  // A state with no balances must give an empty array, not null.
  const RpcState empty;
  EXPECT_EQ(call(empty, "orv_getBalanceRanking", "[]"), ok(R"({"ranking":[],"total_holders":0})"));
}

// Neither port is a number, yet the host is still listed, under h:y, the first one given, while
// its ports are sorted. The count of 1 is the number of hosts listed, since connected_peer_count
// stays 0 here.
TEST(InlineViews, PeersWithUnreadablePortsAndProgressThatIsNotANumber) {
  const RpcState state;
  network::NetworkStatus status;
  status.known_peers = {"h:y", "h:x"};
  // JSON has no form for NaN, so the progress must come out as null for the answer to stay
  // readable.
  status.progress = std::numeric_limits<double>::quiet_NaN();
  state.set_network_status(status);
  EXPECT_EQ(
      call(state, "orv_getPeers", "[]"),
      ok(R"({"count":1,"details":[{"address":"h:y","external":false,"inbound":false,"ports":["h:x","h:y"]}],"peers":["h:y"]})"));
  EXPECT_EQ(
      call(state, "orv_getNetworkStatus", "[]"),
      ok(R"({"connectedPeers":0,"knownPeers":0,"localHeight":0,"remoteHeight":0,"rewardEpochBlocks":1440,"syncProgress":null})"));
}

TEST(InlineViews, PeersThatDialedInAreListedByTheirConnection) {
  const RpcState state;
  network::NetworkStatus status;
  status.known_peers = {"10.0.0.1:30333"};
  status.inbound_peers = {"10.0.0.1:51234", "10.0.0.9:40001"};
  status.connected_peer_count = 3;
  state.set_network_status(status);
  EXPECT_EQ(
      call(state, "orv_getPeers", "[]"),
      ok(R"({"count":3,"details":[{"address":"10.0.0.1:30333","external":true,"inbound":false,"ports":["10.0.0.1:30333"]},)"
         R"({"address":"10.0.0.1:51234","external":false,"inbound":true,"ports":["10.0.0.1:51234"]},)"
         R"({"address":"10.0.0.9:40001","external":false,"inbound":true,"ports":["10.0.0.9:40001"]}],)"
         R"("peers":["10.0.0.1:30333","10.0.0.1:51234","10.0.0.9:40001"]})"));
}

TEST(InlineViews, NetworkStatusGivesTheHeightTheBlockNumberGives) {
  // A peerless node that produced its own blocks: the sync state still holds the height it
  // started from.
  const RpcState state;
  network::NetworkStatus status;
  status.local_height = 11;
  state.set_network_status(status);
  // The heights have to differ, 11 against 12, for this test to tell the sources apart; in
  // view_state() both are 30.
  state.set_chain_height(12);
  EXPECT_EQ(result_of(state, "orv_getNetworkStatus", nlohmann::json::array()).at("localHeight"),
            result_of(state, "orv_getBlockNumber", nlohmann::json::array()).at("blockNumber"));
}

// With nothing staked the total weight is zero, so the share has to come out as 0 rather than from
// a division by that total.
TEST(InlineViews, VeShareOfAnEmptyVaultIsZero) {
  const RpcState state;
  EXPECT_EQ(
      call(state, "orv_getVeInfo", R"(["{A1}"])"),
      ok(R"({"address":"{A1}","blockNumber":0,"staked":"0","totalStaked":"0","totalVeWeight":"0","veFactor":1,)"
         R"("veSharePermille":0,"veWeight":"0"})"));
}

}  // namespace
}  // namespace orvane::rpc
