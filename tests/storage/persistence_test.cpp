/*
 * Checks what persist_chain_state puts in the store by filling a ChainState, persisting it and
 * comparing whole trees with rows spelled out byte by byte. The height, the root and the activity
 * maps go into the chain state tree on each persist; contracts and their storage go into trees of
 * their own, rewritten when contracts_dirty is set, and success clears that flag. The last tests
 * open the store through an environment whose reads or writes can be made to fail, and check that
 * both the stored rows and the flag stay as they were.
 */
#include "storage/persistence.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "core/records/collections.h"
#include "storage/block_reads.h"
#include "storage/detail/activity_entries.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using core::Bytes;
using core::ErrorKind;
using testing::filled_hash;
using testing::text_bytes;

using fixtures::cat;
using fixtures::le64;
using fixtures::raw;
// An address as every record writes it: its length 42 as a u64, then the 42 bytes.
Bytes encoded(const core::Address& a) { return cat({le64(42), raw(a)}); }

// Keys come back as strings so that expected rows can be written as literals such as "height",
// with any binary part simply carried in the string. A failed scan marks the test failed and gives
// an empty map, so the caller still runs to its own comparison.
std::map<std::string, Bytes> tree_contents(const Storage& storage, std::string_view tree) {
  std::map<std::string, Bytes> out;
  auto entries = storage.scan_entries(tree, {});
  EXPECT_TRUE(entries.has_value());
  if (!entries) return out;
  for (auto& [key, value] : *entries) out.emplace(std::string(key.begin(), key.end()), value);
  return out;
}

// Like tree_contents but keyed by bytes, for the contract trees, whose keys open with a binary
// length instead of a name. Comparing the whole map also catches rows that should not be there.
std::map<Bytes, Bytes> raw_tree(const Storage& storage, std::string_view tree) {
  std::map<Bytes, Bytes> out;
  auto entries = storage.scan_entries(tree, {});
  EXPECT_TRUE(entries.has_value());
  if (entries) {
    for (auto& [key, value] : *entries) out.emplace(key, value);
  }
  return out;
}

// The seed goes into each field set here, so the records of two seeds encode differently and a row
// holding another contract's value fails the comparison.
core::ContractMeta meta(std::uint8_t seed) {
  core::ContractMeta m;
  m.code_hash = filled_hash(seed);
  m.code = {0x00, 0x61, 0x73, 0x6D, seed};
  m.owner = testing::account(seed);
  m.created_height = seed;
  m.nonce = seed;
  return m;
}

// Gives each test its own directory and a new state with an open store; a test that needs failing
// reads or writes, or no store at all, builds its state itself.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.storage = testing::open_or_die(dir_.config()); }

  // Declared before state_ because members are destroyed in reverse order: the state lets go of
  // its store before the directory object goes.
  testing::TempDir dir_;
  ChainState state_;
};

// With no storage set, persisting succeeds without doing anything, even with contracts_dirty set,
// so a state held purely in memory can go through the same call.
TEST(PersistenceNoStorageTest, SucceedsAndWritesNothing) {
  ChainState state;
  state.height = 9;
  state.contracts_dirty = true;
  EXPECT_TRUE(persist_chain_state(state));
}

TEST_F(PersistenceTest, FreshStateWritesZeroHeightRootAndEmptyMaps) {
  ASSERT_TRUE(persist_chain_state(state_));
  // Empty maps have no entries; the marks say the maps are kept one entry per key and the spent
  // outputs of the kept blocks one row per block.
  std::map<std::string, Bytes> expected = {{"height", Bytes(8, 0)},
                                           {"state_root", Bytes(32, 0)},
                                           {"activity_entries", {1}},
                                           {"block_spent", {1}}};
  // The whole tree is compared, so an empty map that left a row of its own behind would fail here
  // as well.
  EXPECT_EQ(tree_contents(*state_.storage, kChainStateTree), expected);
  EXPECT_TRUE(state_.storage->scan_keys(kContractsTree)->empty());
}

