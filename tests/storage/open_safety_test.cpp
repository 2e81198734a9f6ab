// Opening a data directory never destroys what is there and never drops acknowledged writes
// without saying so: damaged files are refused (or reported when read), never read as absent.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "power_loss.h"
#include "storage/storage.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::open_or_die;
using testing::TempDir;
using testing::text_bytes;

constexpr int kBatches = 200;
constexpr int kKeysPerBatch = 100;
constexpr int kKeys = kBatches * kKeysPerBatch;

std::string key_text(int i) { return fmt::format("key{:05}", i); }
std::string value_text(int i) { return fmt::format("value-{:05}-{}", i, std::string(80, 'v')); }

// 20,000 keys in 200 synced batches: each batch is one record of the write-ahead log.
void write_keys(const Storage& storage) {
  auto tree = storage.lookup_tree(kBlocksTree);
  ASSERT_TRUE(tree.has_value());
  for (int b = 0; b < kBatches; ++b) {
    WriteBatch batch;
    for (int i = b * kKeysPerBatch; i < (b + 1) * kKeysPerBatch; ++i) {
      batch.put(*tree, text_bytes(key_text(i)), text_bytes(value_text(i)));
    }
    ASSERT_TRUE(storage.write(batch, Durability::kSynced).has_value());
  }
}

// Every file of the directory with its whole contents.
std::map<std::string, std::string> directory_image(const fs::path& dir) {
  std::map<std::string, std::string> image;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    image[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return image;
}

fs::path largest_file_with(const fs::path& dir, std::string_view extension) {
  fs::path found;
  std::uintmax_t best = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == extension && entry.file_size() > best) {
      best = entry.file_size();
      found = entry.path();
    }
  }
  return found;
}

void flip_byte(const fs::path& file, std::uintmax_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x40));
}

// A database whose keys sit in a table file: RocksDB writes the recovered log into one when
// the database is opened again.
void make_database_with_table_file(const TempDir& dir) {
  write_keys(open_or_die(dir.config()));
  open_or_die(dir.config());
  ASSERT_FALSE(largest_file_with(dir.db_path(), ".sst").empty());
}

TEST(StoreOpeningTest, CreatesOnlyWhereThereIsNothing) {
  TempDir dir;
  // An absent path and an empty directory both get a new database.
  for (const fs::path& path : {dir.path() / "absent", dir.path() / "empty"}) {
    if (path.filename() == "empty") fs::create_directory(path);
    auto storage = open_storage(StorageConfig{path.string(), 8});
    ASSERT_TRUE(storage.has_value()) << path << ": " << storage.error().to_string();
    EXPECT_TRUE(fs::exists(path / "CURRENT"));
    EXPECT_FALSE(fs::exists(path / "LOG")) << "diagnostics go to the node's log";
  }
}

TEST(StoreOpeningTest, DirectoriesWithoutADatabaseAreRefusedAndLeftAsTheyWere) {
  TempDir dir;
  make_database_with_table_file(dir);
  fs::remove(fs::path(dir.db_path()) / "CURRENT");

  TempDir stray;
  fs::create_directory(stray.db_path());
  std::ofstream(fs::path(stray.db_path()) / "000123.sst", std::ios::binary)
      << std::string(4096, 'x');

  for (const TempDir* site : {&dir, &stray}) {
    const auto before = directory_image(site->db_path());
    // Refused every time, not only the first: a failed attempt must not make the next succeed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto storage = open_storage(site->config());
      ASSERT_FALSE(storage.has_value());
      const std::string& message = storage.error().message();
      EXPECT_TRUE(message.starts_with("Failed to open database: " + site->db_path() +
                                      " is not empty but holds no database"))
          << message;
    }
    EXPECT_EQ(directory_image(site->db_path()), before);
  }
}

