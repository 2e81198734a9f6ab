// A node started from a snapshot holds what the node that applied the whole chain holds, in every
// ledger: right after the import, after more blocks, after a restart on its store and after a
// reorganisation above its anchor, whose winning blocks keep the record of their contract runs as
// the full node's do. An older snapshot still imports, without the ledgers it lacks.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/participant_table.h"
#include "fixtures/ledger_paths.h"
#include "fixtures/log_capture.h"
#include "node/daemon/chain_restore.h"
#include "node/daemon/snapshot_export_command.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "rpc/dispatch.h"
#include "rpc/methods/contracts.h"
#include "rpc/rpc_state.h"
#include "runtime_ledgers.h"
#include "storage/contract_runs.h"
#include "storage/log.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

constexpr std::uint64_t kAnchorHeight = 30;  // past two epochs of the engine

struct SnapshotLedgers : ::testing::Test {
  void SetUp() override {
    dir_full = fresh_test_dir("rt-snapledgers-full");
    dir_snap = fresh_test_dir("rt-snapledgers-snap");
    full.emplace(runtime_on(dir_full));
    full->snapshot_key = key;
    ChainWriter w(*full);
    const auto add = [&](std::vector<core::Transaction> txs) {
      ChainWriter::push(*full, w.next(std::move(txs)));
    };
    for (int i = 0; i < 3; ++i) add({});
    add({w.transfer(ledger_key(1), ledger_key(2).address, 400 * kCoin),
         w.stake(ledger_key(1), 1000 * kCoin), w.propose(ledger_key(1))});
    add({w.delegate(ledger_key(2), ledger_key(1).address), w.register_validator(ledger_key(1))});
    while (full->height < kAnchorHeight) add({});
    // What the chain writes into the ledgers on paths these blocks do not take (a slash with its
    // ban and reporter credit, gas burnt by a contract call and the log it left, an app miner's
    // applied step key):
    // the snapshot must carry them all the same.
    full->consensus.ensure_participant(banned);
    ASSERT_TRUE(full->consensus.record_offense(banned, core::SlashOffense::DoubleSign).has_value());
    ASSERT_FALSE(full->consensus.banned_until.empty());
    full->rewards.unlocked_rewards[ledger_key(2).address] = 30 * kCoin;
    full->rewards.burned_total += 270 * kCoin;
    full->chain_state->applied_step_keys[fixtures::filled_hash(0x5c)] = {"device-1", 7};
    full->chain_state->gas_burn_records.push_back(
        storage::GasBurnRecord{fixtures::filled_hash(0x5d), core::Amount{9}, 12});
    full->chain_state->contracts[logging_contract] =
        core::ContractMeta{.code_hash = {},
                           .code = {},
                           .abi = {},
                           .owner = ledger_key(1).address,
                           .created_height = 12,
                           .deposit = {},
                           .storage_root = {}};
    full->chain_state->contract_logs.push_back(
        core::ContractLog{logging_contract, {core::Bytes{0x4c, 0x01}}, core::Bytes{0x2a}, 12});
    auto exported = export_snapshot(*full);
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    snapshot = std::move(*exported);
  }
  void TearDown() override {
    full.reset();
    snap.reset();
    std::filesystem::remove_all(dir_full);
    std::filesystem::remove_all(dir_snap);
  }

