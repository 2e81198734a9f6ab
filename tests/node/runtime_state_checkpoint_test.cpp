// The state checkpoint: a runtime restarted on its store from the stored checkpoint holds every
// ledger, and the chain state's own bookkeeping, of a runtime that only followed the chain; a
// checkpoint that is absent (a store of an older node), damaged, of another version or of a block
// the store no longer holds falls back to the one before it, then to the replay from genesis,
// and ends the same; and a writer
// killed at any moment leaves a store whose restart from the checkpoint ends where a replay of
// the same stored blocks from genesis ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto/sha256.h"
#include "fixtures/log_capture.h"
#include "governance/rewards_tracker.h"
#include "node/runtime/state_checkpoint.h"
#include "runtime_ledgers.h"
#include "storage/block_reads.h"
#include "storage/log.h"
#include "storage/state_image.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using testing::ChainWriter;
using testing::kCoin;
using testing::ledger_key;

constexpr std::uint64_t kInterval = 4;
constexpr std::uint64_t kDepth = 2;

// Where the record's fields sit, by the record layout: version u32, height u64, the tip hash,
// then the chain-state image as a byte string (u64 length), whose own height u64 and state root
// come before the option tag of its state leaf.
constexpr std::size_t kVersionAt = 0;
constexpr std::size_t kTipHashAt = 4 + 8;
constexpr std::size_t kImageLeafTagAt = kTipHashAt + 32 + 8 + 8 + 32;
constexpr std::size_t kChecksumBytes = 32;

// The checkpoint after block `height` is stored under this key.
core::ByteSpan checkpoint_key(std::uint64_t height) {
  return testing::text_key(state_checkpoint_key(height, kInterval));
}

