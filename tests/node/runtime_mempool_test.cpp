// Mempool admission: the verdicts, the cap and its eviction order, and pruning after a block.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "core/codec/hex.h"
#include "node/runtime/mempool.h"
#include "rpc/rpc_state.h"
#include "node/runtime/validator_upkeep.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;

// A registration that needs no chain state; `n` tells them apart.
core::Transaction registration(const NodeRuntime& runtime, std::uint64_t n) {
  core::Transaction tx = validator_registration(runtime, fixtures::account(7));
  tx.nonce = n;
  return tx;
}

std::vector<core::Hash> pending_ids(const NodeRuntime& runtime) {
  std::vector<core::Hash> ids;
  for (const MempoolEntry& entry : runtime.mempool) ids.push_back(entry.tx_hash);
  return ids;
}

TEST(Mempool, ADuplicateIsRefusedSilently) {
  NodeRuntime runtime = make_runtime();
  LogCapture log({runtime_logger()});
  EXPECT_EQ(add_to_mempool(runtime, registration(runtime, 1)), MempoolVerdict::Admitted);
  EXPECT_EQ(add_to_mempool(runtime, registration(runtime, 1)), MempoolVerdict::Duplicate);
  EXPECT_EQ(runtime.mempool.size(), 1u);
  EXPECT_EQ(runtime.mempool[0].tx_hash, runtime.mempool[0].tx.hash());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Mempool, AnInvalidTransactionIsRefusedSilently) {
  NodeRuntime runtime = make_runtime();
  LogCapture log({runtime_logger()});
  core::Transaction tx = registration(runtime, 1);
  tx.timestamp = 0;  // refused by the transaction's own rules
  EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::Invalid);
  EXPECT_TRUE(runtime.mempool.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Mempool, AFullMempoolRefusesTheNewcomer) {
  NodeRuntime runtime = make_runtime();
  runtime.height = 5;
  for (std::uint64_t n = 0; n < kMempoolCapacity; ++n) {
    ASSERT_EQ(add_to_mempool(runtime, registration(runtime, n)), MempoolVerdict::Admitted);
  }
  const std::vector<core::Hash> before = pending_ids(runtime);
  EXPECT_EQ(add_to_mempool(runtime, registration(runtime, 5000)), MempoolVerdict::Full);
  EXPECT_EQ(pending_ids(runtime), before);
}

TEST(Mempool, AfterTheHeightWentDownTheLatestReceivedGoes) {
  NodeRuntime runtime = make_runtime();
  runtime.height = 10;
  for (std::uint64_t n = 0; n < kMempoolCapacity - 1; ++n) {
    ASSERT_EQ(add_to_mempool(runtime, registration(runtime, n)), MempoolVerdict::Admitted);
  }
  runtime.height = 20;
  const core::Transaction late = registration(runtime, 7000);
  ASSERT_EQ(add_to_mempool(runtime, late), MempoolVerdict::Admitted);
  runtime.height = 3;  // after a reset to genesis
  const core::Transaction newcomer = registration(runtime, 8000);
  EXPECT_EQ(add_to_mempool(runtime, newcomer), MempoolVerdict::Admitted);
  ASSERT_EQ(runtime.mempool.size(), kMempoolCapacity);
  EXPECT_EQ(runtime.mempool.front().tx_hash, newcomer.hash()) << "lowest height first";
  for (const MempoolEntry& entry : runtime.mempool) EXPECT_NE(entry.tx_hash, late.hash());
}

TEST(Mempool, TheChainStateVouchesForTransfersOnly) {
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  NodeRuntime runtime = make_runtime();
  const core::Transaction unfunded =
      fixtures::signed_transfer(alice, {fixtures::filled_hash(0x66), 0}, bob.address, core::Amount{5});
  EXPECT_EQ(add_to_mempool(runtime, unfunded), MempoolVerdict::Admitted)
      << "without a chain state nothing is checked";

  runtime.mempool.clear();
  runtime.chain_state.emplace();
  const storage::OutPoint funds = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);
  LogCapture log({runtime_logger()});
  EXPECT_EQ(add_to_mempool(runtime, unfunded), MempoolVerdict::Rejected);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"mempool rejected tx: failed UTXO/ownership/signature check"});
  const core::Transaction funded =
      fixtures::signed_transfer(alice, {funds.first, funds.second}, bob.address, core::Amount{10});
  EXPECT_EQ(add_to_mempool(runtime, funded), MempoolVerdict::Admitted);

  // The kinds the chain state does not vouch for pass with inputs that name nothing.
  for (const core::Transaction& tx : fixtures::signed_transaction_of_each_kind(alice)) {
    if (tx.tx_type.is<core::TransactionType::Stake>() ||
        tx.tx_type.is<core::TransactionType::GovernanceVote>()) {
      EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::Admitted) << tx.tx_type.name();
    }
  }
}