  // A node started on its own store from the snapshot, as the daemon starts one.
  void start_snapshot_node(const ChainSnapshot& from) {
    snap.emplace(runtime_on(dir_snap));
    snap->snapshot_key = key;
    auto imported = import_snapshot(*snap, from);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    persist_snapshot_column(*snap);
  }
  // The snapshot node stopped, and a new one attached to its store, before anything is restored.
  void reattach_snapshot_node() {
    snap.reset();
    snap.emplace(make_runtime());
    snap->snapshot_key = key;
    snap->consensus.set_local_validator(chain_proposer().address,
                                        fixtures::vrf_key_of(chain_proposer().address));
    ASSERT_TRUE(attach_storage(*snap, dir_snap).has_value());
  }
  // The snapshot node stopped and started again on its store.
  void restart_snapshot_node() {
    reattach_snapshot_node();
    auto restored = restore_from_snapshot_column(*snap);
    ASSERT_TRUE(restored.has_value() && *restored);
  }
  // Both nodes take the same next block from the full node's tip.
  // A branch of the full node's, two blocks with a delegation, made there and then handed to the
  // snapshot node.
  void full_branch_reaches_snap() {
    ChainWriter on_full(*full);
    std::vector<core::Block> winning;
    winning.push_back(on_full.next({on_full.delegate(ledger_key(2), ledger_key(3).address)}, 7));
    ChainWriter::push(*full, winning.back());
    winning.push_back(on_full.next({}));
    ChainWriter::push(*full, winning.back());
    for (const core::Block& block : winning) (void)handle_network_block(*snap, block, "peer");
  }

  void extend_both(std::vector<core::Transaction> (*txs)(ChainWriter&)) {
    ChainWriter w(*full);
    const core::Block block = w.next(txs(w));
    ChainWriter::push(*full, block);
    ChainWriter::push(*snap, block);
  }

  static core::ZelvanceProof proof_by(const core::Address& participant) {
    core::ZelvanceProof proof;
    proof.participant = participant;
    proof.quality_score = 9000;
    proof.proof_data = core::Bytes(64, 1);
    return proof;
  }

  fixtures::LogCapture quiet{{storage::state_log(), runtime_logger()}, spdlog::level::off};
  const core::Address banned = fixtures::account(0x66);
  const core::Address logging_contract = fixtures::contract_at(0x6c);
  std::filesystem::path dir_full, dir_snap;
  // The operator's key every node of the test runs with.
  const std::optional<core::Keypair> key =
      snapshot_key_from_text("7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c");
  std::optional<NodeRuntime> full, snap;
  ChainSnapshot snapshot;
};

std::vector<core::Transaction> no_transactions(ChainWriter&) { return {}; }
std::vector<core::Transaction> governance_and_transfer(ChainWriter& w) {
  return {w.delegate(ledger_key(1), ledger_key(2).address),
          w.transfer(ledger_key(2), ledger_key(3).address, 50 * kCoin)};
}
// Two headers the staking validator sealed at one height: its stake is slashed, the reporter
// credited and the engine records the offence.
std::vector<core::Transaction> slash_of_the_staker(ChainWriter& w) {
  return {w.double_sign(ledger_key(2), ledger_key(1))};
}

// An older snapshot (the layout without the engine, reward, extras and stake fields), signed.
ChainSnapshot older_layout(ChainSnapshot snapshot, const core::Keypair& key) {
  snapshot.version = 8;
  snapshot.engine_ledgers.clear();
  snapshot.reward_ledgers.clear();
  snapshot.chain_state_extras.clear();
  snapshot.stake_ledger.clear();
  sign_snapshot(snapshot, key.secret);
  return snapshot;
}

// The column as a node that imported before the anchor was kept whole wrote it.
void make_older_column(NodeRuntime& node) {
  ASSERT_TRUE(
      node.store->tree_remove(storage::kSnapshotTree, text_key(snapshot_keys::kAnchorSnapshot)));
  ASSERT_FALSE(column_keeps_whole_anchor(*node.store));
}

std::string differing_text(const tools::StateDigest& a, const tools::StateDigest& b) {
  std::string text;
  for (const std::string& line : differing_lines(a, b)) text += line + " ";
  return text;
}

