// Start-up load: a stored chain replayed in batches, with gaps, an older-layout block, damaged
// keys and a snapshot-bootstrapped store, against the state the same blocks built live.
#include "storage/startup_load.h"

#include <map>

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "chain_fixtures.h"
#include "kill_states.h"
#include "legacy_fixtures.h"
#include "storage/block_reads.h"
#include "storage/persistence.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::string_view kState = kStateLogTarget;
constexpr std::uint64_t kLegacyHeight = 151;

LogLine info_line(std::string text) {
  return LogLine{std::string(kState), spdlog::level::info, std::move(text)};
}

std::string scan_line(std::uint64_t total, std::uint64_t eight_byte, std::uint64_t max,
                      std::uint64_t persisted) {
  return fmt::format(
      "[COMPAT] BLOCKS scan: {} total key(s), {} are 8-byte, on-disk max key-height = {} (persisted "
      "b\"height\" = {})",
      total, eight_byte, max, persisted);
}

// The block of the chain at `height`; the one at kLegacyHeight also carries a stake without
// amount, a kind whose older layout differs from the current one.
core::Block load_chain_block(std::uint64_t height) {
  core::Block block = chain_block(height);
  if (height == kLegacyHeight) {
    block.transactions.push_back(signed_tx(core::TransactionType::Stake{core::StakePayload{}},
                                           chain_proposer(), {}, {}, 99));
  }
  return block;
}

// The stored bytes of that block in the older layout.
core::Bytes legacy_bytes_of(const core::Block& block) {
  std::vector<core::Bytes> txs;
  for (const auto& tx : block.transactions) {
    if (tx.tx_type.is<core::TransactionType::Stake>()) {
      core::Transaction frame = tx;
      frame.tx_type = core::TransactionType::Transfer{};
      txs.push_back(legacy_transaction_bytes(5, {}, frame));
    } else {
      txs.push_back(legacy_transaction_bytes(tx.tx_type.index(), {}, tx));
    }
  }
  return legacy_block_bytes(block.header, txs);
}

// Blocks 0 .. count - 1 committed into a store in `dir`, with the live state's view after each.
struct LiveChain {
  TempDir dir;
  std::map<std::uint64_t, StateView> views;

  explicit LiveChain(std::uint64_t count) {
    ChainState live;
    live.storage = open_or_die(dir.config());
    live.step_voucher_signers = {chain_voucher_signer().address};
    for (std::uint64_t h = 0; h < count; ++h) {
      auto outcome = live.apply_block(load_chain_block(h));
      if (!outcome) throw std::runtime_error(outcome.error().to_string());
      if (!outcome->dropped.empty())
        throw std::runtime_error("the live chain dropped a transaction");
      views.emplace(h, view_of(live));
    }
  }
  Storage reopen() const { return open_or_die(dir.config()); }
};

// Loads the store, with the lines logged on the way.
std::pair<ChainState, std::vector<LogLine>> load(Storage storage) {
  LogCapture capture;
  auto loaded = load_chain_state(std::move(storage));
  if (!loaded) throw std::runtime_error(loaded.error().to_string());
  return {std::move(*loaded), capture.lines()};
}

