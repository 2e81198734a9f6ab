#include "node/runtime/network_blocks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "consensus/header_proofs.h"
#include "core/crypto/keys.h"
#include "core/rules/time_bounds.h"
#include "node/runtime/block_gas.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/clock_check.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/detail/chain_extension.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/reorg.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"

namespace orvane::node {

namespace {

// A block may follow its parent by at most this many seconds.
constexpr std::uint64_t kMaxParentGapSeconds = 120;
constexpr std::uint32_t kMaxEmptyBatches = 1'000'000;

}  // namespace

bool header_signed_by_proposer(const core::BlockHeader& header) {
  // The whole of the header's own proofs at once, above height 0 where they cover the signature:
  // a pass found ahead is taken from memory, and one found here is not checked again by the
  // leader check that follows. Only a header whose proofs fail has its signature checked alone.
  if (header.height != 0 && consensus::header_proofs_hold(header)) return true;
  if (header.signature.size() != 64) return false;
  if (core::address_from_public_key(header.proposer_pubkey) != header.proposer) return false;
  core::Signature signature;
  std::copy(header.signature.begin(), header.signature.end(), signature.begin());
  return core::verify_signature(header.proposer_pubkey, header.signing_bytes(), signature);
}

std::optional<std::string> received_block_refusal(const core::Block& block,
                                                  const consensus::ConsensusConfig& limits,
                                                  const core::Clock& clock) {
  const std::uint64_t height = block.header.height;
  if (auto valid = block.validate_basic(clock); !valid) {
    // Both times are told: a refusal for time is how a clock that is off shows first.
    return fmt::format("Received invalid block from network: #{} stamped {} at local time {}: {}",
                       height, block.header.timestamp, clock(), valid.error().to_string());
  }
  const std::uint64_t limit = limits.max_block_size == 0 ? 1 : limits.max_block_size;
  const std::uint64_t size = block.encoded_size();
  if (size > limit) {
    return fmt::format("Rejected block #{}: serialized size {} B exceeds max_block_size {} B (M-7)",
                       height, size, limit);
  }
  if (auto refusal = block_gas_refusal(block, limits.max_block_gas)) return refusal;
  if (height == 0) return std::nullopt;
  const core::VrfProof& vrf = block.header.vrf_proof;
  if (vrf.public_key.empty() && vrf.proof.empty()) {
    return fmt::format("Rejected block #{}: missing VRF leader-election proof (S-3)", height);
  }
  if (!header_signed_by_proposer(block.header)) {
    return fmt::format("Rejected block #{}: missing or invalid header signature (S-2)", height);
  }
  return std::nullopt;
}

namespace {

// A refusal's warning, once for each block however many peers relay it, and within the
// refusal log's lines a minute.
void warn_refused(NodeRuntime& runtime, const core::Block& block, const std::string& text) {
  const auto held_back = runtime.refused_blocks.admit(block.header.hash(), runtime.clock());
  if (!held_back) return;
  if (*held_back == 0) {
    runtime_log()->warn(text);
  } else {
    runtime_log()->warn("{} ({} more refused block(s) not shown)", text, *held_back);
  }
}

// Steps 1 to 3: what a block must be on its own, at local time `now`. False after the
// refusal's warning.
bool passes_own_checks(NodeRuntime& runtime, const core::Block& block, std::uint64_t now) {
  const auto refusal =
      received_block_refusal(block, runtime.consensus.config, [now] { return now; });
  if (refusal) warn_refused(runtime, block, *refusal);
  return !refusal;
}

// Extends the applied chain by `branch`, whose first block's parent is the tip; with `deferred`,
// the views wait for the end of the batch the blocks came in.
BlockOutcome extend_by(NodeRuntime& runtime, const std::vector<core::Block>& branch,
                       DeferredViews* deferred) {
  ChainObserver& views = deferred != nullptr ? *deferred : rpc_views();
  for (const core::Block& block : branch) {
    if (detail::extend_tip(runtime, block, views) != detail::Extension::applied) {
      // Neither the refused body nor what was built on it stays under its hash.
      runtime.block_tree->remove_branch(block.header.hash());
      return BlockOutcome::orphaned;
    }
    detail::checkpoint_ledgers(runtime);
  }
  return BlockOutcome::applied;
}

BlockOutcome reorganise(NodeRuntime& runtime, const core::Hash& tip, std::uint64_t height) {
  bool switched = false;
  if (runtime.snapshot_node) {
    if (reorg_stays_above_anchor(runtime, tip)) {
      runtime_log()->info("Snapshot node reorganizing above anchor to new tip #{}", height);
      switched = reorg_to_tip(runtime, tip) == ReorgOutcome::kSwitched;
    } else {
      runtime_log()->warn(
          "Snapshot node cannot reorganize below snapshot anchor (new tip #{} not a descendant of "
          "applied tip at height {}); needs snapshot re-sync",
          height, runtime.height);
    }
  } else {
    switched = reorg_to_tip(runtime, tip) == ReorgOutcome::kSwitched;
  }
  if (switched) {
    publish_state_views(runtime);
    return BlockOutcome::applied;
  }
  runtime.empty_batches = runtime.empty_batches > std::numeric_limits<std::uint32_t>::max() - 2
                              ? std::numeric_limits<std::uint32_t>::max()
                              : runtime.empty_batches + 2;
  return BlockOutcome::orphaned;
}

// The hashes from just above the applied tip up to `tip`, `tip` last, when `tip` descends from
// the applied tip; none otherwise. The walk goes down from `tip` only as far as the applied
// tip's height, so a block that extends the chain costs its branch, not the chain's length.
std::optional<std::vector<core::Hash>> branch_above(const BlockTree& tree, const core::Hash& tip,
                                                    const core::Hash& applied_tip,
                                                    std::uint64_t applied_height) {
  std::vector<core::Hash> branch;
  core::Hash current = tip;
  while (current != applied_tip) {
    const core::BlockHeader* header = tree.header_of(current);
    if (header == nullptr || header->height <= applied_height) return std::nullopt;
    branch.push_back(current);
    current = header->parent_hash;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

// Whether the block is one of the applied chain that the tree does not hold: the tree is seeded
// only as deep as a reorganisation reaches, and the chain state knows every applied block.
bool applied_below_tree(const NodeRuntime& runtime, const core::Hash& hash) {
  return runtime.chain_state && runtime.chain_state->block_heights.contains(hash);
}

BlockOutcome handle(NodeRuntime& runtime, const core::Block& block, const BlockSource& peer,
                    DeferredViews* deferred, bool* refused = nullptr) {
  const auto log = runtime_log();
  const std::uint64_t height = block.header.height;
  const std::uint64_t now = runtime.clock();
  if (!passes_own_checks(runtime, block, now)) {
    // A block stamped ahead of the local clock is early rather than wrong when the clock at
    // fault is this node's own: its sender did nothing to be scored for, and the block may
    // come again once the clock has reached it.
    if (refused) *refused = !core::stamped_too_far_ahead(block.header.timestamp, now);
    return BlockOutcome::ignored;
  }

  if (!runtime.block_tree) rebuild_chain_anchor(runtime);
  if (!runtime.block_tree) return BlockOutcome::ignored;
  BlockTree& tree = *runtime.block_tree;
  const core::Hash hash = block.header.hash();
  if (tree.contains(hash)) return BlockOutcome::ignored;

  if (runtime.snapshot_anchor_height && height <= *runtime.snapshot_anchor_height) {
    log->debug("Ignoring block #{} at/below snapshot anchor {} (history not held)", height,
               *runtime.snapshot_anchor_height);
    return BlockOutcome::ignored;
  }

  // An old block of the chain itself (a peer stepping back to find where it forks) is known;
  // one built on it forks deeper than any reorganisation reaches.
  if (applied_below_tree(runtime, hash)) return BlockOutcome::ignored;
  const core::BlockHeader* parent = tree.header_of(block.header.parent_hash);
  if (parent == nullptr && applied_below_tree(runtime, block.header.parent_hash)) {
    log->warn("Block #{} forks deeper below the tip than any reorganisation reaches; dropped",
              height);
    return BlockOutcome::ignored;
  }
  if (parent == nullptr) {
    if (!runtime.orphans.insert(hash, block, peer)) {
      log->warn("Block #{} from peer {} dropped: the peer's share of the orphan pool is full",
                height, peer);
      return BlockOutcome::ignored;
    }
    log->info("Block #{} has unknown parent; buffering orphan and requesting sync", height);
    return BlockOutcome::orphaned;
  }

  if (height >= 2) {
    const std::uint64_t t = block.header.timestamp;
    const std::uint64_t p = parent->timestamp;
    if (!(p < t && t - p <= kMaxParentGapSeconds)) {
      warn_refused(runtime, block,
                   fmt::format("Received block #{} timestamp {} violates parent monotonicity "
                               "(parent={})",
                               height, t, p));
      return BlockOutcome::ignored;
    }
  }

  switch (tree.insert_peer_block(block, peer)) {
    case TreeInsert::Inserted:
    case TreeInsert::Duplicate: break;
    case TreeInsert::Disconnected:
      log->debug("Block #{} does not join the canonical chain's tree; dropped", height);
      return BlockOutcome::ignored;
    case TreeInsert::BadHeight:
      log->warn("Block #{} does not follow its parent's height; dropped", height);
      return BlockOutcome::ignored;
    case TreeInsert::TooDeep:
      log->warn("Block #{} forks deeper below the tip than any reorganisation reaches; dropped",
                height);
      return BlockOutcome::ignored;
    case TreeInsert::PeerQuotaFull:
    case TreeInsert::TreeFull:
      log->warn("Block #{} from peer {} dropped: no room for more side blocks", height, peer);
      return BlockOutcome::ignored;
  }
  adopt_orphans(runtime.orphans, tree);

  const core::Hash tip = tree.select_canonical_tip();
  if (tip == runtime.tip_hash) {
    log->debug("Block #{} does not change canonical tip", height);
    return BlockOutcome::ignored;
  }

  if (const auto after = branch_above(tree, tip, runtime.tip_hash, runtime.height)) {
    std::vector<core::Block> branch =
        collect_blocks_by_hash(tree, *after, stored_body_reader(runtime));
    if (!branch.empty() && branch.size() == after->size() && !is_broken_chain(branch)) {
      return extend_by(runtime, branch, deferred);
    }
  }
  return reorganise(runtime, tip, height);
}

}  // namespace

namespace {

BlockOutcome handle_and_release(NodeRuntime& runtime, const core::Block& block,
                                std::string_view peer, DeferredViews* deferred,
                                bool* refused = nullptr) {
  const BlockOutcome outcome = handle(runtime, block, BlockSource(peer), deferred, refused);
  if (outcome != BlockOutcome::ignored) release_tree_bodies(runtime);
  return outcome;
}

}  // namespace

NetworkBlockResult handle_network_block(NodeRuntime& runtime, const core::Block& block,
                                        std::string_view peer) {
  watch_block_time(runtime, block);
  bool refused = false;
  const BlockOutcome outcome = handle_and_release(runtime, block, peer, nullptr, &refused);
  return NetworkBlockResult{outcome, runtime.height, refused};
}

namespace {

// The store the chain state commits blocks to, if any.
const storage::Storage* commit_store(const NodeRuntime& runtime) {
  if (!runtime.chain_state || !runtime.chain_state->storage) return nullptr;
  return &*runtime.chain_state->storage;
}

void set_commit_durability(NodeRuntime& runtime, storage::Durability durability) {
  if (runtime.chain_state) runtime.chain_state->commit_durability = durability;
}

// A sync batch's writes: each block's commit, its ledgers with it, gathered whole, and all of
// them written in one synced write when the batch ends, however it ends, before the caller learns
// that the height moved and acts on it (asks for more, announces, serves). A kill or a power loss
// inside the batch leaves the store at a whole earlier block (where the batch began, or where a
// read inside it wrote what was gathered so far), which the node syncs on from. When the write
// fails, memory holds blocks the store does not yet: the store keeps them held and the node stops
// producing until a later write gets them through (retry_store_writes).
class GatheredBatch {
 public:
  explicit GatheredBatch(NodeRuntime& runtime) : runtime_(runtime) {
    const storage::Storage* store = commit_store(runtime_);
    bytes_before_ = store != nullptr ? store->batch_bytes_written() : 0;
    set_commit_durability(runtime_, storage::Durability::kGathered);
  }
  GatheredBatch(const GatheredBatch&) = delete;
  GatheredBatch& operator=(const GatheredBatch&) = delete;
  ~GatheredBatch() { write(); }

  void write() {
    if (written_) return;
    written_ = true;
    set_commit_durability(runtime_, storage::Durability::kSynced);
    const storage::Storage* store = commit_store(runtime_);
    if (store == nullptr || store->batch_bytes_written() == bytes_before_) return;
    if (auto synced = store->sync(); !synced) {
      runtime_.note_store_failure("Chain sync", synced.error());
    }
  }

 private:
  NodeRuntime& runtime_;
  std::uint64_t bytes_before_ = 0;
  bool written_ = false;
};

}  // namespace

bool feed_sync_batch(NodeRuntime& runtime, std::vector<core::Block> blocks, std::string_view peer) {
  if (blocks.empty()) return false;
  if (!runtime.block_tree) rebuild_chain_anchor(runtime);
  const std::uint64_t before = runtime.height;
  runtime_log()->info("Chain sync: feeding {} block(s) ({}..{}) into fork-choice", blocks.size(),
                      blocks.front().header.height, blocks.back().header.height);
  GatheredBatch writes(runtime);
  // The headers' own proofs, the costliest checks a block passes, hang on nothing but the header:
  // checked on other threads ahead of the blocks as they are judged in order (most already since
  // they arrived), and found again there. A header that fails is judged afresh where it is
  // reached, with the line it always had.
  consensus::check_header_proofs_later(blocks);
  // The views, the chain height among them, move once the batch is durable, and once for it: what
  // RPC clients see is never taken back by a power loss, and a batch does not rebuild them a
  // hundred times over.
  DeferredViews views;
  std::uint64_t dup = 0;
  std::uint64_t orphaned = 0;
  bool applied = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    switch (handle_and_release(runtime, blocks[i], peer, &views)) {
      case BlockOutcome::ignored: ++dup; break;
      case BlockOutcome::orphaned: ++orphaned; break;
      case BlockOutcome::applied: applied = true; break;
    }
  }
  writes.write();
  views.publish(runtime);
  if (applied) {
    runtime.empty_batches = 0;
  } else if (orphaned > 0 && dup == 0) {
    if (runtime.empty_batches < kMaxEmptyBatches) ++runtime.empty_batches;
  } else if (orphaned == 0) {
    runtime.empty_batches = 0;
  }
  runtime_log()->info(
      "Chain sync processed: height {} -> {} (empty_batches={}, orphaned={}, dup={})", before,
      runtime.height, runtime.empty_batches, orphaned, dup);
  return runtime.height != before;
}

}  // namespace orvane::node
