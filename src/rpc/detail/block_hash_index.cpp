/*
 * Finds the height of a block hash among genesis and a window of recent heights. Each lookup first
 * brings two maps, height to hash and back, up to the chain under one lock: heights outside the
 * window go, then hashes are compared from the tip down until one is unchanged.
 */
#include "rpc/detail/block_hash_index.h"

namespace orvane::rpc::detail {

std::optional<std::uint64_t> BlockHashIndex::find(const core::Hash& hash, std::uint64_t tip,
                                                  const HashAt& hash_at) {
  const std::uint64_t lowest = tip > kBlockHashWindow ? tip - kBlockHashWindow : 1;
  core::MutexLock lock(mutex_);
  drop_outside(lowest, tip);
  put(0, hash_at(0));
  for (std::uint64_t height = tip; height >= lowest; --height) {
    // Blocks below one that is unchanged are unchanged too: each header commits to its parent.
    if (put(height, hash_at(height))) break;
    if (height == lowest) break;
  }
  const auto found = by_hash_.find(hash);
  if (found == by_hash_.end()) return std::nullopt;
  return found->second;
}

std::size_t BlockHashIndex::size() const {
  core::MutexLock lock(mutex_);
  return by_hash_.size();
}

// True only when this height already held the same known hash, which ends the walk in find; a
// missing hash never ends it.
bool BlockHashIndex::put(std::uint64_t height, const std::optional<core::Hash>& hash) {
  auto [slot, inserted] = by_height_.try_emplace(height, hash);
  if (!inserted) {
    if (slot->second == hash) return hash.has_value();
    if (slot->second) {
      const auto old = by_hash_.find(*slot->second);
      // If a hash moved from height 5 to 6, the downward walk has already mapped it to 6, and that
      // entry must stay.
      if (old != by_hash_.end() && old->second == height) by_hash_.erase(old);
    }
    slot->second = hash;
  }
  if (hash) by_hash_[*hash] = height;
  return false;
}

// Also forgets heights above a tip that fell, so their hashes are no longer found.
void BlockHashIndex::drop_outside(std::uint64_t lowest, std::uint64_t tip) {
  for (auto it = by_height_.begin(); it != by_height_.end();) {
    const std::uint64_t height = it->first;
    if (height == 0 || (height >= lowest && height <= tip)) {
      ++it;
      continue;
    }
    if (it->second) {
      const auto old = by_hash_.find(*it->second);
      if (old != by_hash_.end() && old->second == height) by_hash_.erase(old);
    }
    it = by_height_.erase(it);
  }
}

}  // namespace orvane::rpc::detail