// The stored value; none when it is absent or cannot be read.
std::optional<core::Bytes> stored_checkpoint(const storage::Storage& store, std::uint64_t height) {
  auto value = store.tree_get(storage::kChainStateTree, checkpoint_key(height));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The checkpoint a start on a store whose tip is `tip` uses.
std::uint64_t checkpoint_below(std::uint64_t tip) { return (tip - kDepth) / kInterval * kInterval; }

// runtime_on, for a runtime keeping a checkpoint every `interval` blocks and starting from one
// kDepth below the stored tip.
NodeRuntime start_on(const std::filesystem::path& dir, std::uint64_t interval = kInterval) {
  NodeRuntime runtime = testing::make_runtime();
  runtime.state_checkpoint_interval = interval;
  runtime.state_checkpoint_depth = kDepth;
  runtime.consensus.set_local_validator(testing::chain_proposer().address,
                                        fixtures::vrf_key_of(testing::chain_proposer().address));
  EXPECT_TRUE(attach_storage(runtime, dir).has_value());
  restore_runtime(runtime);
  rebuild_chain_anchor(runtime);
  return runtime;
}

// The record changed in place with its checksum made good again, so only the change is wrong.
void rechecksum(core::Bytes& stored) {
  const core::Hash sum = core::sha256(core::ByteSpan(stored).first(stored.size() - kChecksumBytes));
  std::copy(sum.bytes.begin(), sum.bytes.end(), stored.end() - kChecksumBytes);
}

// What expect_same_ledgers leaves out of the chain state: the spent outputs an undo still needs,
// the minted ids the duplicate-id rule reads, the state leaf and the undo records.
void expect_same_bookkeeping(const NodeRuntime& a, const NodeRuntime& b) {
  const storage::ChainState& sa = *a.chain_state;
  const storage::ChainState& sb = *b.chain_state;
  EXPECT_TRUE(sa.utxos == sb.utxos);
  EXPECT_TRUE(sa.recent_spends == sb.recent_spends);
  EXPECT_TRUE(sa.minted_output_ids == sb.minted_output_ids);
  EXPECT_TRUE(sa.pruned_minted_ids == sb.pruned_minted_ids);
  EXPECT_TRUE(sa.zelvance_accumulator == sb.zelvance_accumulator);
  EXPECT_TRUE(sa.block_priors == sb.block_priors);
}

bool restored_from_checkpoint(const std::vector<std::string>& texts, std::uint64_t height) {
  const std::string line =
      fmt::format("Chain state restored from the state checkpoint at height {}", height);
  return std::ranges::find(texts, line) != texts.end();
}

// A follower `x` and a runtime `y` on the store under test apply the same chain: funds moved,
// a stake, a proposal, a double-sign slash with its reporter's credit, an app miner's locked
// share, a delegation; `y` keeps a checkpoint every kInterval blocks.
class CheckpointChain {
 public:
  explicit CheckpointChain(std::string_view name)
      : dir_(testing::fresh_test_dir(std::string(name))),
        follower_dir_(testing::fresh_test_dir(std::string(name) + "-follower")) {
    x_.emplace(testing::runtime_on(follower_dir_));
    y_.emplace(start_on(dir_));
  }
  ~CheckpointChain() {
    y_.reset();
    x_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(follower_dir_);
  }
  CheckpointChain(const CheckpointChain&) = delete;
  CheckpointChain& operator=(const CheckpointChain&) = delete;

  NodeRuntime& follower() { return *x_; }
  NodeRuntime& node() { return *y_; }
  const std::filesystem::path& dir() const { return dir_; }

  void both(const core::Block& block) {
    ChainWriter::push(*y_, block);
    ChainWriter::push(*x_, block);
  }
  // Grows the chain by `blocks` blocks, the first ones carrying each kind of transaction.
  void grow(std::uint64_t blocks) {
    for (std::uint64_t i = 0; i < blocks; ++i) {
      ChainWriter w(*x_);
      switch (step_++) {
        case 3:
          both(w.next({w.transfer(ledger_key(1), ledger_key(2).address, 400 * kCoin),
                       w.transfer(ledger_key(1), ledger_key(3).address, 400 * kCoin)}));
          break;
        case 4: both(w.next({w.stake(ledger_key(2), 300 * kCoin)})); break;
        case 6:
          both(
              w.next({w.propose(ledger_key(1)), w.delegate(ledger_key(3), ledger_key(1).address)}));
          break;
        case 9: both(w.next({w.double_sign(ledger_key(3), ledger_key(2))})); break;
        case 10: both(testing::block_with_app_miner(w.tip(), {}, ledger_key(3).address)); break;
        case 13:
          both(w.next({w.transfer(ledger_key(2), ledger_key(1).address, 50 * kCoin)}));
          break;
        default: both(w.next({})); break;
      }
    }
  }
  // Stops `y` and starts it again on its store; `change` works on the store in between.
  std::vector<std::string> restart(
      const std::function<void(const storage::Storage&)>& change = {}) {
    const std::uint64_t interval = y_->state_checkpoint_interval;
    y_.reset();
    if (change) {
      auto store = storage::open_storage(storage::StorageConfig{dir_.string(), 8});
      EXPECT_TRUE(store.has_value());
      if (store) change(*store);
    }
    fixtures::LogCapture log({storage::state_log(), testing::runtime_logger()},
                             spdlog::level::info);
    y_.emplace(start_on(dir_, interval));
    return log.texts();
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path follower_dir_;
  std::optional<NodeRuntime> x_;
  std::optional<NodeRuntime> y_;
  std::uint64_t step_ = 0;
};

TEST(StateCheckpoint, ARestartFromTheCheckpointHoldsWhatTheFollowerHolds) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  CheckpointChain chain("rt-checkpoint-restart");
  // Stops with blocks above the checkpoint it takes, right at the depth it is taken from (none
  // but those), and after more; a checkpoint less deep than that is passed over.
  for (const std::uint64_t tip : {13u, 14u, 16u, 19u}) {
    SCOPED_TRACE("restarted at block " + std::to_string(tip));
    chain.grow(tip - chain.node().height);
    const std::vector<std::string> log = chain.restart();
    EXPECT_TRUE(restored_from_checkpoint(log, checkpoint_below(tip)));
    testing::expect_same_ledgers(chain.node(), chain.follower());
    expect_same_bookkeeping(chain.node(), chain.follower());
    // The restarted node goes on as the follower does: its next blocks and checkpoints agree.
    chain.grow(1);
    testing::expect_same_ledgers(chain.node(), chain.follower());
  }
}

// The stored value is written with the chain state's image in place rather than through the
// record's own encoding: it must still be that encoding, byte for byte, at every height the
// image has more in it, and at the stored checkpoints as at the tip between them.
TEST(StateCheckpoint, TheStoredValueIsTheRecordsOwnEncoding) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  CheckpointChain chain("rt-checkpoint-bytes");
  for (const std::uint64_t tip : {1u, 4u, 7u, 11u, 16u}) {
    SCOPED_TRACE("at block " + std::to_string(tip));
    chain.grow(tip - chain.node().height);
    const NodeRuntime& node = chain.node();
    std::vector<core::Bytes> values = {encode_state_checkpoint(node)};
    if (tip % kInterval == 0) {
      const std::optional<core::Bytes> stored = stored_checkpoint(*node.store, tip);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(*stored, values.front());
      values.push_back(*stored);
    }
    for (const core::Bytes& value : values) {
      auto decoded = decode_state_checkpoint(value);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(decoded->height, tip);
      EXPECT_EQ(decoded->tip_hash, node.tip_hash);
      EXPECT_EQ(decoded->chain_state, storage::encode_state_image(*node.chain_state));
      EXPECT_EQ(decoded->governance, node.governance.to_bytes());
      core::Bytes again = core::encode_value(*decoded);
      const core::Hash sum = core::sha256(again);
      again.insert(again.end(), sum.bytes.begin(), sum.bytes.end());
      EXPECT_EQ(again, value);
    }
  }
}