TEST_F(SnapshotLedgers, TheImportedNodeHoldsEveryLedgerOfTheFullNode) {
  EXPECT_EQ(snapshot.version, kSnapshotVersion);
  start_snapshot_node(snapshot);
  {
    SCOPED_TRACE("right after the import");
    expect_same_ledgers(*snap, *full);
  }
  // The ban gates work proofs: the snapshot node refuses those of the banned key as the full
  // node does.
  const auto refused = snap->consensus.verify_zelvance_proof(proof_by(banned));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            full->consensus.verify_zelvance_proof(proof_by(banned)).error().message());

  extend_both(governance_and_transfer);
  extend_both(no_transactions);
  SCOPED_TRACE("after two more blocks");
  expect_same_ledgers(*snap, *full);
}

// The export that writes the outputs straight into the file gives the record's file byte for
// byte, and a node started from those bytes holds every ledger of the full node.
TEST_F(SnapshotLedgers, TheFileExportIsTheRecordsFileAndImportsWhole) {
  auto exported = export_snapshot_file(*full);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(exported->file, encode_snapshot_file(snapshot));
  EXPECT_EQ(exported->outputs, snapshot.utxos.size());
  auto decoded = decode_snapshot_file(exported->file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  start_snapshot_node(*decoded);
  expect_same_ledgers(*snap, *full);
}

// The import a node runs on a file reads the outputs and checks the signature straight from the
// file's bytes: the node it gives holds every ledger, and restarts from its column, as the one the
// decoded record gives.
TEST_F(SnapshotLedgers, AFileReadForImportGivesTheNodeTheRecordGives) {
  auto read = read_snapshot_for_import(encode_snapshot_file(snapshot));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  snap.emplace(runtime_on(dir_snap));
  snap->snapshot_key = key;
  auto imported = import_snapshot(*snap, *read);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  persist_snapshot_column(*snap);
  {
    SCOPED_TRACE("right after the import");
    expect_same_ledgers(*snap, *full);
  }
  auto anchor = read_anchor_snapshot(*snap->store);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(*anchor, snapshot);
  extend_both(governance_and_transfer);
  restart_snapshot_node();
  SCOPED_TRACE("after a block and a restart");
  expect_same_ledgers(*snap, *full);
}

TEST_F(SnapshotLedgers, ARestartGivesTheNodeItStoppedAs) {
  start_snapshot_node(snapshot);
  extend_both(governance_and_transfer);
  extend_both(no_transactions);
  ASSERT_EQ(snap->height, kAnchorHeight + 2);

  restart_snapshot_node();
  {
    SCOPED_TRACE("after the restart");
    EXPECT_TRUE(snap->snapshot_node);
    EXPECT_EQ(snap->snapshot_anchor_height, kAnchorHeight);
    expect_same_ledgers(*snap, *full);
  }
  // It goes on from where it stopped, counting nothing twice.
  extend_both(governance_and_transfer);
  SCOPED_TRACE("after the next block");
  expect_same_ledgers(*snap, *full);
}

TEST_F(SnapshotLedgers, AReorganisationAboveTheAnchorMovesEveryLedger) {
  start_snapshot_node(snapshot);
  // The snapshot node's own branch: one block with a transfer.
  ChainWriter on_snap(*snap);
  const core::Block lost =
      on_snap.next({on_snap.transfer(ledger_key(1), ledger_key(3).address, 70 * kCoin)}, 6);
  ChainWriter::push(*snap, lost);
  // The blocks this node produced are its own count, which no branch carries: a switch keeps it,
  // as every other switch and every block does.
  snap->rewards.height = 3;

  // The full node's branch, two blocks with a delegation, wins.
  full_branch_reaches_snap();
  ASSERT_EQ(snap->tip_hash, full->tip_hash);
  {
    SCOPED_TRACE("after the reorganisation");
    expect_same_ledgers(*snap, *full);
    EXPECT_EQ(snap->rewards.height, 3u);
  }
  // The next block is taken: the engine stands at the new tip.
  extend_both(governance_and_transfer);
  SCOPED_TRACE("after the next block");
  expect_same_ledgers(*snap, *full);
}

// A contract transaction of `from`, paid from one of its outputs and whole back to it, its gas
// free.
core::Transaction contract_transaction(ChainWriter& w, const fixtures::TestKey& from,
                                       core::TransactionType kind) {
  const core::UtxoEntry in = w.funds_of(from.address, kCoin);
  core::Transaction tx =
      core::Transaction::make(fixtures::fixed_clock()).with_type(std::move(kind));
  tx.gas_limit = 1'000'000;
  tx.gas_price = 0;
  tx.inputs = {core::TxInput{in.tx_hash, in.output_index, {}}};
  tx.outputs = {core::TxOutput{from.address, in.amount, {}}};
  return fixtures::signed_by(std::move(tx), from);
}

nlohmann::json transaction_view(const NodeRuntime& node, const core::Transaction& tx) {
  rpc::RpcRequest request;
  request.method = "orv_getTransactionByHash";
  request.params = {tx.hash().to_string()};
  const rpc::RpcResponse response = rpc::dispatch_rpc_method(*node.rpc, request);
  EXPECT_TRUE(response.result.has_value());
  return response.result ? *response.result : nlohmann::json();
}

// A switch at the anchor whose winning blocks deploy a contract and call it: every winning block
// keeps the record of what became of its contract runs, the same the full node keeps, and the
// transaction view tells the call's fault, whichever way the switch goes: a replay on the kept
// anchor, or, without the anchor's outputs, the undo of the abandoned coinbases and the store of
// the winning blocks.
TEST_F(SnapshotLedgers, ASwitchAboveTheAnchorKeepsTheWinningBlocksContractRuns) {
  constexpr std::string_view kTraps = R"((module (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (unreachable))))";
  enum class Way : std::uint8_t { kept_anchor, undo_and_store };
  const std::pair<Way, const char*> ways[] = {
      {Way::kept_anchor, "the anchor kept whole"},
      {Way::undo_and_store, "without the anchor's outputs"},
  };
  for (const auto& [way, name] : ways) {
    SCOPED_TRACE(name);
    if (way != Way::kept_anchor) {
      TearDown();
      SetUp();
    }
    start_snapshot_node(snapshot);
    if (way == Way::undo_and_store) snap->anchor_utxos.reset();
    ChainWriter on_snap(*snap);
    ChainWriter::push(*snap, on_snap.next({}, 6));

    ChainWriter on_full(*full);
    const core::Address target =
        core::derive_contract_address(ledger_key(1).address, full->chain_state->contracts.size());
    core::ContractDeployPayload deploy;
    deploy.code = core::Bytes(kTraps.begin(), kTraps.end());
    core::ContractExecPayload call;
    call.target = target;
    call.function = "call";
    core::ContractExecPayload call_nothing = call;
    call_nothing.target = fixtures::account(0x0c);
    std::vector<core::Block> winning;
    winning.push_back(on_full.next(
        {contract_transaction(on_full, ledger_key(1),
                              core::TransactionType::ContractDeployment{std::move(deploy)})},
        7));
    ChainWriter::push(*full, winning.back());
    ASSERT_TRUE(full->chain_state->contracts.contains(target));
    const core::Transaction call_traps = contract_transaction(
        on_full, ledger_key(1), core::TransactionType::ContractExecution{std::move(call)});
    winning.push_back(on_full.next(
        {call_traps,
         contract_transaction(on_full, ledger_key(2),
                              core::TransactionType::ContractExecution{std::move(call_nothing)})}));
    ChainWriter::push(*full, winning.back());

    fixtures::LogCapture capture({storage::state_log(), runtime_logger()}, spdlog::level::debug);
    for (const core::Block& block : winning) (void)handle_network_block(*snap, block, "peer");
    ASSERT_EQ(snap->tip_hash, full->tip_hash);
    const std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(std::ranges::any_of(texts,
                                  [](const std::string& text) {
                                    return text.starts_with("Snapshot state rebuilt above anchor");
                                  }),
              way != Way::undo_and_store);
    EXPECT_FALSE(std::ranges::any_of(
        texts, [](const std::string& text) { return text.starts_with("Reorg replays"); }));

    for (const core::Block& block : winning) {
      SCOPED_TRACE("block #" + std::to_string(block.header.height));
      const auto held = storage::read_contract_runs(*full->store, block.header.hash());
      ASSERT_TRUE(held.has_value() && held->has_value());
      EXPECT_FALSE((*held)->empty());
      const auto kept = storage::read_contract_runs(*snap->store, block.header.hash());
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, *held);
    }
    publish_tip(*snap);
    const nlohmann::json view = transaction_view(*snap, call_traps);
    EXPECT_EQ(view.value("runSucceeded", nlohmann::json()), false) << view.dump();
    EXPECT_EQ(view.value("runFailure", nlohmann::json()), "fault") << view.dump();
  }
}