TEST(StartupLoad, ReplaysAStoredChainWithAnOlderLayoutBlockToTheLiveState) {
  LiveChain chain(300);
  {
    Storage storage = chain.reopen();
    ASSERT_TRUE(storage.tree_insert(kBlocksTree, height_key(kLegacyHeight),
                                    legacy_bytes_of(load_chain_block(kLegacyHeight))));
  }
  auto [state, lines] = load(chain.reopen());
  const std::vector<LogLine> expected = {
      warning(
          kLegacyLogTarget,
          "[COMPAT] converting legacy unit Stake -> M3 Stake(0); M2 had no staked amount on-chain"),
      info_line("Chain state rebuilt from DB: 300 block(s) replayed, height 299"),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(view_of(state) == chain.views.at(299));
  EXPECT_EQ(state.height, 299u);
  EXPECT_FALSE(state.pending_step_unlocks.empty());
  EXPECT_FALSE(state.seen_txs.empty());
  EXPECT_NE(state.state_root, core::Hash{});
  // The loaded state goes on committing where the live one stopped.
  ASSERT_TRUE(state.apply_block(load_chain_block(300)));
  EXPECT_EQ(state.get_block(300), load_chain_block(300));
}

TEST(StartupLoad, AMissingOrUnreadableBlockAtABatchStartStopsTheReplayWithItsLine) {
  struct Case {
    const char* name;
    bool garbage;
    std::vector<LogLine> stop_lines;
  };
  const std::vector<Case> cases = {
      {"absent",
       false,
       {warning(kState, "Rebuild stopped at height 256: no block stored under this key")}},
      {"undecodable",
       true,
       {warning(
            kState,
            "[COMPAT] get_blocks_range: block at height 256 FAILED to decode under BOTH M3 and M2 "
            "schemas (raw len 3). M2->M3 format incompatibility."),
        warning(
            kState,
            "Rebuild stopped at height 256: block present but FAILED to decode under BOTH schemas (raw "
            "len 3). This is an M2->M3 format incompatibility.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveChain chain(300);
    {
      Storage storage = chain.reopen();
      if (c.garbage) {
        ASSERT_TRUE(storage.tree_insert(kBlocksTree, height_key(256), core::Bytes{1, 2, 3}));
      } else {
        ASSERT_TRUE(storage.tree_remove(kBlocksTree, height_key(256)));
      }
    }
    auto [state, lines] = load(chain.reopen());
    // Block 151 is stored in the current layout here, so nothing is converted.
    std::vector<LogLine> expected = c.stop_lines;
    expected.push_back(info_line("Chain state rebuilt from DB: 256 block(s) replayed, height 255"));
    EXPECT_EQ(lines, expected);
    // The outputs are those of block 255; the maps persisted at 299 are ahead of them.
    const StateView& at_255 = chain.views.at(255);
    const StateView& at_299 = chain.views.at(299);
    const StateView got = view_of(state);
    EXPECT_EQ(got.utxos, at_255.utxos);
    EXPECT_EQ(got.block_heights, at_255.block_heights);
    EXPECT_EQ(got.height, 255u);
    EXPECT_EQ(got.state_root, at_255.state_root);
    EXPECT_EQ(got.seen_txs, at_299.seen_txs);
    EXPECT_EQ(got.pending_step_unlocks, at_299.pending_step_unlocks);
  }
}

TEST(StartupLoad, ABlockOverTheByteBudgetAtABatchStartStopsTheReplayWithItsLine) {
  LiveChain chain(3);
  // Without genesis the replay starts at block 1, whose memo alone passes the 64 MiB a range
  // read may gather: the block reads back whole, but the range read gives nothing.
  core::Block big = load_chain_block(1);
  big.transactions[0].memo = core::Bytes(kBlockRangeByteBudget, 0x5A);
  {
    Storage storage = chain.reopen();
    ASSERT_TRUE(storage.tree_remove(kBlocksTree, height_key(0)));
    ASSERT_TRUE(storage.tree_insert(kBlocksTree, height_key(1), big.to_bytes()));
  }
  auto [state, lines] = load(chain.reopen());
  EXPECT_EQ(
      lines,
      (std::vector<LogLine>{
          warning(
              kState,
              "get_blocks_range: byte budget (67108864) exceeded at height 1; returning 0 block(s)"),
          warning(kState,
                  "Rebuild stopped at height 1: block present but get_blocks_range empty")}));
  EXPECT_TRUE(state.utxos.empty()) << "nothing replayed";
  EXPECT_EQ(state.height, 2u) << "the checked height stays";
  EXPECT_EQ(state.seen_txs, chain.views.at(2).seen_txs);
}

TEST(StartupLoad, AGapInsideTheFirstBatchEndsTheReplayQuietly) {
  LiveChain chain(21);
  ASSERT_TRUE(chain.reopen().tree_remove(kBlocksTree, height_key(7)));
  auto [state, lines] = load(chain.reopen());
  EXPECT_EQ(lines, (std::vector<LogLine>{
                       info_line("Chain state rebuilt from DB: 7 block(s) replayed, height 6")}));
  EXPECT_EQ(view_of(state).utxos, chain.views.at(6).utxos);
  EXPECT_EQ(state.height, 6u);
}

TEST(StartupLoad, StoredBlocksAboveThePersistedHeightRaiseIt) {
  LiveChain chain(16);
  ASSERT_TRUE(chain.reopen().tree_insert(kChainStateTree, text_bytes(kHeightKey), height_key(10)));
  auto [state, lines] = load(chain.reopen());
  EXPECT_EQ(lines,
            (std::vector<LogLine>{
                warning(kState, "[COMPAT] overriding tip height 10 -> 15 from on-disk blocks"),
                info_line("Chain state rebuilt from DB: 16 block(s) replayed, height 15")}));
  EXPECT_TRUE(view_of(state) == chain.views.at(15));
}

// The highest block comes from the persisted height and the blocks right above it; a store whose
// persisted height cannot say where its blocks end has every block key read instead, and ends at
// the same height.
TEST(StartupLoad, WithoutAPersistedHeightNamingAStoredBlockEveryBlockKeyIsRead) {
  struct Case {
    const char* name;
    std::optional<core::Bytes> height;  // none: the key removed
    std::uint64_t persisted;            // what the load reads of it
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0},
      {"of seven bytes", core::Bytes(7, 0), 0},
      {"naming a height with no block", height_key(40), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveChain chain(12);
    {
      Storage storage = chain.reopen();
      if (c.height) {
        ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes(kHeightKey), *c.height));
      } else {
        ASSERT_TRUE(storage.tree_remove(kChainStateTree, text_bytes(kHeightKey)));
      }
      // A key of another length is no block, however high it reads.
      ASSERT_TRUE(storage.tree_insert(kBlocksTree, core::Bytes(9, 0xFF), core::Bytes{4}));
    }
    auto [state, lines] = load(chain.reopen());
    std::vector<LogLine> expected;
    if (c.height && c.height->size() != 8) {
      expected.push_back(LogLine{std::string(kState), spdlog::level::err,
                                 "chain_state key \"height\" holds 7 bytes instead of 8; ignored"});
    }
    expected.push_back(info_line(scan_line(13, 12, 11, c.persisted)));
    if (c.persisted < 11) {
      expected.push_back(warning(
          kState,
          fmt::format("[COMPAT] overriding tip height {} -> 11 from on-disk blocks", c.persisted)));
    }
    expected.push_back(info_line("Chain state rebuilt from DB: 12 block(s) replayed, height 11"));
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(view_of(state) == chain.views.at(11));
    EXPECT_EQ(state.max_stored_block_height(), 11u);
  }
}

TEST(StartupLoad, AnEmptyStoreLoadsAsAFreshState) {
  TempDir dir;
  auto [state, lines] = load(open_or_die(dir.config()));
  EXPECT_EQ(lines, (std::vector<LogLine>{info_line(scan_line(0, 0, 0, 0))}));
  EXPECT_EQ(state.height, 0u);
  EXPECT_TRUE(state.utxos.empty());
  EXPECT_EQ(state.state_root, core::Hash{});
  EXPECT_TRUE(state.storage.has_value());
}

TEST(StartupLoad, WithoutGenesisTheReplayStartsAtHeightOne) {
  LiveChain chain(2);
  Storage storage = chain.reopen();
  ASSERT_TRUE(storage.tree_remove(kBlocksTree, height_key(0)));
  ASSERT_TRUE(
      storage.tree_insert(kBlocksTree, core::Bytes{1, 2, 3}, core::Bytes{4}));  // not a height key
  auto [state, lines] = load(std::move(storage));
  EXPECT_EQ(lines, (std::vector<LogLine>{
                       info_line("Chain state rebuilt from DB: 1 block(s) replayed, height 1")}));
  // Block 1's coinbase is there; its transfer spent genesis outputs that were never replayed.
  const core::Block block = chain_block(1);
  EXPECT_TRUE(state.utxos.contains({block.transactions[0].hash(), 0}));
  EXPECT_FALSE(state.utxos.contains({block.transactions[1].hash(), 0}));
}

TEST(StartupLoad, ASnapshotBootstrappedStoreSkipsTheReplayButLoadsTheMaps) {
  LiveChain chain(14);
  ASSERT_TRUE(chain.reopen().tree_insert(kSnapshotTree, text_bytes("tip"), core::Bytes(32, 9)));
  auto [state, lines] = load(chain.reopen());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(state.utxos.empty());
  EXPECT_EQ(state.height, 13u);
  EXPECT_EQ(state.state_root, chain.views.at(13).state_root);
  EXPECT_EQ(state.seen_txs, chain.views.at(13).seen_txs);
  EXPECT_EQ(state.pending_step_unlocks, chain.views.at(13).pending_step_unlocks);
  EXPECT_FALSE(state.pending_step_unlocks.empty());
}

// The nine maps whole under their bare key names, as stores were written before each entry had a
// key of its own.
void rewrite_in_whole_layout(Storage& storage, const StateView& view) {
  auto rows = storage.scan_entries(kChainStateTree, {});
  ASSERT_TRUE(rows.has_value());
  for (const auto& [key, value] : *rows) {
    const std::string name(key.begin(), key.end());
    if (name == "activity_entries" || name.find('/') != std::string::npos) {
      ASSERT_TRUE(storage.tree_remove(kChainStateTree, key));
    }
  }
  const std::pair<std::string_view, core::Bytes> whole[] = {
      {kPendingStepUnlocksKey, core::encode_address_amount_map(view.pending_step_unlocks)},
      {kActivityLedgerKey, core::encode_activity_ledger(view.activity_ledger)},
      {kActivityActionCountsKey, core::encode_activity_action_counts(view.activity_action_counts)},
      {kActivityReportCreditedKey, core::encode_hash_u64_map(view.activity_report_credited)},
      {kStepDeviceDayKey, encode_step_device_day(view.step_device_day)},
      {kAppliedStepKeysKey, core::encode_applied_step_keys(view.applied_step_keys)},
      {kInviteDevicesKey, core::encode_invite_devices(view.invite_devices)},
      {kAppliedInviteDevicesKey, core::encode_applied_invite_devices(view.applied_invite_devices)},
      {kSeenTxsKey, core::encode_hash_set(view.seen_txs)},
  };
  for (const auto& [key, value] : whole)
    ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes(key), value));
}