// Fixes the stored bytes of each kind of row. A change that makes this test fail also changes how
// stores already on disk are read, so the expected bytes should not be adjusted just to make it
// pass.
TEST_F(PersistenceTest, EveryKeyHoldsItsLayout) {
  const core::Address a = testing::account(0xA1);
  // Two different bytes show the byte order: 0x0A0B is stored as 0B 0A and six zeros, low byte
  // first.
  state_.height = 0x0A0B;
  state_.state_root = filled_hash(0x33);
  state_.pending_step_unlocks = {{a, 0x0102}};
  // The key is the address, then 2 as a u64, then 4 as a single byte; the count 6 is the row's
  // value, again a u64.
  state_.activity_action_counts = {{core::ActivityActionKey{a, 2, 4}, 6}};
  state_.activity_report_credited = {{filled_hash(0x77), 3}};
  state_.step_device_day = {{"dv", 5}};
  state_.applied_step_keys = {{filled_hash(0x66), {"k", 9}}};
  state_.invite_devices = {"dv"};
  state_.applied_invite_devices = {{filled_hash(0x55), "x"}};
  state_.seen_txs = {filled_hash(0x44)};
  // 700 is 0x02BC, so the balance and the day's credit each begin BC 02 and are filled with 14
  // zeros to 16 bytes.
  state_.activity_ledger.credit(a, 700, 3);
  // Block 7 made the entry of `a` in the ledger, touched no count, left a's pending 5, replaced no leaf.
  BlockPriors& priors = state_.block_priors[7];
  // An absent prior is not the same as no prior: the address is still listed, followed by a 0
  // byte, while a present value has a 1 byte before it.
  priors.ledger = {{a, std::nullopt}};
  priors.pending_step_unlocks = {{a, core::u128{5}}};
  priors.state_root = filled_hash(0x22);
  ASSERT_TRUE(persist_chain_state(state_));

  // The count that opens a map inside the priors row. These maps are packed into one value, so
  // each needs its count, and an empty one is written as le64(0).
  const Bytes one = le64(1);
  // Each entry under its map's name, a '/' and the entry's key; sets' members have no value.
  auto row = [](std::string_view name, const Bytes& key) {
    const Bytes k = cat({text_bytes(std::string(name) + "/"), key});
    return std::string(k.begin(), k.end());
  };
  // The ledger entry: the balance 700, its day 3 and the day's credit 700, no unlock.
  const Bytes ledger_entry =
      cat({{0xBC, 0x02}, Bytes(14, 0), le64(3), {0xBC, 0x02}, Bytes(14, 0), le64(0), Bytes(16, 0)});
  std::map<std::string, Bytes> expected = {
      {"height", {0x0B, 0x0A, 0, 0, 0, 0, 0, 0}},
      {"state_root", Bytes(32, 0x33)},
      {"activity_entries", {1}},
      {row("pending_step_unlocks", encoded(a)), cat({{0x02, 0x01}, Bytes(14, 0)})},
      {row("activity_ledger", encoded(a)), ledger_entry},
      {row("activity_action_counts", cat({encoded(a), le64(2), {4}})), le64(6)},
      {row("activity_report_credited", Bytes(32, 0x77)), le64(3)},
      {row("step_device_day", cat({le64(2), text_bytes("dv"), le64(5)})), {}},
      {row("applied_step_keys", Bytes(32, 0x66)), cat({le64(1), text_bytes("k"), le64(9)})},
      {row("invite_devices", cat({le64(2), text_bytes("dv")})), {}},
      {row("applied_invite_devices", Bytes(32, 0x55)), cat({le64(1), text_bytes("x")})},
      {row("seen_txs", Bytes(32, 0x44)), {}},
      // The priors of height 7 under "block_priors/" and the height: the ledger map (one
      // address, absent), counts (none), pending (one address, present, 5 as 16 bytes), the root,
      // and the absent leaf.
      {row("block_priors", le64(7)), cat({one,
                                          encoded(a),
                                          {0},
                                          le64(0),
                                          one,
                                          encoded(a),
                                          {1, 5},
                                          Bytes(15, 0),
                                          Bytes(32, 0x22),
                                          {0}})},
      // Block 7 spent nothing, so it has no row of spent outputs; the mark says every kept block
      // has its row where it spent any.
      {"block_spent", {1}},
  };
  EXPECT_EQ(tree_contents(*state_.storage, kChainStateTree), expected);
}