// The export command restarts the node from its store: stopped above its anchor, a snapshot node
// exports the very bytes it exported while it ran, whether its column keeps the whole anchor (the
// restart replays the blocks above it with every ledger) or was written before it did (the blocks
// above the anchor replay onto the anchor's outputs and contracts, the ledgers the store keeps at
// the tip standing as loaded).
TEST_F(SnapshotLedgers, TheExportCommandGivesTheBytesOfTheRunningNode) {
  struct Case {
    const char* name;
    bool older_snapshot;  // of the layout without the engine, reward, extras and stake fields
    bool whole_anchor;    // the column keeps the imported snapshot
  };
  const Case cases[] = {
      {"a snapshot kept whole", false, true},
      {"an older snapshot kept whole", true, true},
      {"an older snapshot in an older column", true, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) {
      TearDown();
      SetUp();
    }
    start_snapshot_node(c.older_snapshot ? older_layout(snapshot, *key) : snapshot);
    if (!c.whole_anchor) make_older_column(*snap);
    extend_both(governance_and_transfer);
    extend_both(slash_of_the_staker);
    extend_both(governance_and_transfer);
    // The slash above the anchor reached the running node's engine.
    ASSERT_TRUE(std::ranges::any_of(snap->consensus.offense_log, [](const auto& offence) {
      return offence.offender == ledger_key(1).address;
    }));
    auto running = export_snapshot_file(*snap);
    ASSERT_TRUE(running.has_value()) << running.error().message();
    const core::Address miner = snap->miner_address;
    snap.reset();

    NodeRuntime exporting = NodeRuntime::make(miner, fixtures::fixed_clock());
    exporting.snapshot_key = key;
    ASSERT_TRUE(attach_storage(exporting, dir_snap).has_value());
    const std::filesystem::path path = dir_snap / "export.snap";
    std::string out;
    auto exported = export_attached_snapshot(exporting, dir_snap.string(), path.string(), out);
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    EXPECT_EQ(running->height, kAnchorHeight + 3);
    auto written = read_snapshot_file_bytes(path);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE(*written == running->file);
  }
}