TEST(StoreOpeningTest, ALogTornAtItsVeryEndOpensWithEveryWholeBatch) {
  // The last batch's record loses its last byte, part of its payload, or half of it: the shapes
  // a write cut short by a kill leaves behind. Cutting one and a half records takes the last
  // batch and tears the one before it, which goes too: batches come back whole or not at all.
  struct Case {
    int cut_halves;  // in halves of one batch's record; 0 means a few bytes
    std::uintmax_t bytes;
    int batches_lost;
  };
  for (Case c : {Case{0, 1, 1}, Case{0, 37, 1}, Case{1, 0, 1}, Case{3, 0, 2}}) {
    TempDir dir;
    write_keys(open_or_die(dir.config()));
    const fs::path log = largest_file_with(dir.db_path(), ".log");
    ASSERT_FALSE(log.empty());
    const std::uintmax_t record = fs::file_size(log) / kBatches;
    const std::uintmax_t cut = c.cut_halves == 0 ? c.bytes : record * c.cut_halves / 2;
    fs::resize_file(log, fs::file_size(log) - cut);

    auto storage = open_storage(dir.config());
    ASSERT_TRUE(storage.has_value()) << "cut " << cut << ": " << storage.error().to_string();
    const int kept = kKeys - c.batches_lost * kKeysPerBatch;
    auto keys = storage->scan_keys(kBlocksTree);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->size(), static_cast<std::size_t>(kept)) << "cut " << cut;
    for (int i : {0, kept / 2, kept - 1}) {
      auto value = storage->tree_get(kBlocksTree, text_bytes(key_text(i)));
      ASSERT_TRUE(value.has_value() && value->has_value()) << i;
      EXPECT_EQ(**value, text_bytes(value_text(i)));
    }
  }
}

TEST(StoreOpeningTest, ALogDamagedBeforeItsEndIsRefusedAndLeftAsItWas) {
  for (std::uintmax_t offset : {std::uintmax_t{5000}, std::uintmax_t{1'000'000}}) {
    TempDir dir;
    write_keys(open_or_die(dir.config()));
    const fs::path log = largest_file_with(dir.db_path(), ".log");
    ASSERT_GT(fs::file_size(log), offset);
    flip_byte(log, offset);
    const auto before = directory_image(dir.db_path());

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto storage = open_storage(dir.config());
      ASSERT_FALSE(storage.has_value()) << "offset " << offset;
      const std::string& message = storage.error().message();
      EXPECT_TRUE(message.starts_with("Failed to open database: the database in " + dir.db_path() +
                                      " is damaged (Corruption: "))
          << message;
      EXPECT_NE(message.find("sync the chain again from its peers"), std::string::npos) << message;
    }
    EXPECT_EQ(directory_image(dir.db_path()), before);
  }
}

TEST(StoreOpeningTest, ADamagedTableFileIsReportedOnReadNeverReadAsWrongOrAbsent) {
  TempDir dir;
  make_database_with_table_file(dir);
  flip_byte(largest_file_with(dir.db_path(), ".sst"), 3000);

  auto storage = open_storage(dir.config());
  if (!storage.has_value()) {
    EXPECT_NE(storage.error().message().find("is damaged"), std::string::npos)
        << storage.error().message();
    return;
  }
  auto keys = storage->scan_keys(kBlocksTree);
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().message().starts_with("Iterator error: Corruption: "))
      << keys.error().message();

  int damaged = 0;
  for (int i = 0; i < kKeys; ++i) {
    auto value = storage->tree_get(kBlocksTree, text_bytes(key_text(i)));
    if (!value.has_value()) {
      EXPECT_TRUE(value.error().message().starts_with("Get error: Corruption: "))
          << value.error().message();
      ++damaged;
      continue;
    }
    ASSERT_TRUE(value->has_value()) << "key " << i << " read as absent";
    ASSERT_EQ(**value, text_bytes(value_text(i))) << "key " << i;
  }
  EXPECT_GT(damaged, 0);
}

// Values of every size beside small keys, as tree chain_state holds a state checkpoint of tens
// of MiB among its small keys: the large ones are kept apart from the table blocks.
struct SizedValue {
  std::string key;
  std::size_t bytes;
};
const std::vector<SizedValue>& sized_values() {
  // In key order.
  static const std::vector<SizedValue> values = {
      {"a_small", 100},          {"height", 8},      {"just_above", 256 << 10},
      {"just_below", 255 << 10}, {"large", 3 << 20}, {"state_checkpoint.0", 20 << 20},
      {"zz_after", 64}};
  return values;
}