// A row must be used up exactly: a known map name with its slash, a key of the right shape and a
// value of the right length. Each rejected case is meant to differ from a good row in one respect,
// so a failure points to the check that was lost.
TEST(ActivityRows, ARowReadsOnlyAsAWholeEntryOfTheMapItNames) {
  const core::Address a = testing::account(0xA1);
  struct Case {
    const char* name;
    Bytes key;
    Bytes value;
    bool decodes;
  };
  // The device text that claims 9 bytes has 2 behind it, so the length read from the row has to be
  // checked against what remains before it is used. "height" is a real key of the same tree, yet
  // it belongs to no map and must be refused.
  const Case cases[] = {
      {"an applied transaction", cat({text_bytes("seen_txs/"), Bytes(32, 1)}), {}, true},
      {"a short transaction id", cat({text_bytes("seen_txs/"), Bytes(31, 1)}), {}, false},
      {"a set member with a value", cat({text_bytes("seen_txs/"), Bytes(32, 1)}), {0}, false},
      {"a pending unlock", cat({text_bytes("pending_step_unlocks/"), encoded(a)}), Bytes(16, 2),
       true},
      {"a pending unlock cut short", cat({text_bytes("pending_step_unlocks/"), encoded(a)}),
       Bytes(15, 2), false},
      {"a device of a day",
       cat({text_bytes("step_device_day/"), le64(2), text_bytes("dv"), le64(5)}),
       {},
       true},
      {"a device text longer than its row",
       cat({text_bytes("invite_devices/"), le64(9), text_bytes("dv")}),
       {},
       false},
      {"no map's row", text_bytes("height"), Bytes(8, 0), false},
      {"a map name without its slash", cat({text_bytes("seen_txs"), Bytes(32, 1)}), {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::activity_row_decodes(c.key, c.value), c.decodes) << c.name;
}

// Pins the keys of both contract trees, and that contract_key builds the same bytes as the layout
// written out by hand.
TEST_F(PersistenceTest, ContractRowsUseTheAddressAndKeyLayouts) {
  const core::Address c = testing::contract_at(0xC1);
  state_.contracts = {{c, meta(1)}};
  state_.contract_storage = {{{c, text_bytes("key")}, text_bytes("val")}};
  state_.contracts_dirty = true;
  ASSERT_TRUE(persist_chain_state(state_));
  EXPECT_FALSE(state_.contracts_dirty);

  const Bytes contract_row = cat({le64(42), raw(c)});
  // 8 bytes of length and 42 of address.
  EXPECT_EQ(contract_row.size(), 50u);
  EXPECT_EQ(contract_key(c), contract_row);
  EXPECT_EQ(raw_tree(*state_.storage, kContractsTree),
            (std::map<Bytes, Bytes>{{contract_row, core::to_bytes(meta(1))}}));
  // A storage key is the 50-byte contract key, the length 3 as 8 bytes and the 3 key bytes, 61 in
  // all. The address comes first, so the rows of one contract lie together in key order. The value
  // is stored bare, without a length.
  EXPECT_EQ(raw_tree(*state_.storage, kContractStorageTree),
            (std::map<Bytes, Bytes>{
                {cat({contract_row, le64(3), text_bytes("key")}), text_bytes("val")}}));
}

// Uses one contract found only in the tree and two found only in memory, so the tree's contents
// tell whether a persist skipped the trees, merged into them or replaced them.
TEST_F(PersistenceTest, ContractTreesAreRewrittenOnlyWhenDirty) {
  const core::Address kept = testing::contract_at(1);
  const core::Address stale = testing::contract_at(2);
  const core::Address fresh = testing::contract_at(3);
  // An earlier run left a contract and a row in the trees.
  ASSERT_TRUE(
      state_.storage->tree_insert(kContractsTree, contract_key(stale), core::to_bytes(meta(2))));
  ASSERT_TRUE(state_.storage->tree_insert(kContractStorageTree,
                                          core::encode_contract_storage_row(stale, text_bytes("s")),
                                          text_bytes("old")));
  // The second storage row has an empty key and an empty value. It is still a row and must be
  // written, not taken for an absent one.
  state_.contracts = {{kept, meta(1)}, {fresh, meta(3)}};
  state_.contract_storage = {{{kept, text_bytes("a")}, text_bytes("1")},
                             {{fresh, Bytes{}}, Bytes{}}};

  ASSERT_TRUE(persist_chain_state(state_));  // not dirty: the trees stay as they are
  EXPECT_EQ(raw_tree(*state_.storage, kContractsTree),
            (std::map<Bytes, Bytes>{{contract_key(stale), core::to_bytes(meta(2))}}));

  state_.contracts_dirty = true;
  ASSERT_TRUE(persist_chain_state(state_));
  EXPECT_FALSE(state_.contracts_dirty);
  // The stale contract is gone: a dirty persist clears the tree before filling it, so contracts
  // dropped from memory do not linger in the store.
  EXPECT_EQ(raw_tree(*state_.storage, kContractsTree),
            (std::map<Bytes, Bytes>{{contract_key(kept), core::to_bytes(meta(1))},
                                    {contract_key(fresh), core::to_bytes(meta(3))}}));
  EXPECT_EQ(raw_tree(*state_.storage, kContractStorageTree),
            (std::map<Bytes, Bytes>{
                {core::encode_contract_storage_row(kept, text_bytes("a")), text_bytes("1")},
                {core::encode_contract_storage_row(fresh, Bytes{}), Bytes{}}}));

  // Emptied maps empty the trees.
  state_.contracts.clear();
  state_.contract_storage.clear();
  // The persist before this one cleared the flag, so it has to be set again; without it the
  // emptied maps would leave the old rows standing.
  state_.contracts_dirty = true;
  ASSERT_TRUE(persist_chain_state(state_));
  EXPECT_TRUE(state_.storage->scan_keys(kContractsTree)->empty());
  EXPECT_TRUE(state_.storage->scan_keys(kContractStorageTree)->empty());
}

// Installing a blob marks the contracts dirty without comparing them with what is held, so the
// next persist rewrites the trees even when the blob came from this very state.
TEST_F(PersistenceTest, InstalledBlobIsRewrittenEvenWhenUnchanged) {
  const core::Address c = testing::contract_at(4);
  state_.contracts = {{c, meta(4)}};
  state_.contract_storage = {{{c, text_bytes("k")}, text_bytes("v")}};
  core::ContractLog log;
  log.contract = c;
  log.data = text_bytes("event");
  state_.contract_logs.push_back(log);
  state_.contracts_dirty = true;
  ASSERT_TRUE(persist_chain_state(state_));

  core::ContractStateBlob blob = state_.contract_state_blob();
  EXPECT_EQ(blob.contracts, (std::vector<core::ContractEntry>{{c, meta(4)}}));
  EXPECT_EQ(blob.kv, (std::vector<core::ContractKvRow>{{c, text_bytes("k"), text_bytes("v")}}));
  EXPECT_EQ(blob.logs, std::vector<core::ContractLog>{log});

  // Someone else's stray row in the tree shows whether the tree was rewritten.
  ASSERT_TRUE(state_.storage->tree_insert(kContractsTree, text_bytes("stray"), text_bytes("x")));
  state_.install_contract_state_blob(blob);
  EXPECT_TRUE(state_.contracts_dirty);
  // One log, not two: installing replaces the logs held instead of adding to them.
  EXPECT_EQ(state_.contract_logs.size(), 1u);
  ASSERT_TRUE(persist_chain_state(state_));
  EXPECT_EQ(raw_tree(*state_.storage, kContractsTree),
            (std::map<Bytes, Bytes>{{contract_key(c), core::to_bytes(meta(4))}}));
  EXPECT_EQ(raw_tree(*state_.storage, kContractStorageTree).size(), 1u);
}

// Unlike the contract trees, the chain state tree is not cleared as a whole: a key that persisting
// does not own survives it.
TEST_F(PersistenceTest, KeysOfOthersInChainStateAreLeftAlone) {
  ASSERT_TRUE(
      state_.storage->tree_insert(kChainStateTree, text_bytes("stake_ckpt"), text_bytes("mine")));
  ASSERT_TRUE(persist_chain_state(state_));
  EXPECT_EQ(tree_contents(*state_.storage, kChainStateTree).at("stake_ckpt"), text_bytes("mine"));
}

// The caller's batch is handed over and written together with the state, so a block and the height
// that counts it reach the store in one write.
TEST_F(PersistenceTest, CallersOperationsGoInTheSameWrite) {
  const core::Block block = testing::sample_block(5);
  WriteBatch with;
  with.put(*state_.storage->lookup_tree(kBlocksTree), height_key(5), block.to_bytes());
  state_.height = 5;
  ASSERT_TRUE(persist_chain_state(state_, std::move(with)));
  EXPECT_EQ(state_.get_block(5), block);
  EXPECT_EQ(tree_contents(*state_.storage, kChainStateTree).at("height"), le64(5));
}

// A state written, then a different one whose write fails: the store keeps the first whole.
TEST(PersistenceFailureTest, AFailedWriteLeavesStoreAndFlagAsTheyWere) {
  testing::TempDir dir;
  // Declared before the state, so the environment outlives the store opened in it.
  testing::FaultyEnv faulty;
  ChainState state;
  {
    auto storage = open_storage_in_env(dir.config(), faulty.env.get());
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    state.storage = std::move(*storage);
  }
  const core::Address c = testing::contract_at(7);
  state.height = 1;
  state.contracts = {{c, meta(7)}};
  state.contracts_dirty = true;
  ASSERT_TRUE(persist_chain_state(state));
  // Taken after a write that succeeded; the failed one must leave exactly these rows.
  const auto chain_before = tree_contents(*state.storage, kChainStateTree);
  const auto contracts_before = raw_tree(*state.storage, kContractsTree);

  // Changes the height, an activity map and the contracts together, so a write that got through in
  // part would show in one of the trees.
  state.height = 2;
  state.seen_txs = {filled_hash(9)};
  state.contracts.clear();
  state.contracts_dirty = true;
  faulty.fs->fail_writes = true;
  auto failed = persist_chain_state(state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::StorageError);
  EXPECT_TRUE(failed.error().message().starts_with("Put error: ")) << failed.error().message();
  // The flag must survive the failure: cleared here, the next persist would skip the contract
  // trees and the removed contract would stay stored.
  EXPECT_TRUE(state.contracts_dirty);
  EXPECT_EQ(tree_contents(*state.storage, kChainStateTree), chain_before);
  EXPECT_EQ(raw_tree(*state.storage, kContractsTree), contracts_before);

  // After reopening, the next persist writes the whole state and clears the flag.
  state.storage.reset();
  faulty.fs->fail_writes = false;
  // Opened without the faulty environment. What is read next comes from disk, which shows that
  // nothing of the failed write surfaces on reopening.
  state.storage = testing::open_or_die(dir.config());
  EXPECT_EQ(tree_contents(*state.storage, kChainStateTree), chain_before);
  // The state in memory still holds height 2 and no contracts, so persisting again is all the
  // recovery needed.
  ASSERT_TRUE(persist_chain_state(state));
  EXPECT_FALSE(state.contracts_dirty);
  EXPECT_EQ(tree_contents(*state.storage, kChainStateTree).at("height"), le64(2));
  EXPECT_TRUE(state.storage->scan_keys(kContractsTree)->empty());
}

// Here the failure comes earlier, while the old contract rows are being cleared, and is reported
// as a contract error that carries the storage error in its message.
TEST(PersistenceFailureTest, AFailedClearIsAContractErrorAndWritesNothing) {
  testing::TempDir dir;
  testing::FaultyEnv faulty;
  const core::Address c = testing::contract_at(7);
  {
    // The inner scope closes the first store before the same directory is opened again below.
    ChainState first;
    first.storage = testing::open_or_die(dir.config());
    first.contracts = {{c, meta(7)}};
    first.contracts_dirty = true;
    ASSERT_TRUE(persist_chain_state(first));
  }
  ChainState state;
  // Reopened, the contract is in a table file, which the clear has to read to find its keys.
  auto storage = open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  state.storage = std::move(*storage);
  state.height = 3;
  // No contracts are held, so this persist has only to clear the tree, and the clear is what meets
  // the failing reads.
  state.contracts_dirty = true;
  faulty.fs->fail_reads = true;
  auto failed = persist_chain_state(state);
  // Switched back before the checks, which have to read the store themselves.
  faulty.fs->fail_reads = false;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::ContractError);
  EXPECT_TRUE(failed.error().message().starts_with(
      "clear contracts: Storage error: Clear column 'contracts': IO error: "))
      << failed.error().message();
  EXPECT_TRUE(state.contracts_dirty);
  // Still the height 0 of the first state, not 3: when the clear fails, the chain state rows are
  // not written either.
  EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes("height"))->value(), le64(0));
  EXPECT_EQ(state.storage->scan_keys(kContractsTree)->size(), 1u);
}

}  // namespace
}  // namespace orvane::storage
