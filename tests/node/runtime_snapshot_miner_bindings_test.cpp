// The miner bindings and steps day guards in the store: their layout, the two-day window of the
// day guards, and their return at the next start (within the node's cap on registrations).
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "node/runtime/miner_bindings.h"
#include "rpc/methods/mining.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/storage.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

// The span borrows the characters without copying them, so the text must outlive it; the callers
// in this file pass string literals.
core::ByteSpan key(std::string_view text) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Writes the lowest byte first whatever the byte order of the host: 1 becomes 01 followed by seven
// zero bytes.
void append_u64(core::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length goes in front as eight bytes and no terminator follows, so "phone-1" takes 8 + 7 = 15
// bytes.
void append_text(core::Bytes& out, std::string_view text) {
  append_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

struct MinerBindings : ::testing::Test {
  void SetUp() override {
    dir = fresh_test_dir("runtime-miner-bindings");
    auto opened = storage::open_storage(storage::StorageConfig{dir.string(), 8});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    runtime.store = *opened;
  }
  void TearDown() override {
    // The store handle is given up before the directory under it is deleted.
    runtime.store.reset();
    std::filesystem::remove_all(dir);
  }
  // A failed read and an absent key both come back as nullopt, so a comparison with expected bytes
  // fails in either case.
  std::optional<core::Bytes> stored(std::string_view name) {
    auto value = runtime.store->tree_get(storage::kChainStateTree, key(name));
    return value ? *value : std::nullopt;
  }

  std::filesystem::path dir;
  NodeRuntime runtime = make_runtime();
};

TEST(DayIndex, DaysTurnAtMidnightInUtcPlus8) {
  // The day is (seconds + 28,800) / 86,400 rounded down: 57,599 gives 86,399 / 86,400 = 0, and one
  // second later the sum reaches 86,400 and the day is 1.
  EXPECT_EQ(day_index_utc8(0), 0u);
  EXPECT_EQ(day_index_utc8(57'599), 0u);  // 15:59:59 UTC is 23:59:59 in UTC+8
  EXPECT_EQ(day_index_utc8(57'600), 1u);
}

TEST_F(MinerBindings, BindingsAreStoredInTheirLayoutAndComeBack) {
  runtime.rpc->device_miners->write([](auto& map) {
    map["phone-1"] = {"ov1wallet", 1'700'000'000};
  });
  runtime.rpc->active_miners->write([](auto& map) { map["ov1wallet"] = 1'700'000'100; });
  persist_miner_bindings(runtime);

  // The expected record is built by hand, so a layout change made alike in the writer and the
  // reader still fails here. It is the entry count, then device, wallet and time: 8 + 15 + 17 + 8
  // = 48 bytes.
  core::Bytes device;
  append_u64(device, 1);
  append_text(device, "phone-1");
  append_text(device, "ov1wallet");
  append_u64(device, 1'700'000'000);
  EXPECT_EQ(stored("device_miners"), device);
  core::Bytes active;
  append_u64(active, 1);
  append_text(active, "ov1wallet");
  append_u64(active, 1'700'000'100);
  EXPECT_EQ(stored("active_miners"), active);

  // A new runtime over the same store stands for the restart: its maps start without the bindings,
  // so what it holds afterwards was read from the store.
  NodeRuntime restarted = make_runtime();
  restarted.store = runtime.store;
  restore_miner_bindings(restarted);
  EXPECT_EQ(restarted.rpc->device_miners->read([](const auto& m) { return m.at("phone-1"); }),
            (std::pair<std::string, std::uint64_t>{"ov1wallet", 1'700'000'000}));
  EXPECT_EQ(restarted.rpc->active_miners->read([](const auto& m) { return m.size(); }), 1u);
}

// The paid registrations come back beside the registrations; a store that holds more
// registrations than the node keeps (written before the cap) gives back the latest ones only, so
// a restart neither fills the node past its cap nor pays what the store held unpaid.
TEST_F(MinerBindings, PaidRegistrationsComeBackAndAnOverfullStoreGivesTheLatest) {
  // This must stay above rpc::kMaxLiveAppMiners, or nothing would be cut and the subtraction below
  // would wrap.
  constexpr std::uint64_t kStored = 16'000;
  runtime.rpc->active_miners->write([&](auto& map) {
    // The five-digit padding makes key order follow time order, so the first key of the restored
    // map is the oldest one kept and the last key the newest. Each time differs by a second, which
    // leaves no ties over which entries are the latest.
    for (std::uint64_t i = 0; i < kStored; ++i)
      map[fmt::format("ov1stranger{:05}", i)] = 1'700'000'000 + i;
  });
  // The paid entry is the newest registration, 1,700,000,000 + 15,999, so the cap does not cut its
  // counterpart in the active map.
  runtime.rpc->backed_miners->write([](auto& map) { map["ov1stranger15999"] = 1'700'015'999; });
  persist_miner_bindings(runtime);
  core::Bytes backed;
  append_u64(backed, 1);
  append_text(backed, "ov1stranger15999");
  append_u64(backed, 1'700'015'999);
  EXPECT_EQ(stored("backed_miners"), backed);

  NodeRuntime restarted = make_runtime();
  restarted.store = runtime.store;
  restore_miner_bindings(restarted);
  const auto active = restarted.rpc->active_miners->get();
  ASSERT_EQ(active.size(), rpc::kMaxLiveAppMiners);
  EXPECT_EQ(active.begin()->first,
            fmt::format("ov1stranger{:05}", kStored - rpc::kMaxLiveAppMiners));
  EXPECT_EQ(active.rbegin()->first, "ov1stranger15999");
  EXPECT_EQ(restarted.rpc->backed_miners->get(),
            (rpc::TextMap<std::uint64_t>{{"ov1stranger15999", 1'700'015'999}}));
}

// An empty map is written as a count of zero, eight zero bytes, and not left out of the store.
TEST_F(MinerBindings, EmptyMapsAreTheirCountAloneAndRestoreNothing) {
  persist_miner_bindings(runtime);
  EXPECT_EQ(stored("device_miners"), core::Bytes(8, 0));
  EXPECT_EQ(stored("active_miners"), core::Bytes(8, 0));

  NodeRuntime restarted = make_runtime();
  restarted.store = runtime.store;
  // An entry already in memory shows that restoring a zero count leaves the live map as it is and
  // does not clear it.
  restarted.rpc->active_miners->write([](auto& map) { map["kept"] = 1; });
  restore_miner_bindings(restarted);
  EXPECT_EQ(restarted.rpc->active_miners->read([](const auto& m) { return m.size(); }), 1u);

  NodeRuntime no_store = make_runtime();
  persist_miner_bindings(no_store);  // nothing to write to, and no failure
  persist_steps_day_guards(no_store);
  EXPECT_TRUE(no_store.store_healthy());
}

// A refused write leaves the store behind memory: after a restart the reward would forget whom it
// pays and a voucher could be redeemed twice in a day, so each write reaches the runtime's store
// failure.
TEST(MinerBindingsOnAFailingStore, ARefusedWriteStopsProduction) {
  // Both writers run through the same steps, so each must report the refusal by itself.
  const std::vector<std::pair<const char*, std::function<void(NodeRuntime&)>>> writes = {
      {"bindings", [](NodeRuntime& runtime) { persist_miner_bindings(runtime); }},
      {"day guards", [](NodeRuntime& runtime) { persist_steps_day_guards(runtime); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    const std::filesystem::path dir = fresh_test_dir("runtime-miner-bindings-faulty");
    // Declared before the runtime so that it is destroyed after it: the store works through a raw
    // pointer to this environment.
    storage::testing::FaultyEnv faulty;
    NodeRuntime runtime = make_runtime();
    {
      auto opened =
          storage::open_storage_in_env(storage::StorageConfig{dir.string(), 8}, faulty.env.get());
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      runtime.store = *opened;
    }
    // This first write is the control: it shows that the unhealthy state further down comes from
    // the refused write.
    write(runtime);
    EXPECT_TRUE(runtime.store_healthy()) << "the writes go through while the store takes them";
    faulty.fs->fail_writes = true;
    write(runtime);
    EXPECT_FALSE(runtime.store_healthy());
    // Writes are allowed again before the store is closed and its directory removed.
    faulty.fs->fail_writes = false;
    runtime.store.reset();
    std::filesystem::remove_all(dir);
  }
}

// Persist and restore are checked as a pair: with today as day D, entries of D - 2 and later
// return and D - 3 is the first to be dropped.
TEST_F(MinerBindings, DayGuardsKeepTodayAndTheTwoDaysBefore) {
  const std::uint64_t today = day_index_utc8(runtime.clock());
  // Day indexes are unsigned, so today - 3 would wrap to a huge value if the clock stood before
  // day 3.
  ASSERT_GE(today, 3u);
  runtime.rpc->steps_submit_days->write([&](auto& map) {
    map["three-days-ago"] = today - 3;
    map["two-days-ago"] = today - 2;
    map["yesterday"] = today - 1;
  });
  // Devices have a map of their own under the same window, so only the entry of today is expected
  // back.
  runtime.rpc->steps_submit_device_days->write([&](auto& map) {
    map["old-device"] = today - 5;
    map["device"] = today;
  });
  persist_steps_day_guards(runtime);

  NodeRuntime restarted = make_runtime();
  restarted.store = runtime.store;
  restore_miner_bindings(restarted);
  const auto days = restarted.rpc->steps_submit_days->read([](const auto& m) { return m; });
  EXPECT_FALSE(days.contains("three-days-ago"));
  EXPECT_TRUE(days.contains("two-days-ago"));
  EXPECT_TRUE(days.contains("yesterday"));
  const auto devices =
      restarted.rpc->steps_submit_device_days->read([](const auto& m) { return m; });
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices.contains("device"));
  // The live maps keep every entry.
  EXPECT_EQ(runtime.rpc->steps_submit_days->read([](const auto& m) { return m.size(); }), 3u);
}

}  // namespace
}  // namespace orvane::node