// The daemon's start on a column written before the anchor was kept whole: the node goes on from
// the block it stopped at, with the state it ran with (the blocks above the anchor replayed onto
// the anchor's outputs, contracts, engine and stake), so it neither fetches those blocks again nor
// builds on the anchor.
TEST_F(SnapshotLedgers, AStartOnAnOlderColumnGoesOnFromTheStoredTip) {
  start_snapshot_node(older_layout(snapshot, *key));
  make_older_column(*snap);
  extend_both(governance_and_transfer);
  extend_both(slash_of_the_staker);
  extend_both(no_transactions);
  extend_both(governance_and_transfer);
  const tools::StateDigest running = tools::digest_runtime(*snap);
  ASSERT_EQ(running.height, kAnchorHeight + 4);

  reattach_snapshot_node();
  const auto restored = restore_chain_at_start(*snap, ChainRestoreOptions{});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(snap->snapshot_node);
  EXPECT_EQ(snap->snapshot_anchor_height, kAnchorHeight);
  const tools::StateDigest started = tools::digest_runtime(*snap);
  EXPECT_EQ(started.height, running.height);
  EXPECT_EQ(differing_text(started, running), "");
  // The next block extends the tip it stands at.
  ChainWriter w(*full);
  const core::Block next = w.next(governance_and_transfer(w));
  ChainWriter::push(*full, next);
  EXPECT_EQ(handle_network_block(*snap, next, "peer").outcome, BlockOutcome::applied);
  EXPECT_EQ(snap->tip_hash, full->tip_hash);
}

