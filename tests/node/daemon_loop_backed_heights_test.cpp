// The loop over a real runtime: what a peer says about heights far above the tip (a height
// message, an orphan) and whether the production step then waits for the network. Only an orphan
// that a validator of the node's set made holds production back, and only while the download
// may still fetch what lies below it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "loop_fakes.h"
#include "node/daemon/detail/loop_runtime_port.h"
#include "node/production/detail/log.h"
#include "node/runtime/network_port.h"
#include "node/runtime/validator_headers.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;

constexpr std::uint64_t kTip = 100;
constexpr std::uint64_t kAhead = 1100;
const std::string kBehindLine =
    "Skipping block production at height 101: behind network (peer best 1100)";

// The runtime's view of the network, as the daemon's handle gives it: the status reports the sync
// manager the loop drives.
class SyncStatusPort final : public NetworkPort {
 public:
  explicit SyncStatusPort(const network::SyncManager& sync) : sync_(sync) {}
  void publish_transaction(const core::Transaction&) override {}
  void send_transaction(const std::string&, const core::Transaction&) override {}
  void publish_block(const core::Block&) override {}
  void publish_height(std::uint64_t) override {}
  network::NetworkStatus status() const override {
    network::NetworkStatus s;
    s.connected_peer_count = 1;
    s.best_remote_height = sync_.best_height;
    return s;
  }

 private:
  const network::SyncManager& sync_;
};

// A miner (key 1) at height 100 whose validator set is itself and key 2, caught up long ago,
// with one peer, driven pass by pass. The last block is 20 s old, so the miner may propose
// height 101 whichever of the two is the primary.
struct RealLoopRig {
  RealLoopRig()
      : runtime(NodeRuntime::make(miner.address, fixtures::fixed_clock())),
        network(kTip),
        log({daemon_log(), detail::production_log()}) {
    core::Block tip = core::Block::genesis();
    tip.header.height = kTip;
    tip.header.timestamp = fixtures::kFixedNow - 20;
    runtime.height = kTip;
    runtime.tip_hash = tip.header.hash();
    runtime.block_tree.emplace(tip);
    runtime.rpc = std::make_shared<rpc::RpcState>();
    runtime.set_signing_secret(miner.keypair.secret);
    runtime.consensus.set_local_validator(miner.address, fixtures::vrf_key_of(miner.address));
    runtime.consensus.set_validators({{miner.address, 1}, {validator.address, 1}});
    runtime.consensus.current_height = kTip;
    runtime.consensus.last_block_hash = runtime.tip_hash;
    runtime.consensus.last_block_timestamp = fixtures::kFixedNow - 20;
    storage::ChainState state;
    state.height = kTip;
    runtime.chain_state = std::move(state);
    runtime.chain_synced = true;
    runtime.caught_up_at = fixtures::kFixedNow - 1000;
    runtime.network = std::make_shared<SyncStatusPort>(network.sync_manager);
    network.peers = 1;

    ops = detail::make_runtime_port(runtime);
    LoopSettings settings = follower_settings(true);
    settings.no_snapshot = true;
    loop = std::make_unique<MainLoop>(*ops, &network, clock, settings, std::vector<std::string>{},
                                      cells);
    loop->state().external_block_seen = true;
    loop->state().started_at = clock.now() - std::chrono::seconds(300);
  }

  void pass() {
    loop->run_pass();
    clock.advance(std::chrono::milliseconds(5100));
  }

  fixtures::TestKey miner = fixtures::test_key(1);
  fixtures::TestKey validator = fixtures::test_key(2);
  NodeRuntime runtime;
  std::unique_ptr<LoopRuntime> ops;
  FakeLoopClock clock;
  FakeLoopNetwork network;
  HttpSyncCells cells;
  fixtures::LogCapture log;
  std::unique_ptr<MainLoop> loop;
};

// A block at `height` on a parent the node does not hold, sealed by `proposer`; `tamper` changes
// the sealed header, which is then signed again.
core::Block orphan_by(const fixtures::TestKey& proposer, std::uint64_t height,
                      const std::function<void(core::BlockHeader&)>& tamper = {}) {
  fixtures::ChainBuilder chain(proposer);
  core::Block block = chain.next_block(proposer);
  block.header.height = height;
  block.header.parent_hash = fixtures::filled_hash(0x77);
  block.header.timestamp = fixtures::kFixedNow;
  fixtures::seal(block, proposer);
  if (tamper) {
    tamper(block.header);
    fixtures::sign_header(block.header, proposer);
  }
  return block;
}

NetworkEvent block_from(const std::string& peer, const core::Block& block) {
  return {NetworkEvent::Kind::Block, peer, block.to_bytes(), 0, {}};
}

NetworkEvent height_from(const std::string& peer, std::uint64_t height) {
  return {NetworkEvent::Kind::PeerHeight, peer, {}, height, {}};
}

// The peer states the height, then answers the download with `block` alone.
std::vector<NetworkEvent> sync_answer_from(const std::string& peer, const core::Block& block) {
  return {height_from(peer, kAhead),
          {NetworkEvent::Kind::BlockSyncResponse,
           peer,
           core::to_bytes(network::BlockSyncResponse{{block}, kAhead}),
           0,
           {}}};
}

