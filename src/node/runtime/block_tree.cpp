#include "node/runtime/block_tree.h"

#include <algorithm>
#include <utility>

namespace orvane::node {

namespace {

// Where the ancestry of a block leads.
struct Reach {
  enum class Kind : std::uint8_t { Fork, Rooted, Broken };
  Kind kind = Kind::Broken;
  std::uint64_t fork_height = 0;  // Fork: height of the canonical block it branches from
};

}  // namespace

BlockSource source_address(std::string_view peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == peer.size()) return BlockSource(peer);
  const std::string_view host = peer.substr(0, colon);
  // A bare IPv6 address has colons of its own and no port.
  if (host.find(':') != std::string_view::npos && host.front() != '[') return BlockSource(peer);
  for (char c : peer.substr(colon + 1)) {
    if (c < '0' || c > '9') return BlockSource(peer);
  }
  return BlockSource(host);
}

BlockTree::BlockTree(core::Block root, BlockTreeLimits limits) : limits_(limits) {
  root_hash_ = root.header.hash();
  tip_hash_ = root_hash_;
  const std::uint64_t height = root.header.height;
  add_node(root_hash_, std::move(root), {});
  unmark_side(root_hash_, nodes_.at(root_hash_));
  canonical_[height] = root_hash_;
}

void BlockTree::mark_side(const core::Hash& hash, const Node& node) {
  if (!side_.insert({node.header.height, hash}).second) return;
  if (node.source.empty()) return;
  SourceShare& share = side_per_source_[source_address(node.source)];
  ++share.count;
  share.bytes += node.bytes;
}

void BlockTree::unmark_side(const core::Hash& hash, const Node& node) {
  if (side_.erase({node.header.height, hash}) == 0) return;
  if (node.source.empty()) return;
  auto it = side_per_source_.find(source_address(node.source));
  if (it == side_per_source_.end()) return;
  it->second.bytes -= std::min(it->second.bytes, node.bytes);
  if (--it->second.count == 0) side_per_source_.erase(it);
}

void BlockTree::add_node(const core::Hash& hash, core::Block block, BlockSource source) {
  const std::uint64_t height = block.header.height;
  core::BlockHeader header = block.header;
  const std::uint64_t bytes = source.empty() ? 0 : block.encoded_size();
  auto [it, inserted] =
      nodes_.emplace(hash, Node{std::move(header), std::move(block), std::move(source), {}, bytes});
  if (!inserted) return;
  by_rank_.insert({height, hash});
  mark_side(hash, it->second);
}

void BlockTree::erase_node(std::map<core::Hash, Node>::iterator it) {
  const std::uint64_t height = it->second.header.height;
  unmark_side(it->first, it->second);
  by_rank_.erase({height, it->first});
  auto canonical = canonical_.find(height);
  if (canonical != canonical_.end() && canonical->second == it->first) canonical_.erase(canonical);
  nodes_.erase(it);
}

bool BlockTree::insert_block(core::Block block) {
  const core::Hash hash = block.header.hash();
  if (nodes_.contains(hash)) return false;
  add_node(hash, std::move(block), {});
  return true;
}

void BlockTree::insert_block_unchecked(core::Block block) { insert_block(std::move(block)); }

std::uint64_t BlockTree::tip_height() const {
  auto it = nodes_.find(tip_hash_);
  return it == nodes_.end() ? 0 : it->second.header.height;
}

const BlockTree::SourceShare* BlockTree::share_of(const BlockSource& address) const {
  auto it = side_per_source_.find(address);
  return it == side_per_source_.end() ? nullptr : &it->second;
}

std::size_t BlockTree::side_blocks_of(const BlockSource& peer) const {
  const SourceShare* share = share_of(source_address(peer));
  return share == nullptr ? 0 : share->count;
}

std::uint64_t BlockTree::side_block_bytes_of(const BlockSource& peer) const {
  const SourceShare* share = share_of(source_address(peer));
  return share == nullptr ? 0 : share->bytes;
}

std::uint64_t BlockTree::side_block_bytes() const { return peer_side_bytes(); }

