// Blocks from peers whose header proofs fail, over the real runtime port: refused before the
// runtime sees them, and judged once for peers and RPC clients alike, so a copy of a refused block
// costs a look-up in the shared memory of verdicts instead of a signature check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/values.h"
#include "node/daemon/detail/loop_runtime_port.h"
#include "node/daemon/logging.h"
#include "node/runtime/node_runtime.h"
#include "rpc/rpc_state.h"

namespace orvane::node::testing {
namespace {

using Outcome = LoopBlockResult::Outcome;

constexpr std::uint64_t kTip = 100;
const std::string kPeer = "198.51.100.7:30333";

struct RefusedHeaders : ::testing::Test {
  RefusedHeaders() : runtime(NodeRuntime::make(miner.address, fixtures::fixed_clock())) {
    core::Block tip = core::Block::genesis();
    tip.header.height = kTip;
    tip.header.timestamp = fixtures::kFixedNow - 20;
    runtime.height = kTip;
    runtime.tip_hash = tip.header.hash();
    runtime.block_tree.emplace(tip);
    runtime.rpc = std::make_shared<rpc::RpcState>();
    port = detail::make_runtime_port(runtime);
  }

  // A well-made block at `height` on a parent the node does not hold.
  core::Block orphan(std::uint64_t height) const {
    fixtures::ChainBuilder chain(miner);
    core::Block block = chain.next_block(miner);
    block.header.height = height;
    block.header.parent_hash = fixtures::filled_hash(0x77);
    block.header.timestamp = fixtures::kFixedNow;
    fixtures::seal(block, miner);
    return block;
  }

  rpc::RpcBlockQueue& submissions() { return *runtime.rpc->pending_blocks; }

  fixtures::TestKey miner = fixtures::test_key(1);
  NodeRuntime runtime;
  std::unique_ptr<LoopRuntime> port;
  fixtures::LogCapture log{{daemon_log()}};
};

TEST_F(RefusedHeaders, ACopyOfARefusedBlockCostsALookUp) {
  core::Block forged = orphan(200);
  forged.header.signature[0] ^= 0x01;
  for (int i = 0; i < 1000; ++i) {
    const LoopBlockResult result = port->handle_network_block(forged, kPeer);
    ASSERT_TRUE(result.refused) << i;
    ASSERT_EQ(result.outcome, Outcome::ignored) << i;
  }
  // One line for a thousand copies.
  std::size_t lines = 0;
  for (const auto& line : log.lines())
    lines += line.text.starts_with("Rejected block #200 from " + kPeer);
  EXPECT_EQ(lines, 1u);

  // The peers' verdict is the clients' too: the submission is answered from memory.
  int checks = 0;
  const auto counted = [&](const core::BlockHeader&) {
    ++checks;
    return true;
  };
  const auto submitted = submissions().submit(forged, counted);
  ASSERT_FALSE(submitted.has_value());
  EXPECT_EQ(submitted.error().message, rpc::kBlockHeaderRefused);
  EXPECT_EQ(checks, 0);
}

// The memory is asked before any check: a header on record as refused is refused at the look-up
// even where its proofs would hold, which is what spares the later copies their check. One that
// holds goes on to the runtime.
TEST_F(RefusedHeaders, TheMemoryIsAskedBeforeTheHeaderIsChecked) {
  const core::Block judged = orphan(300);
  const auto refuse = [](const core::BlockHeader&) { return false; };
  ASSERT_FALSE(submissions().submit(judged, refuse).has_value());
  EXPECT_TRUE(port->handle_network_block(judged, kPeer).refused);

  const core::Block sound = orphan(301);
  const LoopBlockResult result = port->handle_network_block(sound, kPeer);
  EXPECT_FALSE(result.refused);
  EXPECT_EQ(result.outcome, Outcome::orphaned);
  // A sound header is not taken for a submission.
  EXPECT_TRUE(
      submissions().submit(sound, [](const core::BlockHeader&) { return true; }).has_value());
}

}  // namespace
}  // namespace orvane::node::testing
