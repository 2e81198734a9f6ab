// Whether a mined contract transaction's run succeeded, as the transaction view tells a wallet.
// Blocks go through the runtime as a peer's would; the record the block's step keeps beside each
// block answers the view, after a restart as before it, and after a reorganisation the outcome
// is the one of the block that now holds the transaction.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/contract.h"
#include "fixtures/transactions.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/views.h"
#include "rpc/dispatch.h"
#include "rpc/rpc_state.h"
#include "runtime_chain_fixture.h"
#include "storage/block_reads.h"
#include "storage/contract_runs.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using core::TransactionType;

// Contracts in the text form the engine takes as readily as the binary one.
constexpr std::string_view kReturnsZero = R"((module (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (i32.const 0))))";
constexpr std::string_view kTraps = R"((module (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (unreachable))))";
constexpr std::string_view kLoops = R"((module (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (loop $again (br $again)) (i32.const 0))))";
constexpr std::string_view kNoDeploy = R"((module (memory (export "memory") 1)
  (func (export "call") (result i32) (i32.const 0))))";

constexpr std::uint64_t kGas = 1'000'000;

core::Bytes code_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

const fixtures::TestKey& sender() { return testing::chain_proposer(); }

// Builds the runtime's next blocks from its own state and hands them over as a peer's.
class ContractChain {
 public:
  explicit ContractChain(NodeRuntime& runtime) : runtime_(runtime) {}

  core::Block next(std::vector<core::Transaction> txs, std::uint64_t gap = 5) const {
    return testing::block_after(*runtime_.block_tree->get(runtime_.tip_hash), std::move(txs), gap);
  }
  void push(const core::Block& block) const {
    ASSERT_EQ(handle_network_block(runtime_, block, "peer").outcome, BlockOutcome::applied)
        << "block #" << block.header.height;
  }
  void push_empty(std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) push(next({}));
  }

  core::Transaction deploy(std::string_view code, std::uint64_t gas_limit = kGas) {
    core::ContractDeployPayload payload;
    payload.code = code_of(code);
    return paid(TransactionType::ContractDeployment{std::move(payload)}, gas_limit);
  }
  core::Transaction call(const core::Address& target, std::uint64_t gas_limit = kGas) {
    core::ContractExecPayload payload;
    payload.target = target;
    payload.function = "call";
    return paid(TransactionType::ContractExecution{std::move(payload)}, gas_limit);
  }

  // The contract whose code is `code`.
  core::Address contract_with(std::string_view code) const {
    for (const auto& [address, meta] : runtime_.chain_state->contracts) {
      if (meta.code == code_of(code)) return address;
    }
    ADD_FAILURE() << "no contract holds the code";
    return {};
  }

 private:
  // Spends an unspent output of the sender not yet taken, whole back to the sender. The gas is
  // free, so no settlement spends an output a later transaction of the test is built on.
  core::Transaction paid(TransactionType kind, std::uint64_t gas_limit) {
    core::Transaction tx =
        core::Transaction::make(fixtures::fixed_clock()).with_type(std::move(kind));
    tx.gas_limit = gas_limit;
    tx.gas_price = 0;
    tx.nonce = ++nonce_;
    for (const auto& [outpoint, entry] : runtime_.chain_state->utxos) {
      if (entry.spent || entry.recipient != sender().address || !entry.lock_data.empty() ||
          taken_.contains(outpoint)) {
        continue;
      }
      taken_.insert(outpoint);
      tx.inputs = {core::TxInput{entry.tx_hash, entry.output_index, {}}};
      tx.outputs = {core::TxOutput{sender().address, entry.amount, {}}};
      break;
    }
    EXPECT_FALSE(tx.inputs.empty()) << "the sender has no output left to pay with";
    return fixtures::signed_by(std::move(tx), sender());
  }

  NodeRuntime& runtime_;
  std::set<storage::OutPoint> taken_;
  std::uint64_t nonce_ = 0;
};

nlohmann::json view_of(const NodeRuntime& runtime, const core::Transaction& tx) {
  rpc::RpcRequest request;
  request.method = "orv_getTransactionByHash";
  request.params = {tx.hash().to_string()};
  const rpc::RpcResponse response = rpc::dispatch_rpc_method(*runtime.rpc, request);
  if (!response.result) {
    ADD_FAILURE() << "no answer: " << (response.error ? response.error->message : std::string());
    return nullptr;
  }
  return *response.result;
}

struct RunCase {
  const char* name;
  core::Transaction tx;
  std::uint64_t height;
  bool succeeded;
  nlohmann::json failure;  // null on success
  std::string error_part;  // the run's own message holds it; empty: no message
};

void expect_runs(const NodeRuntime& runtime, const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json view = view_of(runtime, c.tx);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view.at("blockNumber"), c.height);
    EXPECT_EQ(view.at("runSucceeded"), c.succeeded);
    EXPECT_EQ(view.at("runFailure"), c.failure);
    if (c.error_part.empty()) {
      EXPECT_TRUE(view.at("runError").is_null()) << view.dump();
    } else {
      ASSERT_TRUE(view.at("runError").is_string()) << view.dump();
      EXPECT_NE(view.at("runError").get<std::string>().find(c.error_part), std::string::npos)
          << view.dump();
    }
  }
}