bool BlockTree::is_canonical(const core::Hash& hash) const {
  auto node = nodes_.find(hash);
  if (node == nodes_.end()) return false;
  auto it = canonical_.find(node->second.header.height);
  return it != canonical_.end() && it->second == hash;
}

std::optional<core::Hash> BlockTree::canonical_at(std::uint64_t height) const {
  auto it = canonical_.find(height);
  if (it == canonical_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> BlockTree::fork_height(const core::Hash& hash) const {
  core::Hash current = hash;
  while (true) {
    auto node = nodes_.find(current);
    if (node == nodes_.end()) return std::nullopt;
    const core::BlockHeader& header = node->second.header;
    if (is_canonical(current)) return header.height;
    if (header.height == 0 || current == root_hash_) return std::nullopt;
    current = header.parent_hash;
  }
}

TreeInsert BlockTree::insert_peer_block(core::Block block, const BlockSource& peer) {
  const core::Hash hash = block.header.hash();
  if (nodes_.contains(hash)) return TreeInsert::Duplicate;
  auto parent = nodes_.find(block.header.parent_hash);
  if (parent == nodes_.end()) return TreeInsert::Disconnected;
  // A height that does not follow its parent's would let one block outrank the whole chain.
  if (block.header.height != parent->second.header.height + 1) return TreeInsert::BadHeight;

  const std::optional<std::uint64_t> fork = fork_height(block.header.parent_hash);
  if (!fork) {
    // The parent's ancestry breaks off or reaches the root beside the canonical path: only a
    // branch that meets the canonical path can ever be reorganised to.
    if (!peer.empty()) return TreeInsert::Disconnected;
  } else if (*fork + limits_.max_reorg_depth < tip_height()) {
    return TreeInsert::TooDeep;
  }

  if (!peer.empty()) {
    const std::uint64_t incoming = block.encoded_size();
    auto over_quota = [&] {
      return side_blocks_of(peer) >= limits_.max_side_blocks_per_peer ||
             side_block_bytes_of(peer) + incoming > limits_.max_side_block_bytes_per_peer;
    };
    if (over_quota()) {
      if (prune_due_) prune_unreachable();
      if (over_quota()) return TreeInsert::PeerQuotaFull;
    }
    if (tree_full(incoming)) {
      if (prune_due_) prune_unreachable();
      if (tree_full(incoming) && !make_room_for(peer, incoming)) return TreeInsert::TreeFull;
    }
  }
  add_node(hash, std::move(block), peer);
  return TreeInsert::Inserted;
}

std::size_t BlockTree::peer_side_total() const {
  std::size_t total = 0;
  for (const auto& [source, share] : side_per_source_) total += share.count;
  return total;
}

std::uint64_t BlockTree::peer_side_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [source, share] : side_per_source_) total += share.bytes;
  return total;
}

bool BlockTree::tree_full(std::uint64_t incoming) const {
  return peer_side_total() >= limits_.max_side_blocks ||
         peer_side_bytes() + incoming > limits_.max_side_block_bytes;
}

bool BlockTree::make_room_for(const BlockSource& peer, std::uint64_t incoming) {
  const BlockSource own = source_address(peer);
  while (tree_full(incoming)) {
    const SourceShare* mine = share_of(own);
    const std::uint64_t my_bytes = mine == nullptr ? 0 : mine->bytes;
    auto largest = side_per_source_.end();
    for (auto it = side_per_source_.begin(); it != side_per_source_.end(); ++it) {
      if (largest == side_per_source_.end() || it->second.bytes > largest->second.bytes)
        largest = it;
    }
    // Only a source holding more than the newcomer's may be made to give way.
    if (largest == side_per_source_.end() || largest->first == own ||
        largest->second.bytes <= my_bytes + incoming) {
      return false;
    }
    const BlockSource offender = largest->first;
    // Its highest side block: the tip of one of its branches, whose loss strands nothing below.
    std::optional<core::Hash> victim;
    for (auto it = side_.rbegin(); it != side_.rend(); ++it) {
      auto node = nodes_.find(it->second);
      if (node != nodes_.end() && !node->second.source.empty() &&
          source_address(node->second.source) == offender) {
        victim = it->second;
        break;
      }
    }
    if (!victim) return false;
    erase_node(nodes_.find(*victim));
    prune_due_ = true;
  }
  return true;
}

