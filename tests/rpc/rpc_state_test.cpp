/*
 * Checks the state that RPC handlers and the rest of the node share through RpcState. Its views
 * and queues sit behind pointers, so copies of the state see the same data and even a const state
 * can be written through its setters. Producers push transactions and blocks into bounded queues,
 * and a take empties a queue in one go and makes room again. The miner lists are pruned by age
 * when they are asked for, so those reads also change the stored maps.
 */
#include "rpc/rpc_state.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/block.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "rpc_error_print.h"

namespace orvane::rpc {
namespace {

using fixtures::kFixedNow;

TEST(RpcState, StartsWithTheInitialValueOfEveryView) {
  const RpcState state;
  EXPECT_EQ(state.chain_height->get(), 0u);
  EXPECT_EQ(state.reward_epoch_blocks->get(), 1440u);
  EXPECT_EQ(state.stake_election_unit->get(), 10000u);
  EXPECT_TRUE(state.activity_stats->get().is_null());
  EXPECT_TRUE(state.tip_hash->get().is_zero());
  EXPECT_EQ(state.stake_anchor->get(), StakeAnchorView{});
  const auto status = state.network_status->get();
  EXPECT_EQ(status.progress, 100.0);
  EXPECT_TRUE(status.known_peers.empty());
  EXPECT_EQ(status.connected_peer_count, 0u);
  EXPECT_FALSE(state.database->get().has_value());
  EXPECT_FALSE(state.snapshot_cache->get().has_value());
  EXPECT_FALSE(state.steps_signer_key->get().has_value());
  EXPECT_TRUE(state.balances->get().empty());
  EXPECT_TRUE(state.validators->get().empty());
  EXPECT_TRUE(state.proposals->get().empty());
  EXPECT_TRUE(state.contract_storage->get().empty());
  EXPECT_TRUE(state.staking_vault->get().stakes.empty());
  EXPECT_EQ(state.pending_transactions->size(), 0u);
  EXPECT_EQ(state.pending_blocks->size(), 0u);
  EXPECT_NE(state.contract_vm, nullptr);
  EXPECT_NE(state.rate_limiter, nullptr);
}

// The copy is taken before any setter runs, so it can only show the new values if both objects
// point at the same views.
TEST(RpcState, ACopyMadeBeforeASetterSeesTheNewValue) {
  const RpcState state;
  const RpcState copy = state;
  state.set_chain_height(42);
  state.set_validators({{"ov1a", 3}});
  state.set_stake_anchor(9, fixtures::filled_hash(7), true);
  state.set_tip_hash(fixtures::filled_hash(5));
  EXPECT_EQ(copy.chain_height->get(), 42u);
  EXPECT_EQ(copy.validators->get(), (ValidatorList{{"ov1a", 3}}));
  EXPECT_EQ(copy.stake_anchor->get(), (StakeAnchorView{fixtures::filled_hash(7), 9, true}));
  EXPECT_EQ(copy.tip_hash->get(), fixtures::filled_hash(5));
  EXPECT_EQ(copy.contract_vm, state.contract_vm);
  // Pushed through the copy and taken through the original: the queue is shared like the views.
  copy.pending_transactions->push(fixtures::coinbase_for(1, fixtures::account(1), kFixedNow))
      .value();
  EXPECT_EQ(state.take_pending_transactions().size(), 1u);
}

TEST(RpcState, EmptyContractViewsLookLikeClearedOnes) {
  const RpcState state;
  core::ContractLog log;
  log.contract = fixtures::contract_at(3);
  state.set_contract_views({{"ovk1x", core::ContractMeta{}}},
                           {{"ovk1x", {{core::Bytes{1}, core::Bytes{2}}}}}, {{"ovk1x", {log}}},
                           {{"ovk1x", 5}});
  // Makes sure there is something to clear; otherwise the emptiness checks below would pass
  // without clear_contract_views doing anything.
  EXPECT_EQ(state.contract_logs->get().at("ovk1x").size(), 1u);
  state.clear_contract_views();
  const RpcState other;
  other.set_contract_views({}, {}, {}, {});
  for (const RpcState* s : {&state, &other}) {
    EXPECT_TRUE(s->contract_metas->get().empty());
    EXPECT_TRUE(s->contract_storage->get().empty());
    EXPECT_TRUE(s->contract_logs->get().empty());
    EXPECT_TRUE(s->contract_balances->get().empty());
  }
}

// The writer changes the map and then throws, so the view may be half updated. From then on get()
// and set() both throw PoisonedLock; replacing the whole value doesn't heal the view. The writer's
// own exception still reaches its caller.
TEST(RpcState, AWriterThatFailsPoisonsTheViewForEveryone) {
  const RpcState state;
  EXPECT_THROW(state.balances->write([](auto& map) {
    map["ov1a"] = "1.00";
    throw std::runtime_error("failed half-way");
  }),
               std::runtime_error);
  EXPECT_TRUE(state.balances->poisoned());
  EXPECT_THROW(state.balances->get(), PoisonedLock);
  EXPECT_THROW(state.balances->set({}), PoisonedLock);
  // The other views are untouched.
  EXPECT_EQ(state.locked_balances->get().size(), 0u);
}

TEST(RpcQueues, TakingLeavesTheQueueEmptyAndUsable) {
  const RpcState state;
  EXPECT_TRUE(state.take_pending_transactions().empty());
  EXPECT_TRUE(state.take_pending_blocks().empty());
  const auto key = fixtures::test_key(1);
  std::vector<core::Transaction> pushed;
  for (std::uint64_t n = 0; n < 3; ++n) {
    pushed.push_back(
        fixtures::signed_transfer(key, {}, fixtures::account(2), core::Amount{n + 1}, n));
    ASSERT_TRUE(state.pending_transactions->push(pushed.back()));
  }
  EXPECT_GT(state.pending_transactions->byte_size(), 0u);
  // Comparing with the pushed list also fixes the order: first in, first out.
  EXPECT_EQ(state.take_pending_transactions(), pushed);
  EXPECT_EQ(state.pending_transactions->byte_size(), 0u);
  ASSERT_TRUE(state.pending_transactions->push(pushed[0]));
  EXPECT_EQ(state.take_pending_transactions().size(), 1u);
}

TEST(RpcQueues, TheTransactionQueueRefusesPastItsCountAndItsBytes) {
  std::vector<core::Transaction> txs;
  for (std::uint64_t h = 1; h <= 3; ++h)
    txs.push_back(fixtures::coinbase_for(1, fixtures::account(1), kFixedNow + h));
  const std::uint64_t size = txs[0].encoded_size();
  ASSERT_EQ(txs[2].encoded_size(), size);
  const RpcError full{-32000, "pending transaction queue full; retry later"};

  RpcTxQueue by_count({2, 1 << 20});
  EXPECT_TRUE(by_count.push(txs[0]));
  EXPECT_TRUE(by_count.push(txs[1]));
  EXPECT_EQ(by_count.push(txs[2]).error(), full);
  EXPECT_EQ(by_count.size(), 2u);

  // Room for two transactions and one spare byte: the third is refused for its bytes, although the
  // count bound of 100 is far off.
  RpcTxQueue by_bytes({100, 2 * size + 1});
  EXPECT_TRUE(by_bytes.push(txs[0]));
  EXPECT_TRUE(by_bytes.push(txs[1]));
  EXPECT_EQ(by_bytes.push(txs[2]).error(), full);
  EXPECT_EQ(by_bytes.byte_size(), 2 * size);
  by_bytes.take_all();
  // Taking the queue gives back its bytes as well as its places.
  EXPECT_TRUE(by_bytes.push(txs[2]));
}

// Eight threads offer 800 transactions to a queue of 300. If the bound were checked apart from the
// insertion, two threads could both take the last place and more than 300 would get in.
TEST(RpcQueues, TheCountBoundHoldsUnderConcurrentProducers) {
  RpcTxQueue queue({300, 64 << 20});
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (std::uint64_t t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (std::uint64_t n = 0; n < 100; ++n) {
        // With n below 100 and steps of 1000 per thread no timestamp repeats, so refusals don't
        // come from the duplicate check.
        if (queue.push(fixtures::coinbase_for(1, fixtures::account(1), kFixedNow + t * 1000 + n)))
          ++accepted;
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(accepted.load(), 300);
  EXPECT_EQ(queue.take_all().size(), 300u);
}

// A duplicate gets its own error code, -32001, unlike the -32000 of a full queue. Once the queue
// is taken its memory of the hash goes too, so the same transaction may enter again.
TEST(RpcQueues, ATransactionAlreadyWaitingIsRefusedUntilTheQueueIsTaken) {
  const auto tx = fixtures::coinbase_for(1, fixtures::account(1), kFixedNow);
  RpcTxQueue queue;
  ASSERT_TRUE(queue.push(tx));
  const auto again = queue.push(tx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (RpcError{-32001, "Transaction validation failed: Duplicate transaction: " +
                                  tx.hash().to_string() + " is already queued"}));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.take_all().size(), 1u);
  EXPECT_TRUE(queue.push(tx));
}

TEST(RpcQueues, SubmissionsStopAtTheirCountAndBytesButASyncBatchIsTakenWhole) {
  const RpcState state;
  const core::Block block = core::Block::genesis();
  const RpcError full{-32000, "pending block queue full; retry later"};
  ASSERT_EQ(kPendingBlockSubmitLimit, 64u);
  // The same block goes in 64 times: unlike the transaction queue, this one doesn't refuse
  // repeats.
  for (std::size_t i = 0; i < kPendingBlockSubmitLimit; ++i)
    ASSERT_TRUE(state.pending_blocks->push(block)) << i;
  EXPECT_EQ(state.pending_blocks->push(block).error(), full);

  const std::vector<core::Block> batch(10, block);
  ASSERT_TRUE(state.pending_blocks->push_batch(batch));
  EXPECT_EQ(state.pending_blocks->size(), kPendingBlockSubmitLimit + 10);
  // The batch counts towards what is waiting, so with 74 blocks queued a submission is still
  // refused.
  EXPECT_EQ(state.pending_blocks->push(block).error(), full);

  EXPECT_EQ(state.take_pending_blocks().size(), kPendingBlockSubmitLimit + 10);
  EXPECT_TRUE(state.pending_blocks->push(block));

  // Submissions also stop at their byte bound, far below the queue's own; a batch does not.
  RpcBlockQueue by_submitted_bytes({100, 1 << 20}, 100, 2 * block.encoded_size());
  EXPECT_TRUE(by_submitted_bytes.push(block));
  EXPECT_TRUE(by_submitted_bytes.push(block));
  EXPECT_EQ(by_submitted_bytes.push(block).error(), full);
  EXPECT_TRUE(by_submitted_bytes.push_batch(batch));
  EXPECT_EQ(by_submitted_bytes.size(), 12u);
}

TEST(RpcQueues, ABatchPastTheHardBoundsIsRefusedWhole) {
  const core::Block block = core::Block::genesis();
  RpcBlockQueue by_count({5, 1 << 20}, 3);
  ASSERT_TRUE(by_count.push_batch(std::vector<core::Block>(4, block)));
  EXPECT_FALSE(by_count.push(block));  // four wait, submissions stop at three
  // Four waiting and two more would make six against a hard bound of five. Neither is added,
  // though one place is free; the batch of one below then fills it.
  EXPECT_FALSE(by_count.push_batch(std::vector<core::Block>(2, block)));
  EXPECT_EQ(by_count.size(), 4u);
  EXPECT_TRUE(by_count.push_batch(std::vector<core::Block>(1, block)));

  RpcBlockQueue by_bytes({100, 3 * block.encoded_size()}, 100);
  EXPECT_TRUE(by_bytes.push(block));
  // One block waits and three more would need the bytes of four, where three fit. Two more land
  // exactly on the bound, which is allowed.
  EXPECT_FALSE(by_bytes.push_batch(std::vector<core::Block>(3, block)));
  EXPECT_TRUE(by_bytes.push_batch(std::vector<core::Block>(2, block)));
  EXPECT_FALSE(by_bytes.push(block));
  EXPECT_EQ(by_bytes.size(), 3u);
}

TEST(RpcState, LiveAppMinersJoinLocalAndRecentNetworkMinersOnceInOrder) {
  const RpcState state;
  const std::uint64_t now = kFixedNow;
  // A local registration lives while its age is below 21600, a network announcement while it is
  // below 120. ov1c is in both lists and must come out once; ov1a, stamped ahead of the clock,
  // counts as live.
  state.active_miners->set({{"ov1c", now - 21'599}, {"ov1old", now - 21'600}, {"ov1a", now + 50}});
  state.note_network_miners({"ov1b", "ov1c"}, now - 119);
  state.note_network_miners({"ov1gone"}, now - 120);
  EXPECT_EQ(state.live_app_miners(now), (std::vector<std::string>{"ov1a", "ov1b", "ov1c"}));
  // Expired entries are gone for good, even when asked with an earlier clock.
  EXPECT_FALSE(state.active_miners->get().contains("ov1old"));
  EXPECT_FALSE(state.network_miners->get().contains("ov1gone"));
  EXPECT_EQ(state.local_app_miners(now), (std::vector<std::string>{"ov1a", "ov1c"}));

  // Announced again before expiry, a network miner stays.
  state.note_network_miners({"ov1b"}, now + 100);
  // By now ov1a is 150 old and ov1b, announced again, 100. ov1c is past both limits, with ages of
  // 21799 as a local miner and 319 as an announced one.
  EXPECT_EQ(state.live_app_miners(now + 200), (std::vector<std::string>{"ov1a", "ov1b"}));
}

// What the reward pays: the live local registrations that are backed, and the live announced
// miners; a backing whose registration went stale is dropped with it.
TEST(RpcState, PaidAppMinersAreTheBackedLocalOnesAndTheAnnouncedOnes) {
  const RpcState state;
  const std::uint64_t now = kFixedNow;
  state.active_miners->set({{"ov1a", now}, {"ov1b", now}, {"ov1old", now - 21'600}});
  state.backed_miners->set({{"ov1b", now}, {"ov1old", now - 21'600}, {"ov1stopped", now}});
  state.note_network_miners({"ov1c"}, now - 119);
  state.note_network_miners({"ov1gone"}, now - 120);
  EXPECT_EQ(state.paid_app_miners(now), (std::vector<std::string>{"ov1b", "ov1c"}));
  EXPECT_EQ(state.backed_local_app_miners(now), (std::vector<std::string>{"ov1b"}));
  EXPECT_EQ(state.backed_miners->get(), (TextMap<std::uint64_t>{{"ov1b", now}}));
  EXPECT_EQ(state.live_app_miners(now), (std::vector<std::string>{"ov1a", "ov1b", "ov1c"}));
}

TEST(RpcState, WithTheClockAtZeroNothingExpires) {
  const RpcState state;
  state.active_miners->set({{"ov1a", 5}});
  state.note_network_miners({"ov1b"}, 7);
  // Both stamps lie ahead of a clock at zero. A plain unsigned 0 - 5 would wrap to a huge age and
  // expire the entry.
  EXPECT_EQ(state.live_app_miners(0), (std::vector<std::string>{"ov1a", "ov1b"}));
}

}  // namespace
}  // namespace orvane::rpc
