#include "storage/storage.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/wait.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using core::Bytes;
using core::ErrorKind;
using testing::open_or_die;
using testing::TempDir;
using testing::text_bytes;

std::vector<std::string> standard_tree_names() {
  std::vector<std::string> names(kStandardTrees.begin(), kStandardTrees.end());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StorageConfigTest, DefaultsArePathAndCache) {
  StorageConfig config = default_data_dir();
  EXPECT_EQ(config.path, "./orvane-chain-data");
  EXPECT_EQ(config.cache_mb, 128u);
}

TEST(StorageTest, FreshDirectoryGetsTheTenTreesAndKeepsThemOnReopen) {
  TempDir dir;
  {
    Storage storage = open_or_die(dir.config());
    EXPECT_EQ(storage.registered_trees(), standard_tree_names());
    for (std::string_view tree : kStandardTrees) {
      auto keys = storage.scan_keys(tree);
      ASSERT_TRUE(keys.has_value()) << tree;
      EXPECT_TRUE(keys->empty()) << tree;
      ASSERT_TRUE(storage.tree_insert(tree, text_bytes("k"), text_bytes(std::string(tree))));
    }
    ASSERT_TRUE(storage.tree_insert("extra", text_bytes("x"), text_bytes("y")));
  }
  Storage reopened = open_or_die(dir.config());
  EXPECT_EQ(reopened.registered_trees(), standard_tree_names());
  for (std::string_view tree : kStandardTrees) {
    auto value = reopened.tree_get(tree, text_bytes("k"));
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->has_value()) << tree;
    EXPECT_EQ(**value, text_bytes(std::string(tree)));
  }
  // A tree created on demand in an earlier run is found again.
  auto extra = reopened.tree_get("extra", text_bytes("x"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->value_or(Bytes{}), text_bytes("y"));
}

TEST(StorageTest, GetInsertRemove) {
  TempDir dir;
  Storage storage = open_or_die(dir.config());
  auto absent = storage.tree_get(kChainStateTree, text_bytes("height"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes("height"), text_bytes("one")));
  ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes("height"), text_bytes("two")));
  EXPECT_EQ(storage.tree_get(kChainStateTree, text_bytes("height"))->value(), text_bytes("two"));
  // An empty value is a present value.
  ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes("empty"), Bytes{}));
  auto empty = storage.tree_get(kChainStateTree, text_bytes("empty"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  ASSERT_TRUE(storage.tree_remove(kChainStateTree, text_bytes("height")));
  EXPECT_FALSE(storage.tree_get(kChainStateTree, text_bytes("height"))->has_value());
  EXPECT_TRUE(storage.tree_remove(kChainStateTree, text_bytes("never-there")));
  // Trees are separate key spaces.
  EXPECT_FALSE(storage.tree_get(kBlocksTree, text_bytes("empty"))->has_value());
}

TEST(StorageTest, UnknownAndLaterTreesWorkWithoutRegistering) {
  TempDir dir;
  Storage first = open_or_die(dir.config());
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  Storage copy = first;
  ASSERT_TRUE(first.open_tree("later"));
  ASSERT_TRUE(first.tree_insert("later", text_bytes("a"), text_bytes("1")));

  // The copy was taken before "later" was registered: it still reaches the tree.
  auto seen = copy.tree_get("later", text_bytes("a"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value_or(Bytes{}), text_bytes("1"));
  ASSERT_TRUE(copy.tree_insert("adhoc", text_bytes("b"), text_bytes("2")));
  EXPECT_EQ(first.tree_get("adhoc", text_bytes("b"))->value_or(Bytes{}), text_bytes("2"));

  auto names = copy.registered_trees();
  EXPECT_EQ(names, standard_tree_names());
  EXPECT_NE(std::find(first.registered_trees().begin(), first.registered_trees().end(), "later"),
            first.registered_trees().end());
}

TEST(StorageTest, ScanEntriesByPrefix) {
  TempDir dir;
  Storage storage = open_or_die(dir.config());
  for (const char* key : {"b1", "a2", "a1", "ab", "a"}) {
    ASSERT_TRUE(
        storage.tree_insert(kGovernanceTree, text_bytes(key), text_bytes(std::string("v") + key)));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"", {"a", "a1", "a2", "ab", "b1"}},
      {"a", {"a", "a1", "a2", "ab"}},
      {"a1", {"a1"}},
      {"ab", {"ab"}},
      {"b", {"b1"}},
      {"c", {}},
      {"a10", {}},
  };
  for (const auto& c : cases) {
    auto entries = storage.scan_entries(kGovernanceTree, text_bytes(c.prefix));
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *entries) {
      keys.emplace_back(key.begin(), key.end());
      EXPECT_EQ(value, text_bytes("v" + keys.back()));
    }
    EXPECT_EQ(keys, c.keys) << "prefix '" << c.prefix << "'";
  }
}

