// The heights of the stored blocks that a lookup by hash may answer: the genesis block and the
// window of heights up to kBlockHashWindow below the tip. Each lookup first brings the index up to
// date, reading from the tip downwards until it meets a block it already holds unchanged, so in
// steady state a lookup reads the tip block, the genesis block and the one block it answers,
// instead of hashing its way down the window. A reorg replaces a run of blocks under the tip;
// the walk passes over the replaced ones until it reaches the common ancestor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/base/thread_annotations.h"
#include "core/crypto/hash.h"

namespace orvane::rpc::detail {

inline constexpr std::uint64_t kBlockHashWindow = 20'000;

class BlockHashIndex {
 public:
  // The header hash of the block stored at a height, none when it is missing or does not read.
  using HashAt = std::function<std::optional<core::Hash>(std::uint64_t height)>;

  // Refreshes the index for the chain whose tip is `tip`, reading through `hash_at`, then answers
  // the height it holds for `hash`. The caller still reads that block and compares its hash: the
  // store may change between the refresh and the read. Lookups by hash take turns: the index's
  // lock is held through the refresh, so two of them never walk the window at once. Nothing else
  // waits for it.
  std::optional<std::uint64_t> find(const core::Hash& hash, std::uint64_t tip,
                                    const HashAt& hash_at);

  std::size_t size() const;

 private:
  // Both with the lock held. Replaces what the index holds at `height` and answers whether it
  // held that very hash already.
  bool put(std::uint64_t height, const std::optional<core::Hash>& hash) REQUIRES(mutex_);
  void drop_outside(std::uint64_t lowest, std::uint64_t tip) REQUIRES(mutex_);

  mutable core::Mutex mutex_;
  std::map<std::uint64_t, std::optional<core::Hash>> by_height_ GUARDED_BY(mutex_);
  std::map<core::Hash, std::uint64_t> by_hash_ GUARDED_BY(mutex_);
};

}  // namespace orvane::rpc::detail