bool same_maps(const ChainState& state, const StateView& view) {
  return state.seen_txs == view.seen_txs &&
         state.pending_step_unlocks == view.pending_step_unlocks &&
         state.activity_ledger == view.activity_ledger &&
         state.activity_action_counts == view.activity_action_counts &&
         state.activity_report_credited == view.activity_report_credited &&
         state.step_device_day == view.step_device_day &&
         state.applied_step_keys == view.applied_step_keys &&
         state.invite_devices == view.invite_devices &&
         state.applied_invite_devices == view.applied_invite_devices;
}

TEST(StartupLoad, AStoreOfWholeMapsIsReadOnceAndRewrittenEntryByEntry) {
  LiveChain chain(14);
  const StateView& tip = chain.views.at(13);
  {
    Storage storage = chain.reopen();
    rewrite_in_whole_layout(storage, tip);
    // Bootstrapped from a snapshot: no replay, so the maps can only come from the store.
    ASSERT_TRUE(storage.tree_insert(kSnapshotTree, text_bytes("tip"), core::Bytes(32, 9)));
  }
  {
    auto [state, lines] = load(chain.reopen());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_TRUE(
        lines[0].text.starts_with("chain_state activity maps rewritten with one key per entry ("))
        << lines[0].text;
    EXPECT_TRUE(same_maps(state, tip));
    EXPECT_FALSE(tip.seen_txs.empty() || tip.pending_step_unlocks.empty());
  }
  // The whole values are gone and every entry has its row.
  Storage storage = chain.reopen();
  for (std::string_view key : kActivityMapKeys) {
    EXPECT_FALSE(storage.tree_get(kChainStateTree, text_bytes(key)).value().has_value()) << key;
  }
  EXPECT_EQ(stored_seen_txs(storage), tip.seen_txs);
  auto again = load(std::move(storage));
  EXPECT_TRUE(again.second.empty()) << "rewritten only once";
  EXPECT_TRUE(same_maps(again.first, tip));
}

