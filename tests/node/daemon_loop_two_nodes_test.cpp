// Two real nodes on loopback: B follows A as its bootnode, receives a transaction submitted to
// A's RPC, learns A's height, asks A for the missing blocks over block sync and hands what A
// served to its runtime's checks.
#include <string>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "daemon_net_support.h"
#include "daemon_process.h"
#include "daemon_test_support.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"

namespace orvane::node::testing {
namespace {

std::vector<std::string> node_args(const std::filesystem::path& dir, std::uint16_t p2p,
                                   std::uint16_t rpc) {
  return {"start",
          "--data-dir",
          dir.string(),
          "--rpc-listen",
          loopback(rpc),
          "--p2p-listen",
          "/ip4/127.0.0.1/tcp/" + std::to_string(p2p),
          "--no-snapshot"};
}

TEST(MainLoopTwoNodes, AFollowerGetsItsBootnodesTransactionsAndDownloadsItsBlocks) {
  const auto dir = fresh_directory("two-nodes");
  store_chain(dir / "a", 6);
  const std::uint16_t a_p2p = free_port();
  const std::uint16_t a_rpc = free_port();
  std::vector<std::string> a_args = node_args(dir / "a", a_p2p, a_rpc);
  a_args.push_back("--allow-private-inbound");
  RunningNode a(a_args);
  ASSERT_TRUE(a.wait_for("Node initialized, entering main loop...")) << a.err();

  std::vector<std::string> b_args = node_args(dir / "b", free_port(), free_port());
  b_args.insert(b_args.end(), {"--bootnode", loopback(a_p2p)});
  RunningNode b(b_args);
  ASSERT_TRUE(b.wait_for("Node initialized, entering main loop...")) << b.err();

  EXPECT_TRUE(a.wait_for("INFO rezevav] Peer connected: ")) << a.err();
  EXPECT_TRUE(b.wait_for("INFO rezevav] Peer connected: " + loopback(a_p2p))) << b.err();

  // A transaction handed to A's RPC reaches B within a pass or two. A validator registration
  // spends nothing, so the empty stored chain admits it.
  core::Transaction registration;
  for (const auto& tx : fixtures::signed_transaction_of_each_kind(fixtures::test_key(5))) {
    if (tx.tx_type.is<core::TransactionType::RegisterValidatorLease>()) registration = tx;
  }
  const nlohmann::json submitted = rpc_call(
      a_rpc, "orv_submitTx", nlohmann::json::array({core::to_hex(registration.to_bytes())}));
  EXPECT_EQ(submitted["result"], true) << submitted.dump();
  EXPECT_TRUE(
      b.wait_for("Received transaction " + registration.hash().to_string() + " from network"))
      << a.err() << b.err();
  // A's connection tells B the height A has when B connects: B asks for the blocks at once.
  ASSERT_TRUE(b.wait_for("Chain sync needed: 6 block(s) behind (local 0, remote 6)")) << b.err();
  EXPECT_TRUE(a.wait_for("Responded to block sync request (height 1..6, 6 blocks)")) << a.err();
  EXPECT_TRUE(b.wait_for("Received block sync response: 6 blocks, peer height=6")) << b.err();
  EXPECT_TRUE(b.wait_for("Chain sync: feeding 6 block(s) (1..6) into fork-choice")) << b.err();
  // The stored blocks of this test were never produced by a node (no transactions, no proofs),
  // and B's runtime refuses them, as it must.
  EXPECT_TRUE(
      b.wait_for("Chain sync processed: height 0 -> 0 (empty_batches=0, orphaned=0, dup=6)"))
      << b.err();
}

}  // namespace
}  // namespace orvane::node::testing
