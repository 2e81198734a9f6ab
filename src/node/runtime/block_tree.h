// Fork choice: the tree of known blocks that connect to its root, and the pool of blocks still
// waiting for their parent.
//
// The canonical tip is the highest block, ties going to the bytewise smaller hash, so every node
// picks the same tip from the same blocks whatever order they arrived in. Blocks from peers are
// bounded: a side block (one off the canonical path) counts against its peer's quota and the
// tree's total, and side branches that fork more than `max_reorg_depth` below the canonical tip are
// pruned, since no reorganisation the runtime allows could reach them. The canonical path itself
// stays whole above the lowest block the tree was given (a start seeds it only as deep as a
// reorganisation reaches; the store holds the blocks below).
//
// Every node keeps its header, so fork choice and paths never need more. Bodies stay in memory for
// side blocks and for the canonical blocks near the tip; deeper canonical bodies are released once
// a body reader (the store) gives each back exactly, and are read back when a path needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "storage/chain_state.h"

namespace orvane::node {

// The ids of the transactions the chain state dropped from a block when it applied it; whatever
// acts on the block's transactions afterwards (stake ledger, registrations) passes over them.
using DroppedSet = decltype(storage::BlockCommitOutcome::dropped);

// Who brought a block: a peer id, or empty for the node itself (its own blocks, the store, a
// snapshot), which no quota limits.
using BlockSource = std::string;

// The address a peer id names, which the quotas count by: a peer id is one connection, and one
// host may open many. "1.2.3.4:5678" gives "1.2.3.4", "[::1]:9" gives "[::1]"; an id without a
// port stands for itself.
BlockSource source_address(std::string_view peer);

struct BlockTreeLimits {
  // The deepest reorganisation the runtime performs: a branch that forks further below the
  // canonical tip is refused on arrival and pruned once the tip moves past it.
  std::uint64_t max_reorg_depth = 1000;
  // Side blocks one source address may have in the tree at once, in count and encoded bytes.
  std::size_t max_side_blocks_per_peer = 512;
  std::uint64_t max_side_block_bytes_per_peer = std::uint64_t{64} << 20;
  // Side blocks of all peers together. A full tree makes room for a source holding less by
  // dropping the highest side blocks of the source holding the most bytes.
  std::size_t max_side_blocks = 4096;
  std::uint64_t max_side_block_bytes = std::uint64_t{384} << 20;
  // Canonical blocks within this many heights of the tip keep their bodies in memory.
  std::uint64_t resident_window = 64;
};

// The stored block of a height, none when the store has none; the tree checks its hash.
using BodyReader = std::function<std::optional<core::Block>(std::uint64_t height)>;

// Where two blocks of the tree meet: their nearest common ancestor, and the hashes above it on
// either side.
struct ForkBranches {
  core::Hash fork;
  std::uint64_t fork_height = 0;
  std::vector<core::Hash> down_from;  // from the first block down to just above the fork
  std::vector<core::Hash> up_to;      // from just above the fork up to the second block
};

// What an insertion from a peer did.
enum class TreeInsert : std::uint8_t {
  Inserted,
  Duplicate,      // the hash is already in the tree; the tree is unchanged
  Disconnected,   // the parent is not in the tree (the block belongs in the orphan pool)
  BadHeight,      // its height is not its parent's plus one
  TooDeep,        // it forks further below the canonical tip than any allowed reorganisation
  PeerQuotaFull,  // the peer's address already has its share of side blocks in the tree
  TreeFull,       // the tree holds its total of side blocks, and no source holds more than the
                  // peer's address
};

class BlockTree {
 public:
  // A tree of the root alone; root and tip are the root's hash.
  explicit BlockTree(core::Block root, BlockTreeLimits limits = {});

  // Inserts under the block's hash unless present (false then, the block dropped). The node's own
  // insertion: no quota applies and the parent need not be present. Never moves the tip.
  bool insert_block(core::Block block);
  // The same without a result, for seeding a tree.
  void insert_block_unchecked(core::Block block);
  // A block from a peer: it must connect, fork within the allowed depth and fit the quotas.
  // Never moves the tip.
  TreeInsert insert_peer_block(core::Block block, const BlockSource& peer);

  // The block when the tree holds its body in memory; null for a released body.
  const core::Block* get(const core::Hash& hash) const;
  const core::BlockHeader* header_of(const core::Hash& hash) const;
  // A copy of the block, read back through `reader` when its body was released; none when the
  // block is not in the tree or the store no longer holds it.
  std::optional<core::Block> load(const core::Hash& hash, const BodyReader& reader = {}) const;

