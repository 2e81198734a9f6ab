/*
 * Saves the node's whole state as one checksummed record and finds and installs such a record at
 * start-up. Writing alternates between two keys, so the previous checkpoint survives while the
 * next is stored. Reading works from the stored tip: it picks a checkpoint at least the given
 * depth below it, checks the bytes, and compares its tip hash with the block the store holds at
 * that height. The ledgers are then installed all together or not at all. A checkpoint should be
 * encoded only when state_checkpoint_due holds, because the record gives its stake ledger the
 * runtime's height and tip.
 */
#include "node/runtime/state_checkpoint.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/codec/record_codec.h"
#include "core/crypto/sha256.h"
#include "governance/governance_ledger.h"
#include "node/runtime/block_tree.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/store_keys.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/snapshot_ledgers.h"
#include "storage/block_reads.h"
#include "storage/state_image.h"

namespace orvane::node {

namespace {

constexpr std::size_t kChecksumBytes = 32;

static_assert(kStateCheckpointDepth == BlockTreeLimits{}.max_reorg_depth,
              "a start-up keeps the checkpoints of every block a reorganisation may switch");

core::CoreError refused(std::string text) {
  return core::CoreError::serialization_error(std::move(text));
}

}  // namespace

// Gathers every part at the runtime's current height, encodes the record and appends a SHA-256 of
// it. A record of 1000 bytes is therefore stored as 1032.
core::Bytes encode_state_checkpoint(const NodeRuntime& runtime) {
  StateCheckpoint c;
  c.height = runtime.height;
  c.tip_hash = runtime.tip_hash;
  if (runtime.chain_state) c.chain_state = storage::encode_state_image(*runtime.chain_state);
  const consensus::ConsensusEngine& engine = runtime.consensus;
  c.validators = engine.snapshot_validators();
  c.engine_state = engine.export_snapshot_state();
  c.engine_ledgers = encode_engine_ledgers(engine);
  c.engine_height = engine.current_height;
  c.last_block_timestamp = engine.last_block_timestamp;
  c.last_block_hash = engine.last_block_hash;
  c.last_block_vrf_output = engine.last_block_vrf_output;
  c.governance = runtime.governance.to_bytes();
  c.rewards = encode_reward_ledgers(runtime.rewards);
  // The header exists only to carry the height. Its own hash is not the tip's, so block_hash is
  // overwritten with the real tip below.
  core::BlockHeader header;
  header.height = runtime.height;
  c.stake_ledger = governance::make_stake_checkpoint(runtime.stake_ledger, header);
  c.stake_ledger.block_hash = runtime.tip_hash;
  core::Bytes out = core::encode_value(c);
  // The hash is taken before the append, so it covers the record alone, as the decoder expects.
  const core::Hash checksum = core::sha256(out);
  out.insert(out.end(), checksum.bytes.begin(), checksum.bytes.end());
  return out;
}

// Checks length, checksum, encoding and version in that order, so damaged bytes are refused before
// they reach the decoder. A record of another version whose layout differs may already fail in
// decoding.
core::Result<StateCheckpoint> decode_state_checkpoint(core::ByteSpan stored) {
  if (stored.size() < kChecksumBytes) {
    return core::fail(
        refused(fmt::format("{} bytes, too short to hold its checksum", stored.size())));
  }
  // The subtraction cannot wrap after the length check. A value of exactly 32 bytes leaves an
  // empty record, which still has to match its checksum.
  const core::ByteSpan record = stored.first(stored.size() - kChecksumBytes);
  const core::Hash checksum = core::sha256(record);
  if (!std::equal(checksum.bytes.begin(), checksum.bytes.end(), stored.end() - kChecksumBytes)) {
    return core::fail(refused("checksum mismatch"));
  }
  auto decoded = core::decode_value<StateCheckpoint>(record);
  if (!decoded) return core::fail(refused(decoded.error().text));
  if (decoded->version != kStateCheckpointVersion) {
    return core::fail(refused(
        fmt::format("version {} (this node reads {})", decoded->version, kStateCheckpointVersion)));
  }
  return std::move(*decoded);
}

// An interval of 0 turns checkpoints off and is tested before the modulo, which would otherwise
// divide by zero. The stake ledger must be clean and stand on the same height and hash as the
// chain, or the record would pair two different states.
bool state_checkpoint_due(const NodeRuntime& runtime) {
  const std::uint64_t interval = runtime.state_checkpoint_interval;
  return interval > 0 && runtime.height > 0 && runtime.height % interval == 0 && runtime.store &&
         runtime.chain_state && !runtime.snapshot_node && !runtime.stake_ledger.dirty &&
         runtime.stake_ledger.height == runtime.height &&
         runtime.stake_ledger.tip == runtime.tip_hash;
}

// Successive multiples take turns: with an interval of 100, height 300 gives 3 % 2 = 1 and height
// 400 gives 0. Writing 500 thus replaces 300 and leaves 400 in place. An interval of 0 uses the
// first key and avoids the division.
std::string_view state_checkpoint_key(std::uint64_t height, std::uint64_t interval) {
  return kStateCheckpointKeys[interval == 0 ? 0 : (height / interval) % 2];
}

// Dereferences the store and the chain state without a test, so call it only after
// state_checkpoint_due has returned true.
core::Result<void> write_state_checkpoint(const NodeRuntime& runtime) {
  const storage::Storage& store = *runtime.store;
  auto tree = store.lookup_tree(storage::kChainStateTree);
  if (!tree) return core::fail(tree.error());
  storage::WriteBatch batch;
  const std::string_view key =
      state_checkpoint_key(runtime.height, runtime.state_checkpoint_interval);
  batch.put(*tree, detail::key_bytes(key), encode_state_checkpoint(runtime));
  // Uses the durability the chain state commits with, so the checkpoint is written as firmly as
  // the blocks it relies on.
  return store.write(batch, runtime.chain_state->commit_durability);
}

namespace {

// The value under `key`; none when it is absent, or unreadable (logged).
std::optional<core::Bytes> stored_under(const storage::Storage& store, std::string_view key) {
  auto stored = store.tree_get(storage::kChainStateTree, detail::key_bytes(key));
  if (!stored) {
    runtime_log()->warn("State checkpoint {} unreadable ({}); passed over", key,
                        stored.error().to_string());
    return std::nullopt;
  }
  return std::move(*stored);
}

// The height a stored value says it was taken at, read from the record's leading version (u32)
// and height (u64) before anything is checked; none when the value is too short to hold them.
std::optional<std::uint64_t> said_height(const core::Bytes& stored) {
  constexpr std::size_t kHeightAt = 4;
  // Four bytes of version and eight of height make 12, the shortest value that can be read here.
  if (stored.size() < kHeightAt + 8) return std::nullopt;
  std::uint64_t height = 0;
  // Little-endian: byte 4 is the lowest, so 90 01 followed by zeros reads as 0x0190, which is 400.
  for (std::size_t i = 0; i < 8; ++i) height |= std::uint64_t{stored[kHeightAt + i]} << (8 * i);
  return height;
}

// The checkpoint stored under `key` when it checks, decodes and names the block the store holds
// at its height; none otherwise, with the reason logged.
std::optional<StateCheckpoint> checked_checkpoint(const storage::Storage& store,
                                                  std::string_view key, const core::Bytes& stored) {
  // Covers damage to the value itself; the block lookup below covers a sound value that belongs to
  // a branch the node has since left.
  auto checkpoint = decode_state_checkpoint(stored);
  if (!checkpoint) {
    runtime_log()->warn("State checkpoint {} refused ({}); passed over", key,
                        checkpoint.error().message());
    return std::nullopt;
  }
  auto block = store.tree_get(storage::kBlocksTree, storage::height_key(checkpoint->height));
  std::optional<core::Block> decoded;
  // An unreadable, absent or undecodable block leaves this empty and is treated like a hash that
  // differs.
  if (block && *block) decoded = storage::decode_block_compat(**block);
  if (!decoded || decoded->header.hash() != checkpoint->tip_hash) {
    runtime_log()->warn(
        "State checkpoint {} at height {} was taken after a block the store no "
        "longer holds there; passed over",
        key, checkpoint->height);
    return std::nullopt;
  }
  return std::move(*checkpoint);
}

}  // namespace

std::optional<StateCheckpoint> usable_state_checkpoint(const storage::Storage& store,
                                                       std::uint64_t depth) {
  storage::ChainState blocks;
  // This chain state serves only to ask the store for its highest block.
  blocks.storage = store;
  const std::uint64_t tip = blocks.max_stored_block_height();
  // Each value holds the whole state: only the one a start would take is read, checked and
  // decoded where it can be told. On a store written at the usual interval that is the one of
  // the highest multiple of it deep enough, under the key that height takes; only when that key
  // holds another height, or its value is refused, are the other values read, and then the
  // highest deep enough by the height it says is checked first.
  struct Candidate {
    std::string_view key;
    core::Bytes stored;
    std::optional<std::uint64_t> height;
  };
  std::vector<Candidate> candidates;
  const auto consider = [&](std::string_view key, core::Bytes stored) {
    const std::optional<std::uint64_t> height = said_height(stored);
    // Skips a checkpoint that is too close to the tip. A value too short to name a height is kept,
    // so that decoding refuses it and logs why.
    if (height && *height + depth > tip) return;
    candidates.push_back(Candidate{key, std::move(stored), height});
  };
  constexpr std::uint64_t kInterval = kStateCheckpointInterval;
  std::optional<std::string_view> first_key;
  // The first test keeps the unsigned subtraction from wrapping, and the second rules out height
  // 0, where no checkpoint is taken.
  if (tip >= depth && (tip - depth) / kInterval > 0) {
    // Integer division rounds down to a multiple. With an interval of 100, a depth of 10 and a tip
    // of 425, 415 / 100 * 100 gives 400, which is 25 below the tip.
    const std::uint64_t newest = (tip - depth) / kInterval * kInterval;
    first_key = state_checkpoint_key(newest, kInterval);
    if (std::optional<core::Bytes> stored = stored_under(store, *first_key)) {
      // A value that says the expected height is checked at once. If it is refused it does not
      // become a candidate, so it is not checked a second time below.
      if (said_height(*stored) == newest) {
        std::optional<StateCheckpoint> found = checked_checkpoint(store, *first_key, *stored);
        if (found && found->height + depth <= tip) return found;
      } else {
        consider(*first_key, std::move(*stored));
      }
    }
  }
  for (std::string_view key : kStateCheckpointKeys) {
    // When no first key was chosen the optional is empty and equals no key, so every key is read.
    if (key == first_key) continue;
    if (std::optional<core::Bytes> stored = stored_under(store, key)) {
      consider(key, std::move(*stored));
    }
  }
  // Highest first, so the start has the fewest blocks to replay. A value with no readable height
  // sorts as 0, behind the others.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.height.value_or(0) > b.height.value_or(0);
  });
  for (const Candidate& candidate : candidates) {
    std::optional<StateCheckpoint> found =
        checked_checkpoint(store, candidate.key, candidate.stored);
    // The depth is tested again on the decoded height, because the earlier test used a height read
    // before the checksum was verified.
    if (found && found->height + depth <= tip) return found;
  }
  return std::nullopt;
}