TEST(StateCheckpoint, AnUnusableCheckpointFallsBackToTheOneBeforeThenToTheReplayFromGenesis) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  struct Case {
    const char* name;
    std::function<void(core::Bytes&)> damage;  // none: the key removed, as an older node left it
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"absent, as an older node's store", nullptr, nullptr},
      {"a flipped byte", [](core::Bytes& b) { b[b.size() / 2] ^= 0x01; }, "checksum mismatch"},
      {"truncated", [](core::Bytes& b) { b.resize(b.size() - 100); }, "checksum mismatch"},
      {"cut below its checksum", [](core::Bytes& b) { b.resize(kChecksumBytes - 1); },
       "too short to hold its checksum"},
      {"of a later version",
       [](core::Bytes& b) {
         b[kVersionAt] = kStateCheckpointVersion + 1;
         rechecksum(b);
       },
       "this node reads 1"},
      {"taken after a block the store does not hold",
       [](core::Bytes& b) {
         b[kTipHashAt] ^= 0xFF;
         rechecksum(b);
       },
       "no longer holds there"},
      {"with a chain-state image that does not decode",
       [](core::Bytes& b) {
         b[kImageLeafTagAt] = 7;
         rechecksum(b);
       },
       "State checkpoint at height 12 refused"},
  };
  // Each case damages the newest checkpoint (after block 12) alone, then both (8 as well): the
  // start falls back to the one before, then to the replay from genesis.
  for (const Case& c : cases) {
    for (const bool both : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (both ? ", both" : ", the newest"));
      CheckpointChain chain("rt-checkpoint-damaged");
      chain.grow(14);
      const std::vector<std::string> log = chain.restart([&](const storage::Storage& store) {
        storage::WriteBatch batch;
        auto tree = store.lookup_tree(storage::kChainStateTree);
        ASSERT_TRUE(tree.has_value());
        for (const std::uint64_t height : {std::uint64_t{12}, std::uint64_t{8}}) {
          if (height == 8 && !both) continue;
          auto stored = stored_checkpoint(store, height);
          ASSERT_TRUE(stored.has_value()) << "no checkpoint was written after block " << height;
          if (c.damage) {
            core::Bytes bytes = *stored;
            c.damage(bytes);
            batch.put(*tree, checkpoint_key(height), bytes);
          } else {
            batch.remove(*tree, checkpoint_key(height));
          }
        }
        ASSERT_TRUE(store.write(batch, storage::Durability::kSynced).has_value());
      });
      EXPECT_FALSE(restored_from_checkpoint(log, 12));
      // An image that does not install ends the start from checkpoints, not only from that one.
      const bool image = std::string_view(c.name).find("image") != std::string_view::npos;
      const bool from_genesis = both || image;
      EXPECT_EQ(restored_from_checkpoint(log, 8), !from_genesis);
      EXPECT_EQ(
          std::ranges::find(log, "Restoring chain from DB: 14 block(s) to replay from height 1") !=
              log.end(),
          from_genesis);
      if (c.warning != nullptr) {
        EXPECT_TRUE(std::ranges::any_of(
            log,
            [&](const std::string& line) { return line.find(c.warning) != std::string::npos; }))
            << "no line says " << c.warning;
      }
      testing::expect_same_ledgers(chain.node(), chain.follower());
      expect_same_bookkeeping(chain.node(), chain.follower());
    }
  }
}