TEST(Mempool, ContractCodeMustBeAModule) {
  const fixtures::TestKey alice = fixtures::test_key(1);
  NodeRuntime runtime = make_runtime();
  for (core::Transaction tx : fixtures::signed_transaction_of_each_kind(alice)) {
    const char* warning = nullptr;
    if (auto* deploy = tx.tx_type.get_if<core::TransactionType::ContractDeployment>()) {
      deploy->payload->code = {0x00, 0x61, 0x73, 0x6d, 0x07};
      warning = "mempool rejected contract deploy: invalid wasm";
    } else if (auto* upgrade = tx.tx_type.get_if<core::TransactionType::ContractUpgrade>()) {
      upgrade->payload->code = {0xde, 0xad};
      warning = "mempool rejected contract upgrade: invalid wasm";
    } else {
      continue;
    }
    LogCapture log({runtime_logger()});
    EXPECT_EQ(add_to_mempool(runtime, tx), MempoolVerdict::InvalidWasm);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{warning});
  }
  EXPECT_TRUE(runtime.mempool.empty());
}

TEST(Mempool, AnAppliedBlockTakesItsTransactionsOut) {
  NodeRuntime runtime = make_runtime();
  std::vector<core::Transaction> txs;
  for (std::uint64_t n = 0; n < 5; ++n) {
    txs.push_back(registration(runtime, n));
    add_to_mempool(runtime, txs.back());
  }
  remove_included_transactions(runtime, std::vector<core::Transaction>{txs[1], txs[3]});
  EXPECT_EQ(pending_ids(runtime),
            (std::vector<core::Hash>{txs[0].hash(), txs[2].hash(), txs[4].hash()}));
}

}  // namespace
}  // namespace orvane::node

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;

TEST(RpcIntake, OnlyAnAdmittedTransactionIsPublishedAndLoggedAsAdded) {
  NodeRuntime runtime = make_runtime();
  auto network = std::make_shared<RecordingNetwork>();
  runtime.network = network;
  const fixtures::TestKey alice = fixtures::test_key(1);
  const fixtures::TestKey bob = fixtures::test_key(2);
  runtime.chain_state.emplace();
  const storage::OutPoint funds = place_output(*runtime.chain_state, 0x20, 0, alice.address, 10);

  const core::Transaction good =
      fixtures::signed_transfer(alice, {funds.first, funds.second}, bob.address, core::Amount{10});
  const core::Transaction unfunded =
      fixtures::signed_transfer(alice, {fixtures::filled_hash(0x66), 0}, bob.address, core::Amount{5});
  core::Transaction invalid = good;
  invalid.timestamp = 0;
  // The queue itself refuses a second copy of a waiting transaction; the duplicate comes in a
  // later pass, after the first copy was admitted.
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(good));
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(unfunded));
  ASSERT_TRUE(runtime.rpc->pending_transactions->push(invalid));

  auto id = [](const core::Transaction& tx) { return core::to_hex(tx.hash().bytes); };
  {
    LogCapture log({runtime_logger()});
    drain_rpc_transactions(runtime);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "RPC tx 0x" + id(good) + " added to mempool and broadcast to P2P",
                  "mempool rejected tx: failed UTXO/ownership/signature check",
                  "RPC tx 0x" + id(unfunded) + " refused by the mempool (rejected), not broadcast",
                  "RPC tx 0x" + id(invalid) + " failed validation, dropped"}));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "RPC tx 0x" + id(unfunded) +
                                 " refused by the mempool (rejected), not broadcast"));
  }
  EXPECT_EQ(network->transactions, std::vector<core::Transaction>{good});
  ASSERT_EQ(runtime.mempool.size(), 1u);
  EXPECT_EQ(runtime.rpc->pending_transactions->size(), 0u) << "the queue is taken whole";

  ASSERT_TRUE(runtime.rpc->pending_transactions->push(good));
  LogCapture log({runtime_logger()});
  drain_rpc_transactions(runtime);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"RPC tx 0x" + id(good) +
                                                  " refused by the mempool (duplicate), not "
                                                  "broadcast"});
  EXPECT_EQ(network->transactions.size(), 1u) << "a duplicate is not published again";
  EXPECT_EQ(runtime.mempool.size(), 1u);
}

}  // namespace
}  // namespace orvane::node