TEST(StartupLoad, PriorsStoredWholeAreReadAndTheNextCommitWritesThemOneRowPerHeight) {
  LiveChain chain(14);
  BlockPriorsByHeight priors;
  {
    auto [state, lines] = load(chain.reopen());
    priors = state.block_priors;
  }
  ASSERT_EQ(priors.size(), 14u);
  {
    // The earlier layout: every height's priors in one value under the bare key name. Bootstrapped
    // from a snapshot, so that no replay records them again and they can only come from there.
    Storage storage = chain.reopen();
    auto rows = storage.scan_entries(kChainStateTree, text_bytes("block_priors/"));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 14u);
    for (const auto& [key, value] : *rows) ASSERT_TRUE(storage.tree_remove(kChainStateTree, key));
    ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes(kBlockPriorsKey),
                                    detail::encode_block_priors(priors)));
    ASSERT_TRUE(storage.tree_insert(kSnapshotTree, text_bytes("tip"), core::Bytes(32, 9)));
  }
  auto [state, lines] = load(chain.reopen());
  EXPECT_EQ(state.block_priors, priors);
  ASSERT_TRUE(state.apply_block(load_chain_block(14)));
  EXPECT_EQ(state.block_priors.size(), 15u);
  Storage storage = *state.storage;
  EXPECT_FALSE(storage.tree_get(kChainStateTree, text_bytes(kBlockPriorsKey)).value().has_value());
  auto rows = storage.scan_entries(kChainStateTree, text_bytes("block_priors/"));
  ASSERT_TRUE(rows.has_value());
  const std::map<core::Bytes, core::Bytes> stored(rows->begin(), rows->end());
  EXPECT_EQ(stored, block_priors_rows(state));
  const BlockPriorsByHeight committed = state.block_priors;
  state = ChainState();
  EXPECT_EQ(load(std::move(storage)).first.block_priors, committed);
}