TEST(StateCheckpoint, AStoreWithoutOneOpensAndGainsOneInPlace) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  CheckpointChain chain("rt-checkpoint-upgrade");
  // An older node writes no checkpoint.
  chain.node().state_checkpoint_interval = 0;
  chain.grow(10);
  {
    auto store = *chain.node().store;
    EXPECT_FALSE(stored_checkpoint(store, 0).has_value());
    EXPECT_FALSE(stored_checkpoint(store, kInterval).has_value());
  }
  chain.node().state_checkpoint_interval = kInterval;
  std::vector<std::string> log = chain.restart();
  EXPECT_FALSE(restored_from_checkpoint(log, 8));
  testing::expect_same_ledgers(chain.node(), chain.follower());
  // The next checkpoint height writes one, which a start deep enough above it uses.
  chain.grow(4);
  log = chain.restart();
  EXPECT_TRUE(restored_from_checkpoint(log, 12));
  testing::expect_same_ledgers(chain.node(), chain.follower());
  expect_same_bookkeeping(chain.node(), chain.follower());
}

// Every entry of every tree of a store, with its tree's name; but the node's reward epoch, a
// setting of the node rather than of its chain, which every start writes.
using StoreEntries = std::vector<std::pair<std::string, storage::KeyValue>>;
StoreEntries entries_of(const storage::Storage& store) {
  const core::Bytes epoch_key(governance::kGovernanceRewardsKey.begin(),
                              governance::kGovernanceRewardsKey.end());
  StoreEntries all;
  for (const std::string_view tree : storage::kStandardTrees) {
    auto entries = store.scan_entries(tree, {});
    EXPECT_TRUE(entries.has_value()) << tree;
    if (!entries) continue;
    for (storage::KeyValue& entry : *entries) {
      if (tree == storage::kChainStateTree && entry.first == epoch_key) continue;
      all.emplace_back(std::string(tree), std::move(entry));
    }
  }
  return all;
}

// The first entry where the two differ, named by its tree and position; empty when none does.
std::string first_difference(const StoreEntries& a, const StoreEntries& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    std::string key;
    for (const std::uint8_t byte : a[i].second.first) {
      key += byte >= 0x20 && byte < 0x7F ? std::string(1, static_cast<char>(byte))
                                         : fmt::format("\\x{:02x}", byte);
    }
    return fmt::format("key {} of tree {}", key, a[i].first);
  }
  if (a.size() != b.size()) return fmt::format("{} entries against {}", a.size(), b.size());
  return {};
}