// Everything that can fail is built in local values first, and the runtime is assigned only after
// the last check, so an error leaves it unchanged. The chain state image in the checkpoint is not
// touched here; the caller has to install it.
core::Result<void> install_checkpoint_ledgers(NodeRuntime& runtime, const StateCheckpoint& c) {
  consensus::ConsensusEngine engine = fresh_start_engine(runtime);
  // The registry goes in before the engine state and the ledgers, which describe the validators
  // and participants beside it.
  engine.import_registrations(c.validators);
  if (auto imported = engine.import_snapshot_state(c.engine_state); !imported) {
    return core::fail(imported.error());
  }
  if (auto installed = install_engine_ledgers(engine, c.engine_ledgers); !installed) {
    return core::fail(installed.error());
  }
  // Set after the imports, so the position recorded in the checkpoint is the one that stands.
  engine.current_height = c.engine_height;
  engine.last_block_timestamp = c.last_block_timestamp;
  engine.last_block_hash = c.last_block_hash;
  engine.last_block_vrf_output = c.last_block_vrf_output;
  auto ledger = governance::GovernanceLedger::from_bytes(c.governance);
  if (!ledger) return core::fail(refused("governance ledger: " + ledger.error().text));
  auto rewards = decode_reward_ledgers(c.rewards);
  if (!rewards) return core::fail(rewards.error());

  runtime.consensus = std::move(engine);
  runtime.governance = std::move(*ledger);
  // The rewards tracker's height is carried over from the running node and not taken from the
  // decoded tracker, so it is saved before the assignment replaces it.
  const std::uint64_t produced_height = runtime.rewards.height;
  runtime.rewards = std::move(*rewards);
  runtime.rewards.height = produced_height;
  // The ledger takes the checkpoint's own height and tip and starts clean (the final false is the
  // dirty flag), which matches the condition under which the checkpoint was due.
  runtime.stake_ledger = governance::StakeLedger{c.stake_ledger.vault,
                                                 c.stake_ledger.applied,
                                                 c.stake_ledger.stake_locks,
                                                 c.height,
                                                 c.tip_hash,
                                                 false};
  runtime.height = c.height;
  runtime.tip_hash = c.tip_hash;
  return {};
}

}  // namespace orvane::node