  // Releases the bodies of canonical blocks deeper than the window below the tip that `reader`
  // gives back exactly, or that were noted stored while on the canonical path. The tree keeps no
  // reader: the store's owner hands it in each time.
  void release_deep_bodies(const BodyReader& reader);
  // The store's owner has just committed this canonical block's body under its height: releasing
  // it needs no read back, as long as it stays on the canonical path.
  void note_stored(const core::Hash& hash);
  // Puts a released body back: whoever is about to replace the stored block of its height keeps
  // the block it replaces.
  void keep_body(const core::Block& block);
  std::size_t resident_bodies() const;
  bool contains(const core::Hash& hash) const { return nodes_.contains(hash); }
  // Removes that one node (its descendants stay); re-selects the tip when it was the tip.
  bool remove_block(const core::Hash& hash);
  // Removes the block and every block above it that descends from it, as remove_block does each;
  // the root stays. A block found bad must not stand for its hash: a copy of it that is good (a
  // body is not all its hash covers) may come in again, and its branch with it. Returns how many
  // went.
  std::size_t remove_branch(const core::Hash& hash);

  // Highest block, ties to the bytewise smaller hash; stored as the tip and returned. Then prunes
  // the side branches the new tip has left out of reach.
  core::Hash select_canonical_tip();
  // Hashes from the oldest present ancestor (the root when the ancestry is whole) to `to`, `to`
  // last; empty when `to` is not in the tree.
  std::vector<core::Hash> path_between(const core::Hash& to) const;
  // Where `from` and `to` meet, walking down from both only as far as their common ancestor, so
  // the walk costs the two branches and not the chain below them. None when either is not in the
  // tree or an ancestry breaks off before they meet.
  std::optional<ForkBranches> branches_between(const core::Hash& from, const core::Hash& to) const;
  // Keeps only the root; the tip becomes the root.
  void reset_to_root();

  // The dropped set recorded for a block when it was applied or replayed; none until then.
  const DroppedSet* dropped_of(const core::Hash& hash) const;
  // Records it; false when the block is not in the tree.
  bool record_dropped(const core::Hash& hash, DroppedSet dropped);

  // Removes side blocks that fork more than max_reorg_depth below the tip, and side blocks left
  // without a parent. Returns how many went.
  std::size_t prune_unreachable();

  // Whether the block is on the path from the root to the tip.
  bool is_canonical(const core::Hash& hash) const;
  // The canonical block at that height, when the path reaches it.
  std::optional<core::Hash> canonical_at(std::uint64_t height) const;

  const core::Hash& root_hash() const { return root_hash_; }
  const core::Hash& tip_hash() const { return tip_hash_; }
  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  std::size_t side_block_count() const { return side_.size(); }
  // Side blocks and their encoded bytes of the peer's address.
  std::size_t side_blocks_of(const BlockSource& peer) const;
  std::uint64_t side_block_bytes_of(const BlockSource& peer) const;
  std::uint64_t side_block_bytes() const;
  const BlockTreeLimits& limits() const { return limits_; }

 private:
  struct Node {
    core::BlockHeader header;
    std::optional<core::Block> body;  // none once released to the store
    BlockSource source;
    std::optional<DroppedSet> dropped;
    std::uint64_t bytes = 0;  // the block's encoding, as its quota counts it
    bool stored = false;      // committed under its height while canonical, and canonical since
  };
  struct SourceShare {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  // (height, hash) ordered by height descending, then hash ascending: the first is the best tip.
  struct TipOrder {
    bool operator()(const std::pair<std::uint64_t, core::Hash>& a,
                    const std::pair<std::uint64_t, core::Hash>& b) const {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    }
  };
  using HeightHash = std::pair<std::uint64_t, core::Hash>;

  void add_node(const core::Hash& hash, core::Block block, BlockSource source);
  void erase_node(std::map<core::Hash, Node>::iterator it);
  void mark_side(const core::Hash& hash, const Node& node);
  void unmark_side(const core::Hash& hash, const Node& node);
  // Re-derives the canonical path for the current tip, moving blocks in and out of the side set.
  void rebuild_canonical_path();
  // Height of the canonical block the ancestry of `hash` reaches first; none when it breaks off.
  std::optional<std::uint64_t> fork_height(const core::Hash& hash) const;
  std::uint64_t tip_height() const;
  std::size_t peer_side_total() const;
  std::uint64_t peer_side_bytes() const;
  bool tree_full(std::uint64_t incoming) const;
  // Drops the highest side blocks of the source holding the most bytes until `incoming` bytes
  // fit, as long as that source holds more than `peer`'s; true when they fit.
  bool make_room_for(const BlockSource& peer, std::uint64_t incoming);
  const SourceShare* share_of(const BlockSource& address) const;
  static std::optional<core::Block> read_back(const BodyReader& reader, const core::Hash& hash,
                                              std::uint64_t height);