const core::Block* BlockTree::get(const core::Hash& hash) const {
  auto it = nodes_.find(hash);
  if (it == nodes_.end() || !it->second.body) return nullptr;
  return &*it->second.body;
}

const core::BlockHeader* BlockTree::header_of(const core::Hash& hash) const {
  auto it = nodes_.find(hash);
  return it == nodes_.end() ? nullptr : &it->second.header;
}

std::optional<core::Block> BlockTree::load(const core::Hash& hash, const BodyReader& reader) const {
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return std::nullopt;
  if (it->second.body) return *it->second.body;
  return read_back(reader, hash, it->second.header.height);
}

std::optional<core::Block> BlockTree::read_back(const BodyReader& reader, const core::Hash& hash,
                                                std::uint64_t height) {
  if (!reader) return std::nullopt;
  std::optional<core::Block> stored = reader(height);
  if (!stored || stored->header.hash() != hash) return std::nullopt;
  return stored;
}

void BlockTree::note_stored(const core::Hash& hash) {
  auto it = nodes_.find(hash);
  if (it != nodes_.end() && is_canonical(hash)) it->second.stored = true;
}

void BlockTree::keep_body(const core::Block& block) {
  auto it = nodes_.find(block.header.hash());
  if (it != nodes_.end() && !it->second.body) it->second.body = block;
}

std::size_t BlockTree::resident_bodies() const {
  std::size_t count = 0;
  for (const auto& [hash, node] : nodes_) count += node.body ? 1 : 0;
  return count;
}

void BlockTree::release_deep_bodies(const BodyReader& reader) {
  if (!reader || canonical_.empty()) return;
  const std::uint64_t tip = tip_height();
  if (tip < limits_.resident_window) return;
  const std::uint64_t below = tip - limits_.resident_window;
  // Releasing walks up from the lowest canonical block still holding its body, so each call
  // costs only the blocks that sank below the window since the last one.
  for (auto it = canonical_.lower_bound(released_below_); it != canonical_.end(); ++it) {
    const auto& [height, hash] = *it;
    if (height >= below) break;
    auto node = nodes_.find(hash);
    if (node == nodes_.end() || !node->second.body || height == 0) continue;
    // Only a body the store holds exactly may go: one committed under this height since it joined
    // the canonical path, or one the store gives back.
    if (node->second.stored || read_back(reader, hash, height)) node->second.body.reset();
  }
  released_below_ = std::max(released_below_, below);
}

bool BlockTree::remove_block(const core::Hash& hash) {
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return false;
  const std::uint64_t height = it->second.header.height;
  const bool was_canonical = is_canonical(hash);
  erase_node(it);
  prune_due_ = true;
  if (hash == tip_hash_) {
    select_canonical_tip();
  } else if (was_canonical) {
    // The tip's path now stops above the removed block: what lay below is off it.
    while (!canonical_.empty() && canonical_.begin()->first < height) {
      const core::Hash below = canonical_.begin()->second;
      canonical_.erase(canonical_.begin());
      auto node = nodes_.find(below);
      if (node != nodes_.end()) {
        node->second.stored = false;
        mark_side(below, node->second);
      }
    }
  }
  return true;
}

std::size_t BlockTree::remove_branch(const core::Hash& hash) {
  const auto found = nodes_.find(hash);
  if (found == nodes_.end() || hash == root_hash_) return 0;
  const std::uint64_t height = found->second.header.height;
  // Only blocks above it can descend from it; walked lowest first, each one's parent is judged
  // before it.
  std::vector<core::Hash> above;
  for (const HeightHash& entry : by_rank_) {
    if (entry.first <= height) break;
    above.push_back(entry.second);
  }
  std::set<core::Hash> branch{hash};
  std::vector<core::Hash> doomed{hash};
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    if (branch.contains(nodes_.at(*it).header.parent_hash)) {
      branch.insert(*it);
      doomed.push_back(*it);
    }
  }
  // Highest first, so no removal leaves a block of the branch as the tip's path.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) remove_block(*it);
  return doomed.size();
}