// A switch whose fork lies at the anchor: with the anchor kept whole the node ends with every
// ledger of the full node that saw only the winning chain. A column written before the anchor was
// kept holds neither the engine's offences, bans and scores nor the governance ledger and the
// credits at the anchor, so nothing can give those ledgers at the fork: the switch is refused
// with the operator told to re-sync, and the node keeps its own branch as it was.
TEST_F(SnapshotLedgers, ASwitchAtTheAnchorEndsAsTheFullNodeOrIsRefused) {
  for (const bool older_column : {false, true}) {
    SCOPED_TRACE(older_column ? "an older column" : "the anchor kept whole");
    if (older_column) {
      TearDown();
      SetUp();
    }
    start_snapshot_node(snapshot);
    if (older_column) make_older_column(*snap);
    ChainWriter on_snap(*snap);
    ChainWriter::push(
        *snap,
        on_snap.next({on_snap.transfer(ledger_key(1), ledger_key(3).address, 70 * kCoin)}, 6));
    const core::Hash own_tip = snap->tip_hash;
    const tools::StateDigest before = tools::digest_runtime(*snap);

    fixtures::LogCapture capture({storage::state_log(), runtime_logger()}, spdlog::level::debug);
    full_branch_reaches_snap();
    const std::vector<std::string> texts = capture.texts();
    const bool told_to_resync = std::ranges::any_of(texts, [](const std::string& text) {
      return text.starts_with("Snapshot reorg needs the ledgers at the anchor") &&
             text.ends_with("a fresh snapshot re-sync is required.");
    });
    EXPECT_EQ(told_to_resync, older_column);
    EXPECT_EQ(snap->tip_hash == full->tip_hash, !older_column);
    if (snap->tip_hash == full->tip_hash) {
      expect_same_ledgers(*snap, *full);
    } else {
      EXPECT_EQ(snap->tip_hash, own_tip);
      EXPECT_EQ(differing_text(tools::digest_runtime(*snap), before), "");
    }
  }
}

// The snapshot node holds no block below its anchor, so a switch at the anchor must keep the
// anchor's logs: the node answers them, and a snapshot it exports afterwards carries them.
TEST_F(SnapshotLedgers, ASwitchAtTheAnchorKeepsTheLogsFromBelowIt) {
  start_snapshot_node(snapshot);
  ChainWriter on_snap(*snap);
  ChainWriter::push(*snap, on_snap.next({}, 6));
  full_branch_reaches_snap();
  ASSERT_EQ(snap->tip_hash, full->tip_hash);

  const auto answered = [&](NodeRuntime& node) {
    publish_state_views(node);
    auto answer = rpc::get_contract_logs(*node.rpc, {nlohmann::json(logging_contract.to_string())});
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : nlohmann::json();
  };
  const nlohmann::json logs = answered(*snap);
  EXPECT_EQ(logs, answered(*full));
  ASSERT_EQ(logs.value("count", 0u), 1u) << logs.dump();
  EXPECT_EQ(logs["logs"][0].value("blockHeight", 0u), 12u) << logs.dump();

  auto exported = export_snapshot(*snap);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  auto contracts = core::from_bytes_plain<core::ContractStateBlob>(exported->contracts);
  ASSERT_TRUE(contracts.has_value());
  EXPECT_TRUE(std::ranges::any_of(contracts->logs, [&](const core::ContractLog& log) {
    return log.contract == logging_contract && log.block_height == 12;
  }));
}