// Bytes that do not compress, different for every key and round.
Bytes value_of(const SizedValue& v, int round) {
  Bytes out(v.bytes);
  std::uint64_t x = std::hash<std::string>{}(v.key) ^ (0x9E3779B97F4A7C15ULL * (round + 1));
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Each round rewrites every value in one synced write, so that the trees are flushed to files
// between rounds (the large values past the write buffers) and every value has overwritten
// versions to let go of.
constexpr int kRounds = 6;
void write_rounds(const Storage& storage) {
  auto tree = storage.lookup_tree(kChainStateTree);
  ASSERT_TRUE(tree.has_value());
  for (int round = 0; round < kRounds; ++round) {
    WriteBatch batch;
    for (const SizedValue& v : sized_values())
      batch.put(*tree, text_bytes(v.key), value_of(v, round));
    ASSERT_TRUE(storage.write(batch, Durability::kSynced).has_value());
  }
}

void expect_last_round(const Storage& storage, const std::string& where) {
  for (const SizedValue& v : sized_values()) {
    auto value = storage.tree_get(kChainStateTree, text_bytes(v.key));
    ASSERT_TRUE(value.has_value()) << where << " " << v.key << ": " << value.error().to_string();
    ASSERT_TRUE(value->has_value()) << where << " " << v.key << " read as absent";
    EXPECT_TRUE(**value == value_of(v, kRounds - 1)) << where << " " << v.key;
  }
  auto entries = storage.scan_entries(kChainStateTree, {});
  ASSERT_TRUE(entries.has_value()) << where;
  ASSERT_EQ(entries->size(), sized_values().size()) << where;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const SizedValue& v = sized_values()[i];
    EXPECT_EQ((*entries)[i].first, text_bytes(v.key)) << where;
    EXPECT_TRUE((*entries)[i].second == value_of(v, kRounds - 1)) << where << " " << v.key;
  }
}

TEST(StoreOpeningTest, LargeValuesComeBackWholeAfterAPowerLossAndEveryReopening) {
  TempDir dir;
  testing::PowerLossEnv power;
  {
    auto storage = open_storage_in_env(dir.config(), power.env.get());
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    write_rounds(*storage);
    expect_last_round(*storage, "written");
  }
  // Every round was acknowledged synced: whatever the flushes wrote of it, and the files they
  // put the large values in, must be on stable storage once the catalogue names them.
  const fs::path image = dir.path() / "power-lost";
  testing::copy_power_loss_image(*power.fs, power.fs->synced_lengths(), dir.db_path(), image);
  for (int opening = 0; opening < 2; ++opening) {
    auto storage = open_storage(StorageConfig{image.string(), 8});
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    expect_last_round(*storage, "opening " + std::to_string(opening));
  }
}

TEST(StoreOpeningTest, ADamagedLargeValueIsReportedOnReadAndItsNeighboursStillRead) {
  TempDir dir;
  {
    const Storage storage = open_or_die(dir.config());
    write_rounds(storage);
  }
  // Reopened, so that the log's last round is in files too.
  open_or_die(dir.config());
  // Every blob file is damaged in its middle, which is inside some large value: which of the
  // files still hold the last round's values, and which only rewritten ones not yet reclaimed,
  // depends on when the flushes and compactions ran.
  int blobs = 0;
  for (const auto& entry : fs::directory_iterator(dir.db_path())) {
    if (entry.path().extension() != ".blob") continue;
    flip_byte(entry.path(), entry.file_size() / 2);
    ++blobs;
  }
  ASSERT_GT(blobs, 0) << "the large values are kept apart from the tables";

  const Storage storage = open_or_die(dir.config());
  int damaged = 0;
  for (const SizedValue& v : sized_values()) {
    auto value = storage.tree_get(kChainStateTree, text_bytes(v.key));
    if (!value.has_value()) {
      EXPECT_TRUE(value.error().message().starts_with("Get error: Corruption: "))
          << v.key << ": " << value.error().message();
      ++damaged;
      continue;
    }
    ASSERT_TRUE(value->has_value()) << v.key << " read as absent";
    EXPECT_TRUE(**value == value_of(v, kRounds - 1)) << v.key << " read wrong";
  }
  EXPECT_GT(damaged, 0);
}

}  // namespace
}  // namespace orvane::storage