TEST(StorageTest, KeysScanInByteOrderSoLittleEndianHeightsDoNot) {
  TempDir dir;
  Storage storage = open_or_die(dir.config());
  auto height_key = [](std::uint64_t h) {
    Bytes key(8);
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(h >> (8 * i));
    return key;
  };
  for (std::uint64_t h : {1u, 256u, 2u})
    ASSERT_TRUE(storage.tree_insert(kBlocksTree, height_key(h), Bytes{1}));
  auto keys = storage.scan_keys(kBlocksTree);
  ASSERT_TRUE(keys.has_value());
  // 256 is 00 01 00.., 1 is 01 00.., 2 is 02 00..
  std::vector<Bytes> expected = {Bytes{0, 1, 0, 0, 0, 0, 0, 0}, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                                 Bytes{2, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(*keys, expected);
}

TEST(StorageTest, ClearTreeEmptiesItAndKeepsEveryHandleWorking) {
  TempDir dir;
  Storage storage = open_or_die(dir.config());
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  Storage other = storage;  // holds the same tree handle in its own map
  ASSERT_TRUE(storage.tree_insert(kContractsTree, Bytes{}, text_bytes("empty key")));
  for (int i = 0; i < 50; ++i) {
    Bytes key = {static_cast<std::uint8_t>(i), 0xFF, 0xFF};
    ASSERT_TRUE(storage.tree_insert(kContractsTree, key, text_bytes("v")));
  }
  ASSERT_TRUE(storage.tree_insert(kContractsTree, Bytes(40, 0xFF), text_bytes("last")));
  ASSERT_TRUE(storage.tree_insert(kContractStorageTree, text_bytes("kept"), text_bytes("v")));

  ASSERT_TRUE(other.clear_tree(kContractsTree));
  EXPECT_TRUE(storage.scan_keys(kContractsTree)->empty());
  EXPECT_TRUE(other.scan_keys(kContractsTree)->empty());
  EXPECT_EQ(storage.scan_keys(kContractStorageTree)->size(), 1u);
  // Clearing an empty tree succeeds.
  ASSERT_TRUE(storage.clear_tree(kContractsTree));

  // Both copies still write and read the same tree afterwards.
  ASSERT_TRUE(storage.tree_insert(kContractsTree, text_bytes("new"), text_bytes("1")));
  EXPECT_EQ(other.tree_get(kContractsTree, text_bytes("new"))->value_or(Bytes{}), text_bytes("1"));
  EXPECT_EQ(other.registered_trees(), standard_tree_names());
}

TEST(StorageTest, WriteBatchAppliesEveryOperation) {
  TempDir dir;
  Storage storage = open_or_die(dir.config());
  ASSERT_TRUE(storage.tree_insert(kChainStateTree, text_bytes("gone"), text_bytes("x")));
  for (std::string key : {"r1", "r2", "r3", "s"}) {
    ASSERT_TRUE(storage.tree_insert(kContractsTree, text_bytes(key), text_bytes("x")));
  }
  auto chain_state = storage.lookup_tree(kChainStateTree);
  auto contracts = storage.lookup_tree(kContractsTree);
  ASSERT_TRUE(chain_state && contracts);
  WriteBatch batch;
  batch.remove(*chain_state, text_bytes("gone"));
  batch.put(*chain_state, text_bytes("new"), text_bytes("y"));
  batch.remove_range(*contracts, text_bytes("r1"), text_bytes("r3"));
  batch.put(*contracts, text_bytes("r2"), text_bytes("rewritten"));  // after the range: survives
  EXPECT_EQ(batch.operation_count(), 5u);  // a range removal is two operations
  ASSERT_TRUE(storage.write(batch, Durability::kSynced));

  EXPECT_FALSE(storage.tree_get(kChainStateTree, text_bytes("gone"))->has_value());
  EXPECT_EQ(storage.tree_get(kChainStateTree, text_bytes("new"))->value_or(Bytes{}),
            text_bytes("y"));
  auto entries = storage.scan_entries(kContractsTree, {});
  ASSERT_TRUE(entries.has_value());
  std::vector<KeyValue> expected = {{text_bytes("r2"), text_bytes("rewritten")},
                                    {text_bytes("s"), text_bytes("x")}};
  EXPECT_EQ(*entries, expected);
}

// Gathered batches are held until a sync or another use of the database writes them; whatever
// reads or writes next sees them as if each had been written when it was given, in that order.
TEST(StorageTest, GatheredBatchesAreSeenByEveryLaterUseInTheOrderTheyCame) {
  struct Case {
    std::string name;
    // After the gathered batches, the use that must find them written.
    std::function<void(const Storage&)> then;
  };
  auto value_of = [](const Storage& storage, std::string_view key) {
    auto got = storage.tree_get(kContractsTree, text_bytes(key));
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->value_or(text_bytes("absent")) : Bytes{};
  };
  const std::vector<Case> cases = {
      {"read", [&](const Storage& storage) { EXPECT_EQ(value_of(storage, "k"), text_bytes("2")); }},
      {"scan",
       [&](const Storage& storage) {
         auto keys = storage.scan_keys(kContractsTree);
         ASSERT_TRUE(keys);
         EXPECT_EQ(*keys, (std::vector<Bytes>{text_bytes("k"), text_bytes("m")}));
       }},
      {"logged write after",
       [&](const Storage& storage) {
         WriteBatch later;
         later.put(*storage.lookup_tree(kContractsTree), text_bytes("k"), text_bytes("3"));
         ASSERT_TRUE(storage.write(later, Durability::kLogged));
         EXPECT_EQ(value_of(storage, "k"), text_bytes("3"));
       }},
      {"single insert after",
       [&](const Storage& storage) {
         ASSERT_TRUE(storage.tree_insert(kContractsTree, text_bytes("m"), text_bytes("4")));
         EXPECT_EQ(value_of(storage, "m"), text_bytes("4"));
         EXPECT_EQ(value_of(storage, "k"), text_bytes("2"));
       }},
      {"clear after",
       [&](const Storage& storage) {
         ASSERT_TRUE(storage.clear_tree(kContractsTree));
         EXPECT_EQ(value_of(storage, "m"), text_bytes("absent"));
       }},
      {"sync", [&](const Storage& storage) { ASSERT_TRUE(storage.sync()); }},
      {"close", [](const Storage&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Storage storage = open_or_die(dir.config());
      ASSERT_TRUE(storage.tree_insert(kContractsTree, text_bytes("gone"), text_bytes("x")));
      auto contracts = storage.lookup_tree(kContractsTree);
      ASSERT_TRUE(contracts);
      WriteBatch first;
      first.put(*contracts, text_bytes("k"), text_bytes("1"));
      first.remove(*contracts, text_bytes("gone"));
      WriteBatch second;
      second.put(*contracts, text_bytes("k"), text_bytes("2"));  // over the first's
      second.put(*contracts, text_bytes("m"), text_bytes("1"));
      const std::uint64_t bytes = storage.batch_bytes_written();
      ASSERT_TRUE(storage.write(first, Durability::kGathered));
      ASSERT_TRUE(storage.write(second, Durability::kGathered));
      EXPECT_EQ(storage.batch_bytes_written(), bytes + first.byte_size() + second.byte_size());
      c.then(storage);
    }
    // What the use found is what the store keeps.
    Storage reopened = open_or_die(dir.config());
    EXPECT_FALSE(reopened.tree_get(kContractsTree, text_bytes("gone"))->has_value());
    if (c.name != "clear after") {
      EXPECT_EQ(value_of(reopened, "k"), text_bytes(c.name == "logged write after" ? "3" : "2"));
    }
  }
}

TEST(StorageTest, CopiesOnManyThreadsOpenTheSameNewTreesTogether) {
  TempDir dir;
  Storage storage = open_or_die(dir.config());
  constexpr int kThreads = 8;
  constexpr int kTrees = 12;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = storage] {
      for (int i = 0; i < kTrees; ++i) {
        const std::string tree = "shared-" + std::to_string(i);
        // Half register the tree in their own map, half reach it without registering.
        const bool opened = t % 2 == 0 ? copy.open_tree(tree).has_value() : true;
        const Bytes key = {static_cast<std::uint8_t>(t)};
        if (!opened || !copy.tree_insert(tree, key, text_bytes(tree))) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  for (int i = 0; i < kTrees; ++i) {
    auto keys = storage.scan_keys("shared-" + std::to_string(i));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->size(), static_cast<std::size_t>(kThreads));
  }
}

TEST(StorageErrorTest, OpenFailuresSayFailedToOpenDatabase) {
  TempDir dir;
  Storage held = open_or_die(dir.config());
  // A second opening of a database that is open is refused by its lock file.
  auto second = open_storage(dir.config());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::StorageError);
  EXPECT_TRUE(second.error().message().starts_with("Failed to open database: IO error: "))
      << second.error().message();
  EXPECT_TRUE(second.error().to_string().starts_with("Storage error: Failed to open database: "));

  // A path that is a plain file.
  std::string file = (dir.path() / "plain").string();
  std::ofstream(file) << "not a database";
  auto on_file = open_storage(StorageConfig{file, 1});
  ASSERT_FALSE(on_file.has_value());
  EXPECT_TRUE(on_file.error().message().starts_with("Failed to open database: "))
      << on_file.error().message();
}

TEST(StorageErrorTest, AccessorFailuresCarryTheirOperation) {
  TempDir dir;
  testing::FaultyEnv faulty;
  {
    auto storage = open_storage_in_env(dir.config(), faulty.env.get());
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    ASSERT_TRUE(storage->tree_insert(kBlocksTree, text_bytes("k"), text_bytes("v")));
  }
  // On reopening, the logged write is recovered into a table file that later reads must touch.
  auto storage = open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();

  faulty.fs->fail_reads = true;
  auto get = storage->tree_get(kBlocksTree, text_bytes("k"));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().kind(), ErrorKind::StorageError);
  EXPECT_TRUE(get.error().message().starts_with("Get error: IO error: ")) << get.error().message();
  auto keys = storage->scan_keys(kBlocksTree);
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().message().starts_with("Iterator error: ")) << keys.error().message();
  auto entries = storage->scan_entries(kBlocksTree, {});
  ASSERT_FALSE(entries.has_value());
  EXPECT_TRUE(entries.error().message().starts_with("Iterator error: "));
  auto clear = storage->clear_tree(kBlocksTree);
  ASSERT_FALSE(clear.has_value());
  EXPECT_TRUE(clear.error().message().starts_with("Clear column 'blocks': "))
      << clear.error().message();
  faulty.fs->fail_reads = false;

  faulty.fs->fail_writes = true;
  auto put = storage->tree_insert(kBlocksTree, text_bytes("k2"), text_bytes("v"));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().message().starts_with("Put error: ")) << put.error().message();
  auto removed = storage->tree_remove(kBlocksTree, text_bytes("k"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().message().starts_with("Delete error: ")) << removed.error().message();
  WriteBatch batch;
  batch.put(*storage->lookup_tree(kBlocksTree), text_bytes("k3"), text_bytes("v"));
  auto written = storage->write(batch, Durability::kSynced);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message().starts_with("Put error: "));

  // A tree that does not exist yet cannot be created while nothing can be written; an accessor
  // passes the lookup's failure on unchanged, and no map gains an entry.
  auto opened = storage->open_tree("brand-new");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("Failed to open tree 'brand-new': "))
      << opened.error().message();
  auto looked_up = storage->lookup_tree("brand-new");
  ASSERT_FALSE(looked_up.has_value());
  EXPECT_TRUE(looked_up.error().message().starts_with("Tree not found: "))
      << looked_up.error().message();
  auto read = storage->tree_get("brand-new", text_bytes("k"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), looked_up.error().message());
  EXPECT_EQ(storage->registered_trees(), standard_tree_names());
}