// A start replays blocks that were accepted before they were stored, so it writes nothing of its
// own into the store: whether it starts from the state checkpoint or, on a store without one,
// replays the chain from genesis, every tree holds afterwards exactly what it held before.
TEST(StateCheckpoint, AStartLeavesEveryStoredByteAsItWas) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  for (const bool checkpointed : {true, false}) {
    SCOPED_TRACE(checkpointed ? "from the state checkpoint" : "from genesis");
    CheckpointChain chain(checkpointed ? "rt-checkpoint-bytes" : "rt-checkpoint-bytes-plain");
    if (!checkpointed) chain.node().state_checkpoint_interval = 0;
    chain.grow(19);
    StoreEntries before;
    const std::vector<std::string> log =
        chain.restart([&](const storage::Storage& store) { before = entries_of(store); });
    EXPECT_EQ(restored_from_checkpoint(log, checkpoint_below(19)), checkpointed);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(first_difference(entries_of(*chain.node().store), before), "");
    testing::expect_same_ledgers(chain.node(), chain.follower());
  }
}

// The stored blocks of a generated chain, applied by a child process over and over from where its
// store stands, a checkpoint every other block; the parent kills it at random moments. A moment
// is drawn as a block the child is to have applied and a time within the next block's share of a
// whole run, so the kills spread over the whole chain however slow the machine is that round (a
// time drawn over the run alone bunches them at its start when a round runs slower than the first).
TEST(StateCheckpoint, AKillAtAnyMomentLosesNothing) {
  fixtures::LogCapture quiet({storage::state_log(), testing::runtime_logger()}, spdlog::level::off);
  std::vector<core::Block> blocks;
  {
    CheckpointChain source("rt-checkpoint-kill-source");
    source.grow(24);
    for (std::uint64_t h = 1; h <= source.follower().height; ++h) {
      blocks.push_back(*source.follower().chain_state->get_block(h));
    }
  }
  const auto dir = testing::fresh_test_dir("rt-checkpoint-kill");
  const auto copy = testing::fresh_test_dir("rt-checkpoint-kill-copy");
  std::mt19937 random(0xC0FFEE);
  std::chrono::microseconds full_run{0};
  int from_checkpoint = 0;
  for (int round = -1; round < 16; ++round) {
    std::filesystem::remove_all(dir);
    // The child tells each block it has applied, one byte each, on a pipe.
    int applied[2];
    ASSERT_EQ(::pipe(applied), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(applied[0]);
      NodeRuntime runtime = start_on(dir, 2);
      for (const core::Block& block : blocks) {
        if (handle_network_block(runtime, block, "peer").outcome != BlockOutcome::applied)
          ::_exit(3);
        const char one = 1;
        if (::write(applied[1], &one, 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(applied[1]);
    int status = 0;
    if (round < 0) {
      const auto start = std::chrono::steady_clock::now();
      ::waitpid(child, &status, 0);
      full_run = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      ::close(applied[0]);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      continue;
    }
    const auto awaited = std::uniform_int_distribution<std::size_t>(0, blocks.size())(random);
    char one = 0;
    for (std::size_t seen = 0; seen < awaited && ::read(applied[0], &one, 1) == 1;) ++seen;
    const std::int64_t share = full_run.count() / static_cast<std::int64_t>(blocks.size() + 1);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, share)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(applied[0]);

    // The same store twice: restarted as it is, and with its checkpoint taken away.
    std::filesystem::remove_all(copy);
    std::filesystem::create_directories(dir);  // a kill before the store was created left none
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
    std::vector<std::string> log;
    std::optional<NodeRuntime> restarted;
    {
      fixtures::LogCapture capture({testing::runtime_logger()}, spdlog::level::info);
      restarted.emplace(start_on(dir, 2));
      log = capture.texts();
    }
    bool had_checkpoint = false;
    {
      auto store = storage::open_storage(storage::StorageConfig{copy.string(), 8});
      ASSERT_TRUE(store.has_value());
      had_checkpoint = usable_state_checkpoint(*store, kDepth).has_value();
      storage::WriteBatch batch;
      for (std::string_view key : kStateCheckpointKeys) {
        batch.remove(*store->lookup_tree(storage::kChainStateTree), testing::text_key(key));
      }
      ASSERT_TRUE(store->write(batch, storage::Durability::kSynced).has_value());
    }
    NodeRuntime replayed = start_on(copy, 2);
    SCOPED_TRACE(fmt::format("round {}: killed at height {}", round, replayed.height));
    // A kill between a block's write and its checkpoint's leaves the one before, or none.
    EXPECT_EQ(had_checkpoint, std::ranges::any_of(log, [](const std::string& line) {
                return line.starts_with("Chain state restored from the state checkpoint");
              }));
    if (had_checkpoint) ++from_checkpoint;
    testing::expect_same_ledgers(*restarted, replayed);
    expect_same_bookkeeping(*restarted, replayed);
    // And the restarted node takes the rest of the chain.
    for (std::uint64_t h = restarted->height + 1; h <= blocks.size(); ++h) {
      ChainWriter::push(*restarted, blocks[h - 1]);
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(copy);
  EXPECT_GT(from_checkpoint, 0);
}

}  // namespace
}  // namespace orvane::node

namespace orvane::node {
namespace {

// Which checkpoint a start takes on a store written at the usual interval, whose tip lies at
// 3,000 with checkpoints after blocks 1,000 and 2,000: the highest deep enough that checks and
// names the block stored at its height, whichever key it is under and whichever is refused.
TEST(StateCheckpoint, AStartTakesTheHighestUsableCheckpointAtTheUsualInterval) {
  constexpr std::uint64_t kTip = 3'000;
  const auto block_at = [](std::uint64_t height, std::uint64_t variant = 0) {
    core::Block block = core::Block::genesis();
    block.header.height = height;
    block.header.timestamp += height + variant;
    return block;
  };
  struct Case {
    const char* what;
    std::uint64_t depth;
    bool drop_newer;     // the key of 2,000 holds nothing
    bool damage_newer;   // its value fails its checksum
    bool replace_block;  // the store holds another block at 2,000
    std::uint64_t taken;
  };
  for (const Case& c : {
           Case{"both usable", 1'000, false, false, false, 2'000},
           Case{"the newer too shallow", 1'500, false, false, false, 1'000},
           Case{"the newer absent", 1'000, true, false, false, 1'000},
           Case{"the newer damaged", 1'000, false, true, false, 1'000},
           Case{"the newer of an abandoned block", 1'000, false, false, true, 1'000},
           Case{"none deep enough", 2'500, false, false, false, 0},
       }) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path dir = testing::fresh_test_dir("checkpoint-pick");
    {
      auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
      ASSERT_TRUE(store.has_value());
      for (std::uint64_t h : {std::uint64_t{1'000}, std::uint64_t{2'000}, kTip}) {
        const core::Block stored = block_at(h, h == 2'000 && c.replace_block ? 1 : 0);
        ASSERT_TRUE(
            store->tree_insert(storage::kBlocksTree, storage::height_key(h), stored.to_bytes()));
      }
      core::Bytes tip(8);
      for (std::size_t i = 0; i < 8; ++i) tip[i] = static_cast<std::uint8_t>(kTip >> (8 * i));
      ASSERT_TRUE(store->tree_insert(storage::kChainStateTree,
                                     testing::text_key(storage::kHeightKey), tip));
      for (std::uint64_t h : {std::uint64_t{1'000}, std::uint64_t{2'000}}) {
        if (h == 2'000 && c.drop_newer) continue;
        NodeRuntime runtime = testing::make_runtime();
        runtime.height = h;
        runtime.tip_hash = block_at(h).header.hash();
        core::Bytes value = encode_state_checkpoint(runtime);
        if (h == 2'000 && c.damage_newer) value[value.size() / 2] ^= 0x40;
        ASSERT_TRUE(store->tree_insert(
            storage::kChainStateTree,
            testing::text_key(state_checkpoint_key(h, kStateCheckpointInterval)), value));
      }
    }
    std::optional<StateCheckpoint> taken;
    {
      auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
      ASSERT_TRUE(store.has_value());
      taken = usable_state_checkpoint(*store, c.depth);
    }
    EXPECT_EQ(taken ? taken->height : 0, c.taken);
    if (taken) {
      EXPECT_EQ(taken->tip_hash, block_at(taken->height).header.hash());
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace orvane::node