void BlockTree::rebuild_canonical_path() {
  // Walk down from the tip until the walk meets the old path; only what lies above the meeting
  // point changes.
  std::vector<std::pair<std::uint64_t, core::Hash>> fresh;
  std::optional<std::uint64_t> junction;
  core::Hash current = tip_hash_;
  while (true) {
    auto node = nodes_.find(current);
    if (node == nodes_.end()) break;
    const core::BlockHeader& header = node->second.header;
    auto old = canonical_.find(header.height);
    if (old != canonical_.end() && old->second == current) {
      junction = header.height;
      break;
    }
    fresh.emplace_back(header.height, current);
    if (header.height == 0 || current == root_hash_) break;
    current = header.parent_hash;
  }

  // Old entries above the junction (all of them without one) leave the path; those at or below
  // it stay and are not visited, so a tip that moved up by one block costs one step here.
  for (auto it = junction ? canonical_.upper_bound(*junction) : canonical_.begin();
       it != canonical_.end();) {
    auto node = nodes_.find(it->second);
    if (node != nodes_.end()) {
      // Its height in the store is the new path's to write.
      node->second.stored = false;
      mark_side(it->second, node->second);
    }
    it = canonical_.erase(it);
  }
  for (const auto& [height, hash] : fresh) {
    // A branch that joins the path below the released heights has its bodies released too.
    released_below_ = std::min(released_below_, height);
    canonical_[height] = hash;
    unmark_side(hash, nodes_.at(hash));
  }
}

core::Hash BlockTree::select_canonical_tip() {
  core::Hash best = root_hash_;
  std::uint64_t best_height = 0;
  if (auto root = nodes_.find(root_hash_); root != nodes_.end()) {
    best_height = root->second.header.height;
  }
  if (!by_rank_.empty()) {
    const auto& [height, hash] = *by_rank_.begin();
    if (height > best_height || (height == best_height && hash < best)) best = hash;
  }
  const std::uint64_t previous_tip_height = tip_height();
  tip_hash_ = best;
  rebuild_canonical_path();
  if (tip_height() != previous_tip_height) prune_due_ = true;
  if (prune_due_ && !side_per_source_.empty()) prune_unreachable();
  return tip_hash_;
}