// Held batches that fail to reach the store fail the writer's sync, whether the sync wrote them
// or a read did before it (the read goes on without them), and stay held: once the database takes
// writes again the next sync puts them in.
TEST(StorageErrorTest, GatheredBatchesThatFailToLandFailTheSyncAndLandOnceTheStoreRecovers) {
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "a read wrote them" : "the sync wrote them");
    TempDir dir;
    testing::FaultyEnv faulty;
    faulty.fs->no_space = true;
    {
      auto storage = open_storage_in_env(dir.config(), faulty.env.get());
      ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
      ASSERT_TRUE(storage->tree_insert(kBlocksTree, text_bytes("before"), text_bytes("1")));
      WriteBatch batch;
      batch.put(*storage->lookup_tree(kBlocksTree), text_bytes("held"), text_bytes("v"));
      ASSERT_TRUE(storage->write(batch, Durability::kGathered));
      faulty.fs->fail_writes = true;
      if (read_first) {
        auto read = storage->tree_get(kBlocksTree, text_bytes("held"));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_FALSE(read->has_value());
      }
      auto synced = storage->sync();
      ASSERT_FALSE(synced);
      EXPECT_TRUE(synced.error().message().starts_with("Put error: ")) << synced.error().message();

      faulty.fs->fail_writes = false;
      // The store takes writes again once its background error is cleared, which it may not be
      // at the first try.
      auto resumed = storage->resume();
      fixtures::wait_until(
          [&] {
            if (!resumed) resumed = storage->resume();
            return resumed.has_value();
          },
          std::chrono::seconds(30), std::chrono::milliseconds(50));
      ASSERT_TRUE(resumed) << resumed.error().message();
      auto landed = storage->sync();
      ASSERT_TRUE(landed) << landed.error().message();
    }
    Storage reopened = open_or_die(dir.config());
    EXPECT_EQ(reopened.tree_get(kBlocksTree, text_bytes("held"))->value_or(Bytes{}),
              text_bytes("v"));
  }
}