TEST(ContractRunViews, EachRunSaysWhetherItSucceededBeforeAndAfterARestart) {
  const auto dir = testing::fresh_test_dir("rt-contract-runs");
  std::optional<NodeRuntime> node(testing::runtime_on(dir));
  ContractChain chain(*node);
  chain.push_empty(6);

  const core::Transaction deploy_ok = chain.deploy(kReturnsZero);
  const core::Transaction deploy_traps = chain.deploy(kTraps);
  const core::Transaction deploy_loops = chain.deploy(kLoops);
  const core::Transaction no_deploy = chain.deploy(kNoDeploy);
  const core::Transaction not_a_module = chain.deploy("not a module");
  chain.push(chain.next({deploy_ok, deploy_traps, deploy_loops, no_deploy, not_a_module}));
  // A failed deployment leaves no contract.
  EXPECT_EQ(node->chain_state->contracts.size(), 3u);

  const core::Transaction call_ok = chain.call(chain.contract_with(kReturnsZero));
  const core::Transaction call_traps = chain.call(chain.contract_with(kTraps));
  const core::Transaction call_loops = chain.call(chain.contract_with(kLoops), 50'000);
  const core::Transaction call_nothing = chain.call(fixtures::account(0x0C));
  chain.push(chain.next({call_ok, call_traps, call_loops, call_nothing}));

  const std::vector<RunCase> cases = {
      {"a deployment that ran", deploy_ok, 7, true, nullptr, ""},
      {"a module without a deploy export", no_deploy, 7, false, "missing export", "deploy"},
      {"code the engine refuses", not_a_module, 7, false, "invalid module", ""},
      {"a call that returned 0", call_ok, 8, true, nullptr, ""},
      {"a call that traps", call_traps, 8, false, "fault", "unreachable"},
      {"a call that runs out of gas", call_loops, 8, false, "out of gas", "out of gas"},
      {"a call of an address without a contract", call_nothing, 8, false, "no contract", ""},
  };
  {
    SCOPED_TRACE("live");
    expect_runs(*node, cases);
  }
  node.reset();
  node.emplace(testing::runtime_on(dir));
  ASSERT_EQ(node->height, 8u);
  publish_tip(*node);
  {
    SCOPED_TRACE("after a restart");
    expect_runs(*node, cases);
  }

  // A block the node applied before it kept the record: the view does not know, and says so.
  const std::vector<core::Block> stored = storage::get_blocks_range(*node->chain_state, 8, 1);
  ASSERT_EQ(stored.size(), 1u);
  const core::Block* calls = &stored.front();
  ASSERT_TRUE(node->store->tree_remove(storage::kTransactionsTree, calls->header.hash().bytes));
  const nlohmann::json unknown = view_of(*node, call_traps);
  EXPECT_TRUE(unknown.at("runSucceeded").is_null());
  EXPECT_TRUE(unknown.at("runFailure").is_null());
  EXPECT_TRUE(unknown.at("runError").is_null());
  // A transaction that runs no contract gets none of the keys.
  const nlohmann::json coinbase = view_of(*node, calls->transactions.front());
  EXPECT_FALSE(coinbase.contains("runSucceeded"));
}

TEST(ContractRunViews, AfterAReorganisationTheViewGivesTheRunOfTheWinningBlock) {
  // The same call runs on both branches against the same address, where each branch deployed
  // other code: it succeeds on the first branch and traps on the longer one.
  NodeRuntime x = testing::runtime_on(testing::fresh_test_dir("rt-contract-runs-x"));
  NodeRuntime y = testing::runtime_on(testing::fresh_test_dir("rt-contract-runs-y"));
  ContractChain on_x(x);
  ContractChain on_y(y);
  for (int i = 0; i < 5; ++i) {
    const core::Block block = on_y.next({});
    on_y.push(block);
    on_x.push(block);
  }
  // Every transaction is paid from the outputs both branches share.
  const core::Address target =
      core::derive_contract_address(sender().address, x.chain_state->contracts.size());
  const core::Transaction deploy_ok = on_x.deploy(kReturnsZero);
  const core::Transaction deploy_traps = on_x.deploy(kTraps);
  const core::Transaction call = on_x.call(target);
  on_x.push(on_x.next({deploy_ok}));
  ASSERT_EQ(on_x.contract_with(kReturnsZero), target);
  on_x.push(on_x.next({call}));
  expect_runs(x, {{"on the first branch", call, 7, true, nullptr, ""}});

  std::vector<core::Block> branch_b;
  const auto on_b = [&](std::vector<core::Transaction> txs) {
    branch_b.push_back(on_y.next(std::move(txs), 7));
    on_y.push(branch_b.back());
  };
  on_b({deploy_traps});
  ASSERT_EQ(on_y.contract_with(kTraps), target);
  on_b({});
  on_b({call});
  on_b({});
  for (const core::Block& block : branch_b) (void)handle_network_block(x, block, "peer-b");
  ASSERT_EQ(x.tip_hash, y.tip_hash);

  expect_runs(x, {{"the winning branch's deployment", deploy_traps, 6, true, nullptr, ""},
                  {"the call in the winning block", call, 8, false, "fault", "unreachable"}});
}

}  // namespace
}  // namespace orvane::node