  BlockTreeLimits limits_;
  std::map<core::Hash, Node> nodes_;
  std::set<HeightHash, TipOrder> by_rank_;
  std::map<std::uint64_t, core::Hash> canonical_;       // height -> hash along the tip's path
  std::set<HeightHash> side_;                           // ascending height
  std::map<BlockSource, SourceShare> side_per_source_;  // by source address
  core::Hash root_hash_;
  core::Hash tip_hash_;
  // Pruning can only find something after the tip moved or a block was removed; a peer at its
  // quota is refused without scanning the tree each time.
  bool prune_due_ = false;
  // Canonical heights below this have had their bodies released.
  std::uint64_t released_below_ = 0;
};

// Blocks whose parent the tree lacks, keyed by their own hash. One source address may hold at
// most 256 of them and 8 MiB of their encodings; all together at most 1024 and 32 MiB once an
// insertion has returned. An insertion that overfills the pool evicts from the source holding
// the most bytes first, its latest orphans first, so a flood costs its sender, not its neighbours.
class OrphanPool {
 public:
  static constexpr std::size_t kMaxOrphans = 1024;
  static constexpr std::size_t kMaxOrphansPerPeer = 256;
  static constexpr std::uint64_t kMaxOrphanBytes = std::uint64_t{32} << 20;
  static constexpr std::uint64_t kMaxOrphanBytesPerPeer = std::uint64_t{8} << 20;

  // Inserts or replaces. False when the peer address's share is full (nothing changes); true
  // otherwise, also when making room evicted the newcomer itself.
  bool insert(const core::Hash& hash, core::Block block, const BlockSource& peer = {});
  void clear();
  // Removes and returns the orphan with its source.
  std::optional<std::pair<core::Block, BlockSource>> take(const core::Hash& hash);
  bool contains(const core::Hash& hash) const { return orphans_.contains(hash); }
  std::size_t size() const { return orphans_.size(); }
  bool empty() const { return orphans_.empty(); }
  std::uint64_t bytes() const { return bytes_; }
  // Orphans and their encoded bytes of the peer's address.
  std::size_t orphans_of(const BlockSource& peer) const;
  std::uint64_t orphan_bytes_of(const BlockSource& peer) const;

  // Keys of the orphans whose parent is in the tree, in key order.
  std::vector<core::Hash> collect_adoptable(const BlockTree& tree) const;

 private:
  struct Entry {
    core::Block block;
    BlockSource source;
    std::uint64_t bytes = 0;
    std::uint64_t sequence = 0;  // insertion order
  };
  struct Share {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  void erase(std::map<core::Hash, Entry>::iterator it);
  void evict_from_largest_source();

  std::map<core::Hash, Entry> orphans_;
  std::map<BlockSource, Share> per_source_;  // by source address
  std::uint64_t bytes_ = 0;
  std::uint64_t next_sequence_ = 0;
};

// Moves every orphan that now connects into the tree, one generation per round until none does.
// An orphan the tree refuses (depth, quota) is dropped. Returns the hashes inserted, in order.
std::vector<core::Hash> adopt_orphans(OrphanPool& orphans, BlockTree& tree);

// Index of the first element equal to `target`.
std::optional<std::size_t> position_in_path(const std::vector<core::Hash>& hashes,
                                            const core::Hash& target);
// True when some block's parent hash is not the hash of the block before it.
bool is_broken_chain(const std::vector<core::Block>& blocks);
// Copies of the blocks for the hashes in order, skipping those not in the tree.
// Released bodies are read back through `reader`.
std::vector<core::Block> collect_blocks_by_hash(const BlockTree& tree,
                                                const std::vector<core::Hash>& hashes,
                                                const BodyReader& reader = {});
// The same, never returning a block of height 0: a whole path to height h yields heights 1..h.
std::vector<core::Block> collect_path_blocks(const BlockTree& tree,
                                             const std::vector<core::Hash>& hashes,
                                             const BodyReader& reader = {});
// The same as collect_blocks_by_hash, from the last hash to the first.
std::vector<core::Block> collect_reverted_blocks(const BlockTree& tree,
                                                 const std::vector<core::Hash>& hashes,
                                                 const BodyReader& reader = {});

}  // namespace orvane::node