TEST(LoopBackedHeights, OnlyAValidatorsOrphanHoldsProductionBack) {
  const std::string peer = "10.0.0.5:4000";
  const fixtures::TestKey stranger = fixtures::test_key(9);
  const auto broken_vrf = [](core::BlockHeader& h) { h.vrf_proof.proof.at(0) ^= 0x01; };
  struct Case {
    std::string name;
    std::function<std::vector<NetworkEvent>(const RealLoopRig&)> events;
    std::uint64_t planned;  // the download's target
    bool waits;
    // Its header proofs fail: refused at the door, its sender reported, no download planned.
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"stated height",
       [&](const RealLoopRig&) { return std::vector{height_from(peer, 1'000'000'000)}; },
       1'000'000'000, false},
      {"stranger's self-signed orphan",
       [&](const RealLoopRig&) {
         return std::vector{block_from(peer, orphan_by(stranger, kAhead))};
       },
       kAhead, false},
      {"validator's key with a broken VRF proof",
       [&](const RealLoopRig& r) {
         return std::vector{block_from(peer, orphan_by(r.validator, kAhead, broken_vrf))};
       },
       0, false, true},
      {"stranger's orphan in a sync answer",
       [&](const RealLoopRig&) { return sync_answer_from(peer, orphan_by(stranger, kAhead)); },
       kAhead, false},
      {"another validator's orphan",
       [&](const RealLoopRig& r) {
         return std::vector{block_from(peer, orphan_by(r.validator, kAhead))};
       },
       kAhead, true},
      {"the node's own key's orphan",
       [&](const RealLoopRig& r) {
         return std::vector{block_from(peer, orphan_by(r.miner, kAhead))};
       },
       kAhead, true},
      {"validator's orphan in a sync answer",
       [&](const RealLoopRig& r) { return sync_answer_from(peer, orphan_by(r.validator, kAhead)); },
       kAhead, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealLoopRig rig;
    for (NetworkEvent& event : c.events(rig)) rig.network.push(std::move(event));
    rig.pass();
    EXPECT_EQ(rig.log.contains(kBehindLine), c.waits);
    EXPECT_EQ(logged_part(rig.log, "behind network"), c.waits);
    EXPECT_EQ(rig.runtime.height, c.waits ? kTip : kTip + 1);
    EXPECT_EQ(rig.runtime.blocks_produced, c.waits ? 0u : 1u);
    EXPECT_EQ(rig.network.misbehaviour.size(), c.refused ? 1u : 0u);
    EXPECT_EQ(rig.network.sync_manager.target, c.planned);
    if (c.refused) {
      EXPECT_TRUE(rig.network.block_requests.empty());
      continue;
    }
    // Otherwise the peer's word plans the download: the gap above the tip is asked for.
    ASSERT_FALSE(rig.network.block_requests.empty());
    EXPECT_LE(rig.network.block_requests.front().start_height, rig.runtime.height + 1);
  }
}

// A validator's orphan whose ancestors nobody sends: production waits while the download may still
// bear it out, then goes on, and the same source does not hold it back again by repeating it.
TEST(LoopBackedHeights, AValidatorsOrphanNobodyBacksHoldsProductionBackForABoundedTime) {
  RealLoopRig rig;
  const core::Block orphan = orphan_by(rig.validator, kAhead);
  std::uint32_t waiting_passes = 0;
  for (std::uint32_t pass = 1; pass <= kClaimProofPasses + 3; ++pass) {
    rig.network.push(block_from("10.0.0.5:4000", orphan));
    const std::size_t lines_before = rig.log.count(kBehindLine);
    rig.pass();
    if (rig.log.count(kBehindLine) > lines_before) ++waiting_passes;
  }
  EXPECT_GE(waiting_passes, kClaimProofPasses - 1);
  EXPECT_LE(waiting_passes, kClaimProofPasses);
  EXPECT_TRUE(logged_part(rig.log, "not borne out by any block"));
  EXPECT_GT(rig.runtime.height, kTip);
  EXPECT_EQ(rig.loop->state().orphan_backed_height, 0u);
  EXPECT_LE(rig.runtime.backed_peer_height, rig.runtime.height);
}

TEST(LoopBackedHeights, AHeaderBacksItsHeightOnlyFromAKnownValidatorWithProofsThatHold) {
  RealLoopRig rig;
  const fixtures::TestKey stranger = fixtures::test_key(9);
  struct Case {
    std::string name;
    core::Block block;
    bool backs;
  };
  const std::vector<Case> cases = {
      {"validator", orphan_by(rig.validator, kAhead), true},
      {"stranger", orphan_by(stranger, kAhead), false},
      {"validator, VRF over another height",
       orphan_by(rig.validator, kAhead, [](core::BlockHeader& h) { h.height += 12; }), false},
      {"validator's name, stranger's signature",
       orphan_by(stranger, kAhead,
                 [&](core::BlockHeader& h) { h.proposer = rig.validator.address; }),
       false},
      {"height 0", orphan_by(rig.validator, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(header_from_known_validator(rig.runtime.consensus, c.block.header), c.backs);
  }
  // With no validator known at all, anyone may propose in bootstrap, so no header vouches.
  consensus::ConsensusEngine empty = consensus::ConsensusEngine::make(runtime_consensus_config());
  ASSERT_TRUE(empty.select_committee(kAhead).empty());
  EXPECT_FALSE(header_from_known_validator(empty, orphan_by(rig.validator, kAhead).header));
}

}  // namespace
}  // namespace orvane::node::testing