// A fork above the anchor: the snapshot node holds the blocks and the ledgers after each block it
// applied there, so the switch starts at the fork instead of at the anchor, live and right after a
// restart (whose replay of the stored blocks above the anchor leaves the same checkpoints).
TEST_F(SnapshotLedgers, AReorganisationForkingAboveTheAnchorStartsAtTheFork) {
  start_snapshot_node(snapshot);
  extend_both(governance_and_transfer);
  extend_both(no_transactions);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted on its branch" : "live");
    const std::uint64_t fork = full->height;
    fixtures::LogCapture capture({runtime_logger()}, spdlog::level::debug);
    ChainWriter on_snap(*snap);
    ChainWriter::push(
        *snap,
        on_snap.next({on_snap.transfer(ledger_key(1), ledger_key(3).address, 70 * kCoin)}, 6));
    if (restart) restart_snapshot_node();
    full_branch_reaches_snap();
    ASSERT_EQ(snap->tip_hash, full->tip_hash);
    expect_same_ledgers(*snap, *full);
    // The winning branch takes the tie at the first height or overtakes at the second.
    std::vector<std::string> replays;
    for (const std::string& text : capture.texts()) {
      if (text.starts_with("Reorg replays")) replays.push_back(text);
    }
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_TRUE(replays[0].ends_with(fmt::format("block(s) from height {}", fork))) << replays[0];
    extend_both(governance_and_transfer);
    expect_same_ledgers(*snap, *full);
    restart_snapshot_node();
    expect_same_ledgers(*snap, *full);
    extend_both(no_transactions);
  }
}

// Every node seeds its engine with an entry and a roster slot of its own identity. A snapshot is
// the chain's: an exporter the chain never credited keeps both to itself, and the importer holds
// its own as the node that followed the chain with its identity does.
TEST_F(SnapshotLedgers, TheExportersOwnEntryAndSlotStayWithTheExporter) {
  const auto dir_other = fresh_test_dir("rt-snapledgers-other");
  const core::Address stranger = fixtures::account(0x77);
  {
    NodeRuntime other = make_runtime(0x77);
    other.snapshot_key = key;
    other.consensus.set_local_validator(stranger, fixtures::vrf_key_of(stranger));
    ASSERT_TRUE(attach_storage(other, dir_other).has_value());
    restore_runtime(other);
    rebuild_chain_anchor(other);
    for (std::uint64_t h = 1; h <= full->height; ++h) {
      ChainWriter::push(other, *full->block_tree->get(*full->block_tree->canonical_at(h)));
    }
    auto exported = export_snapshot(other);
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    snapshot = std::move(*exported);
  }
  std::filesystem::remove_all(dir_other);
  start_snapshot_node(snapshot);
  const auto holds = [&](const core::Address& address) {
    const auto& engine = snap->consensus;
    return std::any_of(engine.participants.begin(), engine.participants.end(),
                       [&](const auto& p) { return p.address == address; }) ||
           std::any_of(engine.scored_validators.begin(), engine.scored_validators.end(),
                       [&](const auto& s) { return s.address == address; });
  };
  EXPECT_FALSE(holds(stranger));
  EXPECT_EQ(snap->consensus.scored_validators, full->consensus.scored_validators);
  const auto& own = snap->consensus.participants;
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), full->consensus.participants.front());
}

