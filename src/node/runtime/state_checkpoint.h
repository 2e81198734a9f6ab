// The state checkpoint: the node's whole state after one block (the chain state with every map,
// the consensus engine's chain-derived part, governance, rewards and the stake ledger), kept in
// the store under one key of tree `chain_state`, so that a start-up installs it and replays only
// the stored blocks above it, instead of every block from genesis.
//
// It is written after every `state_checkpoint_interval`-th block the live runtime applies, as one
// atomic write of its own once the block's own write stands, into one of two keys in turn, so the
// one before stays; and it names the block it was taken after: a start-up uses it only when the
// store holds that very block at that height. A start-up takes the highest one at least
// `state_checkpoint_depth` blocks below the stored tip, so that it still replays every block a
// reorganisation may switch and keeps the ledger checkpoints such a switch starts from, as the
// replay from genesis does; it then replays at most the interval and the depth. A kill
// before or during the write leaves the previous checkpoint (or none) and the blocks above it; a
// checkpoint of an abandoned branch no longer matches the stored block; a damaged or unreadable
// one fails its checksum or its decode. Each of these falls back to the older, longer replay,
// never to another state.
//
// Stored value: the record (below, in the record encoding) followed by the SHA-256 of its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/codec/record_codec.h"
#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "governance/stake_checkpoint.h"
#include "storage/storage.h"

namespace orvane::node {

struct NodeRuntime;

// Blocks between two checkpoints: the most a start-up replays above the checkpoint, against one
// write of the whole state that often.
inline constexpr std::uint64_t kStateCheckpointInterval = 1'000;
inline constexpr std::uint32_t kStateCheckpointVersion = 1;
// The two keys of tree `chain_state` the checkpoints take in turn, by (height / interval) % 2.
inline constexpr std::array<std::string_view, 2> kStateCheckpointKeys = {"state_checkpoint.0",
                                                                         "state_checkpoint.1"};
// How far below the stored tip the checkpoint a start-up uses lies at least: the deepest
// reorganisation the node performs (BlockTreeLimits::max_reorg_depth).
inline constexpr std::uint64_t kStateCheckpointDepth = 1'000;

struct StateCheckpoint {
  std::uint32_t version = kStateCheckpointVersion;
  std::uint64_t height = 0;
  core::Hash tip_hash;      // of the block at `height` it was taken after
  core::Bytes chain_state;  // storage::encode_state_image
  std::vector<std::pair<core::Address, std::uint64_t>> validators;  // the engine's registrations
  core::Bytes engine_state;    // ConsensusEngine::export_snapshot_state
  core::Bytes engine_ledgers;  // encode_engine_ledgers: offences, bans, scores, slots, epoch
  std::uint64_t engine_height = 0;
  std::uint64_t last_block_timestamp = 0;
  core::Hash last_block_hash;
  std::array<std::uint8_t, 32> last_block_vrf_output{};
  core::Bytes governance;  // GovernanceLedger::to_bytes
  core::Bytes rewards;     // encode_reward_ledgers
  governance::StakeCheckpoint stake_ledger;
};

// The stored value of the runtime's state at its tip.
core::Bytes encode_state_checkpoint(const NodeRuntime& runtime);
// The record of a stored value; a value whose checksum fails, that does not decode or that is of
// another version is refused with the reason.
[[nodiscard]] core::Result<StateCheckpoint> decode_state_checkpoint(core::ByteSpan stored);

// Whether the live runtime writes a checkpoint after the block it now stands at: every
// `state_checkpoint_interval`-th height, on a full node with a store whose stake ledger stands
// clean at the tip.
bool state_checkpoint_due(const NodeRuntime& runtime);
// The one write of the checkpoint; a failed write is its error.
[[nodiscard]] core::Result<void> write_state_checkpoint(const NodeRuntime& runtime);

// The key the checkpoint after the block at `height` goes under.
std::string_view state_checkpoint_key(std::uint64_t height, std::uint64_t interval);

// The highest of the store's checkpoints a start-up can use: it reads, checks and decodes, the
// store holds the block it names, and that block lies at least `depth` blocks below the highest
// stored block. None otherwise; a checkpoint found unusable is logged with the reason.
std::optional<StateCheckpoint> usable_state_checkpoint(const storage::Storage& store,
                                                       std::uint64_t depth);

// The ledgers of the checkpoint installed into the runtime, the consensus engine starting from the
// configured one, and the runtime placed at the checkpoint's block. The chain state is installed
// by attach_storage. Fails, changing nothing, when a part does not decode.
[[nodiscard]] core::Result<void> install_checkpoint_ledgers(NodeRuntime& runtime,
                                                            const StateCheckpoint& checkpoint);

}  // namespace orvane::node

namespace orvane::core {

// The record's fields in the order they are stored.
template <>
struct RecordInfo<node::StateCheckpoint> {
  static auto fields(auto& c) {
    return std::tie(c.version, c.height, c.tip_hash, c.chain_state, c.validators, c.engine_state,
                    c.engine_ledgers, c.engine_height, c.last_block_timestamp, c.last_block_hash,
                    c.last_block_vrf_output, c.governance, c.rewards, c.stake_ledger);
  }
};

}  // namespace orvane::core
