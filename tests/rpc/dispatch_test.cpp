/*
 * Holds the served method names and the dispatcher to each other, from the bare function up to a
 * running server. The first tests call the dispatcher in process: the name table must match the
 * list below, near-miss names must be refused, and aliases must answer as their twins do. The
 * later ones start a TestServer over an RpcState and compare raw HTTP replies. Server and test
 * share that state's views, so what a test sets shows in later replies, and what a request
 * registers can be read back from the state.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app_miner_support.h"
#include "fixtures/values.h"
#include "inline_support.h"
#include "rpc/methods/mining.h"
#include "rpc/method_table.h"
#include "rpc/snapshot_endpoint.h"
#include "server_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;

// The names that answer: the dispatcher's own and the method families landed so far. Every other
// served name answers "Method not found" until its handler is in the table.
const std::set<std::string> kAnswered = {
    "orv_getBalance",
    "eth_getBalance",
    "orv_getBlockNumber",
    "eth_blockNumber",
    "orv_getNetworkStatus",
    "orv_getPeers",
    "orv_getValidators",
    "orv_getProposals",
    "orv_getProposal",
    "orv_getBalanceRanking",
    "orv_getVeInfo",
    "orv_sendRawTransaction",
    "orv_sendTransaction",
    "orv_sendTransactionJson",
    "orv_submitTask",
    "orv_unlockRewards",
    "orv_getTransactionByHash",
    "orv_getContractStorage",
    "orv_getActivityUnlockCost",
    // Treasury and governance.
    "orv_getTreasury",
    "orv_submitWithdraw",
    "orv_submitProposal",
    "orv_submitVote",
    "orv_delegate",
    "orv_getDelegations",
    "orv_getVotingPower",
    "orv_getGovernanceRewards",
    // Submission, supply, blocks, history and outputs.
    "orv_submitTx",
    "orv_attachSignature",
    "orv_submitBlock",
    "orv_getSupplyInfo",
    "orv_getSpecialAddresses",
    "orv_syncHeight",
    "orv_getBlocks",
    "orv_getBlockByHash",
    "orv_getBlockByNumber",
    "orv_getTransactions",
    "orv_getUtxos",
    "orv_getLockedBalance",
    "orv_stake",
    "orv_unstake",
    "orv_getStake",
    "orv_getStakeElectionUnit",
    "orv_getElectionWeight",
    "orv_getStakeRoot",
    "orv_submitSlashEvidence",
    "orv_getSlashRecords",
    "orv_deployContract",
    "orv_upgradeContract",
    "orv_callContract",
    "orv_queryContract",
    "orv_estimateGas",
    "orv_getContractCode",
    "orv_getContractLogs",
    // App miners, activity and step vouchers.
    "orv_startMining",
    "orv_stopMining",
    "orv_getMiningInfo",
    "orv_submitActivityReport",
    "orv_submitActivityUnlock",
    "orv_getActivityRate",
    "orv_getActivityPoints",
    "orv_requestStepsVoucher",
    "orv_submitStepsTask",
};

// The full list the method table must equal, name for name. kAnswered holds these same 63 names,
// so at present no served name is expected to answer "Method not found". A new method needs a row
// in the table, an entry here and the new count in the test below.
const std::vector<std::string> kServed = {
    "orv_stake",
    "orv_unstake",
    "orv_getPeers",
    "orv_getUtxos",
    "orv_getStake",
    "orv_delegate",
    "orv_submitTx",
    "orv_getVeInfo",
    "orv_getBlocks",
    "eth_getBalance",
    "orv_getBalance",
    "orv_submitVote",
    "orv_stopMining",
    "orv_submitTask",
    "orv_syncHeight",
    "eth_blockNumber",
    "orv_getProposal",
    "orv_getTreasury",
    "orv_startMining",
    "orv_submitBlock",
    "orv_estimateGas",
    "orv_getProposals",
    "orv_getStakeRoot",
    "orv_callContract",
    "orv_getValidators",
    "orv_getMiningInfo",
    "orv_unlockRewards",
    "orv_getSupplyInfo",
    "orv_queryContract",
    "orv_getBlockNumber",
    "orv_submitProposal",
    "orv_submitWithdraw",
    "orv_getDelegations",
    "orv_getVotingPower",
    "orv_getBlockByHash",
    "orv_deployContract",
    "orv_sendTransaction",
    "orv_attachSignature",
    "orv_submitStepsTask",
    "orv_getTransactions",
    "orv_getSlashRecords",
    "orv_upgradeContract",
    "orv_getContractCode",
    "orv_getContractLogs",
    "orv_getActivityRate",
    "orv_getNetworkStatus",
    "orv_getBlockByNumber",
    "orv_getLockedBalance",
    "orv_getBalanceRanking",
    "orv_getElectionWeight",
    "orv_getActivityPoints",
    "orv_sendRawTransaction",
    "orv_getContractStorage",
    "orv_sendTransactionJson",
    "orv_requestStepsVoucher",
    "orv_getSpecialAddresses",
    "orv_submitSlashEvidence",
    "orv_getTransactionByHash",
    "orv_getStakeElectionUnit",
    "orv_getGovernanceRewards",
    "orv_submitActivityReport",
    "orv_submitActivityUnlock",
    "orv_getActivityUnlockCost",
};

// Calls the dispatcher without going through request text or HTTP, and returns the response itself
// so that a test can read its id and error code as fields. The params must be the text of a JSON
// array: other JSON, or text that does not parse, throws here before anything is dispatched.
RpcResponse dispatch(const RpcState& state, std::string method, std::string_view params,
                     std::uint64_t id) {
  RpcRequest request;
  request.method = std::move(method);
  // sub runs on the text before the parse, so a marker such as {A1} may stand inside a JSON
  // string.
  request.params =
      nlohmann::json::parse(sub(std::string(params))).get<std::vector<nlohmann::json>>();
  request.id = id;
  return dispatch_rpc_method(state, request);
}

// Compares the table with kServed both by count and as sets. The counts are needed because a set
// drops repeats: a table of 64 rows with one name twice would still give an equal set.
TEST(Dispatch, ServesTheSixtyThreeNamesAndOnlyTheLandedOnesAnswerYet) {
  ASSERT_EQ(kServed.size(), 63u);
  ASSERT_EQ(method_table().size(), 63u);
  std::set<std::string> table;
  for (const auto& row : method_table()) table.insert(std::string(row.name));
  EXPECT_EQ(table, std::set<std::string>(kServed.begin(), kServed.end()));

  // A fresh state is enough, since the loop asks whether a handler was reached and not whether it
  // succeeded. Many methods may refuse these two params, and such a refusal passes as long as its
  // code is not -32601.
  const RpcState state;
  for (const auto& name : kServed) {
    ASSERT_NE(find_method(name), nullptr) << name;
    const auto response = dispatch(state, name, R"(["{A1}", "1"])", 41);
    EXPECT_EQ(response.id, 41u) << name;
    // A response without an error counts as found; the test of the optional comes first so that
    // the code is read only when there is one.
    const bool not_found = response.error && response.error->code == -32601;
    EXPECT_EQ(not_found, !kAnswered.contains(name)) << name;
    if (not_found) {
      EXPECT_EQ(response.error->message, "Method not found: " + name);
    }
  }
}

// Names match exactly: another letter case, a space at either end, a missing or extra last letter,
// a bare prefix and the empty name are each refused, and the refusal repeats the name as it was
// sent.
TEST(Dispatch, UnknownNamesGetMethodNotFoundWithTheirIdAndName) {
  const RpcState state;
  // The last entry is the 14 letters of a served name plus a zero byte. The explicit length 15
  // keeps that byte in the string; a lookup that stopped at the zero byte would wrongly find the
  // served name.
  const std::vector<std::string> unknown = {"orv_getbalance",
                                            "",
                                            "orv_stak",
                                            "orv_getActivityUnlockCostX",
                                            " orv_getBalance",
                                            "orv_getBalance ",
                                            "ORV_GETBALANCE",
                                            "orv_",
                                            std::string("orv_getBalance\0", 15)};
  for (const auto& name : unknown) {
    EXPECT_EQ(find_method(name), nullptr);
    const auto response = dispatch(state, name, "[]", 9);
    EXPECT_EQ(response.to_json_text(),
              R"({"jsonrpc":"2.0","result":null,"error":{"code":-32601,"message":)" +
                  nlohmann::json("Method not found: " + name).dump() + R"(},"id":9})");
  }
}

// Compares each alias with its twin on one state, for a usable address, no params, a number, text
// that is no address and a short hex text. Refusals must therefore be the same text too, not just
// results.
TEST(Dispatch, AliasesAnswerLikeTheirTwins) {
  RpcState state;
  state.set_chain_height(12);
  state.balances->set({{fixtures::account(1).to_string(), "1.25"}});
  const std::vector<std::pair<std::string, std::string>> twins = {
      {"eth_getBalance", "orv_getBalance"},
      {"eth_blockNumber", "orv_getBlockNumber"},
      {"orv_sendTransaction", "orv_sendRawTransaction"},
      {"orv_unlockRewards", "orv_submitTask"},
  };
  for (const auto& params : {R"(["{A1}"])", "[]", "[5]", R"(["zz"])", R"(["0x00"])"}) {
    for (const auto& [alias, twin] : twins) {
      EXPECT_EQ(call(state, alias, params), call(state, twin, params)) << alias << " " << params;
    }
  }
  // The loop would also pass if both names of a pair failed in the same way, so one alias is
  // checked against a fixed answer built from the height set above.
  EXPECT_EQ(call(state, "eth_blockNumber", "[]"), ok(R"({"blockNumber":12})"));
}

TEST(Dispatch, TheTransactionHistoryNeedsATextAddressFirst) {
  const RpcState state;
  // In the last case a good address stands second, behind a null: the method looks at the first
  // position and does not search the params for an address.
  for (const auto& params : {"[]", "[5]", R"([null, "{A1}"])"}) {
    EXPECT_EQ(call(state, "orv_getTransactions", params),
              err(-32602, "Invalid params: expected address"))
        << params;
  }
  // Before the store is open the history is empty, not an error.
  EXPECT_EQ(call(state, "orv_getTransactions", R"(["{A1}", 7])"), ok(R"({"transactions":[]})"));
}

// Shows that a failure stays within the call that meets it. An exception thrown while the balances
// are being written leaves that view unusable, and a balance request then answers -32603 with its
// own id and method name instead of letting the exception out.
TEST(Dispatch, APoisonedViewIsAnInternalErrorOfThatCallOnly) {
  const RpcState state;
  // The lambda only throws, so its return type is written out; without it the type would be
  // deduced as void.
  EXPECT_ANY_THROW(state.balances->write([](auto&) -> int { throw std::bad_alloc(); }));
  const auto handlers = rpc_handlers(state);
  EXPECT_EQ(
      answer_json_rpc(handlers.dispatch, R"({"method":"orv_getBalance","params":[")" +
                                             fixtures::account(1).to_string() + R"("],"id":4})"),
      json_rpc_http_answer(
          R"({"jsonrpc":"2.0","result":null,"error":{"code":-32603,"message":"Internal error while handling orv_getBalance"},"id":4})"));
  // The same handlers still answer a method that does not need the balances. This request also
  // leaves out "jsonrpc" and "params", and is answered all the same.
  EXPECT_EQ(
      answer_json_rpc(handlers.dispatch, R"({"method":"orv_getBlockNumber","id":5})"),
      json_rpc_http_answer(R"({"jsonrpc":"2.0","result":{"blockNumber":0},"error":null,"id":5})"));
}

// Builds a whole HTTP request around a JSON body. Content-Length is counted from the body in
// bytes, so a test can change the body without touching the header.
std::string post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Runs one server through a change of state, so the steps depend on their order: the snapshot is
// asked for before one is cached, then chunk by chunk, and the block number is asked for before
// and after the height is set.
TEST(RpcServerOnState, AnswersAFreshNodesBlockNumberByteForByte) {
  const RpcState state;
  TestServer server(rpc_handlers(state), rpc_server_settings(state));
  EXPECT_EQ(
      exchange(server.port(),
               post(R"({"jsonrpc":"2.0","method":"orv_getBlockNumber","params":[],"id":7})")),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\nAccess-Control-Allow-Origin: *"
      "\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":{\"blockNumber\":0},\"error\":null,\"id\":7}");
  // This must come before the cache is filled below, as it expects the answer given while there is
  // no snapshot.
  EXPECT_EQ(exchange(server.port(), "GET /snapshot/info HTTP/1.1\r\nHost: node\r\n\r\n"),
            kSnapshotUnavailable);

  // The server's connections count against the state's own rate table.
  EXPECT_TRUE(state.rate_limiter->contains(boost::asio::ip::make_address("127.0.0.1")));
  // Once cached, the last of three chunks of 2 MiB + 1 byte carries the one byte left.
  core::Bytes snapshot(2 * 1'048'576 + 1, 0x11);
  // The last byte differs from the 0x11 filling, and 0x7e is the character ~. Chunk 2 starts at
  // offset 2,097,152 of 2,097,153 bytes, so a body of exactly "~" proves that the offset is right.
  snapshot.back() = 0x7e;
  state.snapshot_cache->set(
      CachedSnapshot{std::move(snapshot), 150, std::chrono::steady_clock::now()});
  EXPECT_EQ(
      exchange(server.port(), "GET /snapshot/chunk?i=2 HTTP/1.1\r\nHost: node\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Snapshot-Height: 150\r\nX-Chunk-Index: 2\r\n"
      "X-Total-Chunks: 3\r\nContent-Length: 1\r\nAccess-Control-Allow-Origin: *\r\n\r\n~");
  const std::string first =
      exchange(server.port(), "GET /snapshot/chunk?i=0 HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_NE(first.find("Content-Length: 1048576\r\n"), std::string::npos);
  // The body starts four bytes after the start of the blank line that ends the headers, hence the
  // 4. Counting it checks the bytes really sent, not just the length the header claims.
  EXPECT_EQ(first.size() - first.find("\r\n\r\n") - 4, 1'048'576u);

  // The server was started while the height was 0. It must answer 81 now, so it reads the live
  // state and not a copy of the numbers taken at the start.
  state.set_chain_height(81);
  EXPECT_NE(exchange(server.port(), post(R"({"method":"eth_blockNumber","id":1})"))
                .find(R"("result":{"blockNumber":81})"),
            std::string::npos);
}

// Over the server, each connecting address is its own client for the registration rate, and a
// registration made through an endpoint that asks for the token is the one the reward pays.
TEST(RpcServerOnState, RegistrationsAreCountedByTheConnectingClient) {
  RpcState state;
  // Set before the state is copied and the servers are built, so that both endpoints have it. The
  // registrations below carry a wallet address and no signature.
  state.unsigned_mining_calls = true;
  // The same views behind a second endpoint that asks for the operator's token.
  RpcState backed = state;
  // The token belongs to the copy alone, while the views are shared with the original. That is why
  // registrations made through the second server can be read back through state at the end.
  backed.auth_token = "operator-secret";
  TestServer server(rpc_handlers(state), rpc_server_settings(state));
  TestServer backed_server(rpc_handlers(backed), rpc_server_settings(backed));
  // Registers one wallet over a new connection whose local address is `source`, and returns the
  // whole reply. Extra headers must be complete lines ending in \r\n, because they are pasted in
  // ahead of Content-Length.
  const auto register_from = [&](std::uint16_t port, const char* source, std::uint8_t wallet,
                                 std::string_view headers = "") {
    Client client(port, source);
    EXPECT_TRUE(client.connected());
    const std::string body = R"({"jsonrpc":"2.0","method":"orv_startMining","params":[")" +
                             fixtures::account(wallet).to_string() + R"("],"id":1})";
    client.send("POST / HTTP/1.1\r\nHost: node\r\n" + std::string(headers) +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.read_to_end();
  };
  // Uses up the allowance of one source with a new wallet each time. Wallet 100 below is a new one
  // only while kRegistrationsPerSource stays under 100.
  for (std::uint8_t wallet = 1; wallet <= kRegistrationsPerSource; ++wallet) {
    EXPECT_NE(register_from(server.port(), "127.0.0.2", wallet).find(R"("result":"ok")"),
              std::string::npos)
        << int(wallet);
  }
  // One registration more from the same source is refused, while the next call, from another
  // source, succeeds: the count is kept for each address and not for the server as a whole.
  const std::string refused = register_from(server.port(), "127.0.0.2", 100);
  EXPECT_NE(refused.find(R"("code":-32003)"), std::string::npos) << refused;
  EXPECT_NE(register_from(server.port(), "127.0.0.3", 101).find(R"("result":"ok")"),
            std::string::npos);
  // The refused wallet must leave no trace, and the registrations accepted without a token must
  // not count as backed.
  EXPECT_FALSE(state.active_miners->get().contains(fixtures::account(100).to_string()));
  EXPECT_TRUE(state.backed_miners->get().empty());

  // The token-asking endpoint refuses a call without the token and backs one with it.
  EXPECT_EQ(register_from(backed_server.port(), "127.0.0.4", 102).find(R"("result":"ok")"),
            std::string::npos);
  // Same source and wallet as the refused call just before, now with the token: the refusal did
  // not stand in the way of a later good call.
  EXPECT_NE(register_from(backed_server.port(), "127.0.0.4", 102,
                          "Authorization: Bearer operator-secret\r\n")
                .find(R"("result":"ok")"),
            std::string::npos);
  // Exactly one wallet is backed, although the wallets registered through the first server are in
  // the same shared views.
  EXPECT_EQ(state.backed_local_app_miners(state.clock()),
            (std::vector<std::string>{fixtures::account(102).to_string()}));
}

}  // namespace
}  // namespace orvane::rpc