// A commit touches only the rows of the entries its block changed: a row the state never had
// survives it, which a rewrite of the maps would have removed.
TEST(StartupLoad, ACommitLeavesTheRowsOfEntriesItDidNotChange) {
  TempDir dir;
  ChainState live;
  live.storage = open_or_die(dir.config());
  for (std::uint64_t h = 0; h < 13; ++h) ASSERT_TRUE(live.apply_block(load_chain_block(h)));
  const core::Bytes stray = fixtures::cat({text_bytes("seen_txs/"), core::Bytes(32, 0xEE)});
  ASSERT_TRUE(live.storage->tree_insert(kChainStateTree, stray, {}));
  ASSERT_TRUE(live.apply_block(load_chain_block(13)));
  EXPECT_TRUE(live.storage->tree_get(kChainStateTree, stray).value().has_value());
  core::HashSet want = live.seen_txs;
  core::Hash planted;
  planted.bytes.fill(0xEE);
  want.insert(planted);
  EXPECT_EQ(stored_seen_txs(*live.storage), want);
}

TEST(StartupLoad, AStoredMapThatDoesNotDecodeIsNamedAndTheReplayedOneKept) {
  LiveChain chain(14);
  // An entry whose key is no address.
  ASSERT_TRUE(chain.reopen().tree_insert(kChainStateTree, text_bytes("pending_step_unlocks/xyz"),
                                         core::Bytes(16, 0)));
  auto [state, lines] = load(chain.reopen());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].target, kState);
  EXPECT_EQ(
      lines[1].text,
      "chain_state entry of \"pending_step_unlocks\" does not decode, keeping the replayed value");
  // The replay rebuilt the pending unlock of block 13 itself.
  EXPECT_EQ(state.pending_step_unlocks, chain.views.at(13).pending_step_unlocks);
  EXPECT_EQ(state.seen_txs, chain.views.at(13).seen_txs);
}

TEST(StartupLoad, ContractsComeFromTheirTreesAndUndecodableRowsAreSkipped) {
  LiveChain chain(2);
  {
    ChainState writer;
    writer.storage = chain.reopen();
    writer.height = 1;
    core::ContractMeta meta;
    meta.code = core::Bytes{0, 'a', 's', 'm'};
    meta.created_height = 1;
    writer.contracts[contract_at(4)] = meta;
    writer.contract_storage[{contract_at(4), core::Bytes{1}}] = core::Bytes{2, 3};
    writer.contracts_dirty = true;
    writer.pending_step_unlocks = chain.views.at(1).pending_step_unlocks;
    writer.seen_txs = chain.views.at(1).seen_txs;
    ASSERT_TRUE(persist_chain_state(writer));
    ASSERT_TRUE(writer.storage->tree_insert(kContractsTree, core::Bytes{9, 9}, core::Bytes{1}));
    ASSERT_TRUE(writer.storage->tree_insert(kContractStorageTree, core::Bytes{9}, core::Bytes{1}));
  }
  auto [state, lines] = load(chain.reopen());
  ASSERT_EQ(state.contracts.size(), 1u);
  EXPECT_EQ(state.contracts.at(contract_at(4)).created_height, 1u);
  EXPECT_EQ(state.contract_storage,
            (ContractStorageMap{{{contract_at(4), core::Bytes{1}}, core::Bytes{2, 3}}}));
}

}  // namespace
}  // namespace orvane::storage