std::vector<core::Hash> BlockTree::path_between(const core::Hash& to) const {
  std::vector<core::Hash> path;
  core::Hash current = to;
  while (true) {
    auto node = nodes_.find(current);
    if (node == nodes_.end()) break;
    path.push_back(current);
    const core::BlockHeader& header = node->second.header;
    if (header.height == 0 || current == root_hash_) break;
    current = header.parent_hash;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::optional<ForkBranches> BlockTree::branches_between(const core::Hash& from,
                                                        const core::Hash& to) const {
  const core::BlockHeader* a = header_of(from);
  const core::BlockHeader* b = header_of(to);
  if (a == nullptr || b == nullptr) return std::nullopt;
  ForkBranches branches;
  core::Hash left = from;
  core::Hash right = to;
  // One step down a side: false when its ancestry breaks off (or it is the root already).
  const auto step = [this](core::Hash& hash, const core::BlockHeader*& header,
                           std::vector<core::Hash>& passed) {
    if (header->height == 0 || hash == root_hash_) return false;
    passed.push_back(hash);
    hash = header->parent_hash;
    header = header_of(hash);
    return header != nullptr;
  };
  while (a->height > b->height) {
    if (!step(left, a, branches.down_from)) return std::nullopt;
  }
  while (b->height > a->height) {
    if (!step(right, b, branches.up_to)) return std::nullopt;
  }
  while (left != right) {
    if (!step(left, a, branches.down_from) || !step(right, b, branches.up_to)) {
      return std::nullopt;
    }
  }
  branches.fork = left;
  branches.fork_height = a->height;
  std::reverse(branches.up_to.begin(), branches.up_to.end());
  return branches;
}

void BlockTree::reset_to_root() {
  std::optional<Node> root;
  if (auto it = nodes_.find(root_hash_); it != nodes_.end()) root = std::move(it->second);
  nodes_.clear();
  by_rank_.clear();
  canonical_.clear();
  side_.clear();
  side_per_source_.clear();
  tip_hash_ = root_hash_;
  released_below_ = 0;
  if (!root || !root->body) return;
  const std::uint64_t height = root->header.height;
  add_node(root_hash_, std::move(*root->body), {});
  unmark_side(root_hash_, nodes_.at(root_hash_));
  canonical_[height] = root_hash_;
}

const DroppedSet* BlockTree::dropped_of(const core::Hash& hash) const {
  auto it = nodes_.find(hash);
  if (it == nodes_.end() || !it->second.dropped) return nullptr;
  return &*it->second.dropped;
}

bool BlockTree::record_dropped(const core::Hash& hash, DroppedSet dropped) {
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return false;
  it->second.dropped = std::move(dropped);
  return true;
}

std::size_t BlockTree::prune_unreachable() {
  prune_due_ = false;
  const std::uint64_t tip = tip_height();
  // Ascending height, so a parent's reach is known before its children's.
  const std::vector<HeightHash> candidates(side_.begin(), side_.end());
  std::map<core::Hash, Reach> reach_of;
  std::size_t pruned = 0;
  for (const auto& [height, hash] : candidates) {
    auto it = nodes_.find(hash);
    if (it == nodes_.end()) continue;
    const core::Hash& parent = it->second.header.parent_hash;
    Reach reach;
    if (height == 0 || hash == root_hash_) {
      reach.kind = Reach::Kind::Rooted;
    } else if (auto known = reach_of.find(parent); known != reach_of.end()) {
      reach = known->second;
    } else if (!nodes_.contains(parent)) {
      reach.kind = Reach::Kind::Broken;
    } else if (auto fork = fork_height(parent)) {
      reach = Reach{Reach::Kind::Fork, *fork};
    } else {
      reach.kind = Reach::Kind::Rooted;
    }
    const bool out_of_reach =
        reach.kind == Reach::Kind::Broken ||
        (reach.kind == Reach::Kind::Fork && reach.fork_height + limits_.max_reorg_depth < tip);
    // Blocks of the node itself (the store's, its own) are never pruned.
    if (out_of_reach && !it->second.source.empty()) {
      erase_node(it);
      reach.kind = Reach::Kind::Broken;
      ++pruned;
    }
    reach_of[hash] = reach;
  }
  return pruned;
}

// --- Orphan pool ----------------------------------------------------------------------------

std::size_t OrphanPool::orphans_of(const BlockSource& peer) const {
  auto it = per_source_.find(source_address(peer));
  return it == per_source_.end() ? 0 : it->second.count;
}

std::uint64_t OrphanPool::orphan_bytes_of(const BlockSource& peer) const {
  auto it = per_source_.find(source_address(peer));
  return it == per_source_.end() ? 0 : it->second.bytes;
}

void OrphanPool::erase(std::map<core::Hash, Entry>::iterator it) {
  auto share = per_source_.find(source_address(it->second.source));
  if (share != per_source_.end()) {
    share->second.bytes -= std::min(share->second.bytes, it->second.bytes);
    if (--share->second.count == 0) per_source_.erase(share);
  }
  bytes_ -= std::min(bytes_, it->second.bytes);
  orphans_.erase(it);
}

void OrphanPool::evict_from_largest_source() {
  auto largest = per_source_.end();
  for (auto it = per_source_.begin(); it != per_source_.end(); ++it) {
    if (largest == per_source_.end() || it->second.bytes > largest->second.bytes ||
        (it->second.bytes == largest->second.bytes && it->second.count > largest->second.count)) {
      largest = it;
    }
  }
  if (largest == per_source_.end()) return;
  const BlockSource offender = largest->first;
  auto latest = orphans_.end();
  for (auto it = orphans_.begin(); it != orphans_.end(); ++it) {
    if (source_address(it->second.source) != offender) continue;
    if (latest == orphans_.end() || it->second.sequence > latest->second.sequence) latest = it;
  }
  if (latest != orphans_.end()) erase(latest);
}

bool OrphanPool::insert(const core::Hash& hash, core::Block block, const BlockSource& peer) {
  const std::uint64_t incoming = block.encoded_size();
  auto existing = orphans_.find(hash);
  if (existing == orphans_.end() && !peer.empty() &&
      (orphans_of(peer) >= kMaxOrphansPerPeer ||
       orphan_bytes_of(peer) + incoming > kMaxOrphanBytesPerPeer)) {
    return false;
  }
  if (existing != orphans_.end()) erase(existing);
  orphans_.emplace(hash, Entry{std::move(block), peer, incoming, next_sequence_++});
  Share& share = per_source_[source_address(peer)];
  ++share.count;
  share.bytes += incoming;
  bytes_ += incoming;
  while (!orphans_.empty() && (orphans_.size() > kMaxOrphans || bytes_ > kMaxOrphanBytes)) {
    evict_from_largest_source();
  }
  return true;
}

void OrphanPool::clear() {
  orphans_.clear();
  per_source_.clear();
  bytes_ = 0;
}

std::optional<std::pair<core::Block, BlockSource>> OrphanPool::take(const core::Hash& hash) {
  auto it = orphans_.find(hash);
  if (it == orphans_.end()) return std::nullopt;
  std::pair<core::Block, BlockSource> taken{std::move(it->second.block), it->second.source};
  erase(it);
  return taken;
}

std::vector<core::Hash> OrphanPool::collect_adoptable(const BlockTree& tree) const {
  std::vector<core::Hash> adoptable;
  for (const auto& [hash, entry] : orphans_) {
    if (tree.contains(entry.block.header.parent_hash)) adoptable.push_back(hash);
  }
  return adoptable;
}

std::vector<core::Hash> adopt_orphans(OrphanPool& orphans, BlockTree& tree) {
  std::vector<core::Hash> adopted;
  while (true) {
    const std::vector<core::Hash> round = orphans.collect_adoptable(tree);
    if (round.empty()) break;
    for (const core::Hash& hash : round) {
      auto taken = orphans.take(hash);
      if (!taken) continue;
      if (tree.insert_peer_block(std::move(taken->first), taken->second) == TreeInsert::Inserted) {
        adopted.push_back(hash);
      }
    }
  }
  return adopted;
}

// --- Lists of hashes and blocks ---------------------------------------------------------------

std::optional<std::size_t> position_in_path(const std::vector<core::Hash>& hashes,
                                            const core::Hash& target) {
  auto it = std::find(hashes.begin(), hashes.end(), target);
  if (it == hashes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - hashes.begin());
}

bool is_broken_chain(const std::vector<core::Block>& blocks) {
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].header.parent_hash != blocks[i - 1].header.hash()) return true;
  }
  return false;
}

std::vector<core::Block> collect_blocks_by_hash(const BlockTree& tree,
                                                const std::vector<core::Hash>& hashes,
                                                const BodyReader& reader) {
  std::vector<core::Block> blocks;
  blocks.reserve(hashes.size());
  for (const core::Hash& hash : hashes) {
    if (auto block = tree.load(hash, reader)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::vector<core::Block> collect_path_blocks(const BlockTree& tree,
                                             const std::vector<core::Hash>& hashes,
                                             const BodyReader& reader) {
  std::vector<core::Block> blocks;
  blocks.reserve(hashes.size());
  for (const core::Hash& hash : hashes) {
    const core::BlockHeader* header = tree.header_of(hash);
    if (header == nullptr || header->height == 0) continue;
    if (auto block = tree.load(hash, reader)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::vector<core::Block> collect_reverted_blocks(const BlockTree& tree,
                                                 const std::vector<core::Hash>& hashes,
                                                 const BodyReader& reader) {
  std::vector<core::Block> blocks;
  blocks.reserve(hashes.size());
  for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
    if (auto block = tree.load(*it, reader)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace orvane::node