// A failed write leaves the database refusing writes after the cause is gone. From a full disk it
// recovers once space is back, and resume() succeeds from then on: what was written before the
// failure and after the recovery is all there on reopening. Any other write error stays until
// the database is opened again, and resume() says so.
TEST(StorageErrorTest, AStoreThatRanOutOfSpaceTakesWritesAgainOnceItRecovers) {
  for (const bool full_disk : {true, false}) {
    SCOPED_TRACE(full_disk ? "full disk" : "other write error");
    TempDir dir;
    testing::FaultyEnv faulty;
    faulty.fs->no_space = full_disk;
    {
      auto storage = open_storage_in_env(dir.config(), faulty.env.get());
      ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
      // Nothing failed yet: resuming is harmless.
      ASSERT_TRUE(storage->resume()) << storage->resume().error().message();
      ASSERT_TRUE(storage->tree_insert(kBlocksTree, text_bytes("before"), text_bytes("1")));

      auto put = [&](std::string_view key) {
        WriteBatch batch;
        batch.put(*storage->lookup_tree(kBlocksTree), text_bytes(key), text_bytes("v"));
        return storage->write(batch, Durability::kSynced);
      };
      faulty.fs->fail_writes = true;
      ASSERT_FALSE(put("lost"));
      faulty.fs->fail_writes = false;
      // The cause is gone, yet the database still refuses.
      EXPECT_FALSE(put("refused"));

      // Out of space, the database also recovers by itself in the background, retrying every few
      // seconds; meanwhile resume() is told it is busy.
      auto resumed = storage->resume();
      if (full_disk) {
        (void)fixtures::wait_until(
            [&] {
              if (!resumed) resumed = storage->resume();
              return resumed.has_value();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50));
      }
      if (!full_disk) {
        ASSERT_FALSE(resumed);
        EXPECT_TRUE(resumed.error().message().starts_with("Resume error: "))
            << resumed.error().message();
        EXPECT_FALSE(put("after"));
        continue;
      }
      ASSERT_TRUE(resumed) << resumed.error().message();
      auto after = put("after");
      ASSERT_TRUE(after) << after.error().message();
    }
    Storage reopened = open_or_die(dir.config());
    for (std::string_view key : {"before", "after"}) {
      auto value = reopened.tree_get(kBlocksTree, text_bytes(key));
      ASSERT_TRUE(value);
      EXPECT_TRUE(value->has_value()) << key;
    }
    for (std::string_view key : {"lost", "refused"}) {
      auto value = reopened.tree_get(kBlocksTree, text_bytes(key));
      ASSERT_TRUE(value);
      EXPECT_FALSE(value->has_value()) << key;
    }
  }
}

}  // namespace
}  // namespace orvane::storage