// However many participants a snapshot lists, and however often it lists one, the importer holds
// each once and no more than the bound: the first ones in the snapshot's order, as a node that
// followed the chain holds them.
TEST_F(SnapshotLedgers, AnImportedParticipantListIsCutToTheBound) {
  const auto address_of = [](std::size_t n) {
    core::AddressPayload payload{};
    payload[0] = 0xA5;
    payload[1] = static_cast<std::uint8_t>(n);
    payload[2] = static_cast<std::uint8_t>(n >> 8);
    return core::Address::account_from_payload(payload);
  };
  for (std::size_t n = 0; n < consensus::kMaxParticipants + 50; ++n) {
    consensus::ParticipantScore participant;
    participant.address = address_of(n);
    participant.points = n + 1;
    full->consensus.participants.push_back(participant);
    if (n == 3) full->consensus.participants.push_back(participant);  // listed twice
  }
  auto exported = export_snapshot(*full);
  ASSERT_TRUE(exported.has_value()) << exported.error().message();

  std::vector<core::Address> expected;
  for (const consensus::ParticipantScore& p : full->consensus.participants) {
    if (expected.size() == consensus::kMaxParticipants) break;
    if (std::find(expected.begin(), expected.end(), p.address) == expected.end())
      expected.push_back(p.address);
  }
  start_snapshot_node(*exported);
  std::vector<core::Address> held;
  for (const consensus::ParticipantScore& p : snap->consensus.participants)
    held.push_back(p.address);
  EXPECT_EQ(held.size(), consensus::kMaxParticipants);
  EXPECT_TRUE(held == expected);
  // The table finds each by its address, the repeated one included.
  const consensus::ParticipantScore* found = snap->consensus.participants.find(address_of(3));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->points, 4u);
}

TEST_F(SnapshotLedgers, AnOlderVersionImportsWithoutTheLedgersItLacks) {
  ChainSnapshot older = snapshot;
  older.version = 8;
  older.engine_ledgers.clear();
  older.reward_ledgers.clear();
  older.chain_state_extras.clear();
  older.stake_ledger.clear();
  sign_snapshot(older, key->secret);
  // The older layout: the 22 fields and nothing after them.
  auto decoded = decode_snapshot_file(encode_snapshot_file(older));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, older);

  start_snapshot_node(older);
  EXPECT_EQ(snap->height, kAnchorHeight);
  EXPECT_EQ(snap->chain_state->unspent_utxos(), full->chain_state->unspent_utxos());
  EXPECT_EQ(snap->governance.to_bytes(), full->governance.to_bytes());
  // What it lacks starts as a node without that history holds it; the locked rewards come back
  // from the outputs.
  EXPECT_TRUE(snap->consensus.banned_until.empty());
  EXPECT_TRUE(snap->consensus.offense_log.empty());
  EXPECT_TRUE(snap->rewards.unlocked_rewards.empty());
  EXPECT_EQ(snap->rewards.burned_total, 0u);
  EXPECT_TRUE(snap->rewards.locked_rewards == full->rewards.locked_rewards);
  EXPECT_TRUE(snap->chain_state->applied_step_keys.empty());
  EXPECT_TRUE(snap->stake_ledger.stake_lock_index.empty());
  EXPECT_FALSE(full->stake_ledger.stake_lock_index.empty());
}

TEST_F(SnapshotLedgers, ALedgerFieldThatDoesNotDecodeRefusesTheSnapshot) {
  snap.emplace(runtime_on(dir_snap));
  snap->snapshot_key = key;
  for (core::Bytes ChainSnapshot::*field :
       {&ChainSnapshot::engine_ledgers, &ChainSnapshot::reward_ledgers,
        &ChainSnapshot::chain_state_extras, &ChainSnapshot::stake_ledger}) {
    ChainSnapshot damaged = snapshot;
    (damaged.*field).resize(3);
    sign_snapshot(damaged, key->secret);
    EXPECT_FALSE(import_snapshot(*snap, damaged).has_value());
    EXPECT_EQ(snap->height, 0u);
    EXPECT_FALSE(snap->snapshot_node);
  }
}

}  // namespace
}  // namespace orvane::node
