#include "consensus/header_proofs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "consensus/detail/header_checks.h"
#include "core/base/thread_annotations.h"

namespace orvane::consensus {

namespace {

struct HashKey {
  std::size_t operator()(const core::Hash& hash) const noexcept {
    // A SHA-256 digest is uniform: any eight of its bytes spread the set evenly.
    std::size_t value = 0;
    std::memcpy(&value, hash.bytes.data(), sizeof value);
    return value;
  }
};

// The passes, bounded: a ring of hashes in arrival order beside the set, the oldest forgotten
// when the ring is full.
class RememberedHeaders {
 public:
  bool contains(const core::Hash& hash) const {
    core::MutexLock guard(lock_);
    return hashes_.contains(hash);
  }
  void insert(const core::Hash& hash) {
    core::MutexLock guard(lock_);
    if (!hashes_.insert(hash).second) return;
    if (order_.size() < kRememberedHeaders) {
      order_.push_back(hash);
      return;
    }
    hashes_.erase(order_[next_]);
    order_[next_] = hash;
    next_ = (next_ + 1) % kRememberedHeaders;
  }
  void clear() {
    core::MutexLock guard(lock_);
    hashes_.clear();
    order_.clear();
    next_ = 0;
  }

 private:
  mutable core::Mutex lock_;
  std::unordered_set<core::Hash, HashKey> hashes_ GUARDED_BY(lock_);
  std::vector<core::Hash> order_ GUARDED_BY(lock_);
  std::size_t next_ GUARDED_BY(lock_) = 0;
};

RememberedHeaders& remembered() {
  static RememberedHeaders headers;
  return headers;
}

}  // namespace

namespace detail {

HeaderFault checked_header_fault(const core::BlockHeader& header, const core::Address& proposer,
                                 const core::VrfProof& vrf_proof, std::uint64_t height,
                                 bool check_signature) {
  // Only the header's own proposer, proof and height are what a remembered pass stands for.
  const bool own = height == header.height && proposer == header.proposer &&
                   (&vrf_proof == &header.vrf_proof || vrf_proof == header.vrf_proof);
  if (!own) return header_fault(header, proposer, vrf_proof, height, check_signature);
  const core::Hash hash = header.hash();
  if (remembered().contains(hash)) return HeaderFault::None;
  const HeaderFault fault = header_fault(header, proposer, vrf_proof, height, check_signature);
  // A pass without the signature checked stands for the whole check only at height 0, where
  // there is no signature.
  if (fault == HeaderFault::None && (check_signature || height == 0)) remembered().insert(hash);
  return fault;
}

}  // namespace detail

bool header_proofs_hold(const core::BlockHeader& header) {
  return detail::checked_header_fault(header, header.proposer, header.vrf_proof, header.height,
                                      header.height != 0) == detail::HeaderFault::None;
}

bool header_proofs_known(const core::BlockHeader& header) {
  return remembered().contains(header.hash());
}

void check_header_proofs(std::span<const core::Block> blocks) {
  // Asked once: the count is read from the system's files on every call.
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores, kHeaderCheckThreads, blocks.size()});
  const auto check_from = [blocks, threads](std::size_t first) {
    for (std::size_t i = first; i < blocks.size(); i += threads) {
      if (blocks[i].header.height != 0) (void)header_proofs_hold(blocks[i].header);
    }
  };
  if (threads <= 1) {
    check_from(0);
    return;
  }
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(check_from, t);
  } catch (const std::system_error&) {
    // No thread to spare: the headers it would have checked are checked where they are judged.
  }
  check_from(0);
}  // the workers join as they go out of scope

void forget_header_proofs() { remembered().clear(); }

HeaderProofsAhead::HeaderProofsAhead(std::span<const core::Block> blocks)
    : blocks_(blocks), checked_(std::make_unique<std::atomic<bool>[]>(blocks.size())) {
  // The caller judges blocks meanwhile, so it keeps a core of its own where there is one to spare.
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores > 1 ? cores - 1 : 0, kHeaderCheckThreads, blocks.size()});
  workers_.reserve(threads);
  try {
    for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to spare: wait() checks what no worker took.
  }
}

HeaderProofsAhead::~HeaderProofsAhead() {
  stopping_ = true;
  for (std::thread& worker : workers_) worker.join();
}

void HeaderProofsAhead::check(std::size_t index) {
  if (blocks_[index].header.height != 0) (void)header_proofs_hold(blocks_[index].header);
  {
    // Under the lock, so that a waiter that found it unchecked is sure to be woken.
    std::lock_guard guard(lock_);
    checked_[index] = true;
  }
  landed_.notify_all();
}

void HeaderProofsAhead::work() {
  for (;;) {
    if (stopping_) return;
    const std::size_t i = next_.fetch_add(1);
    if (i >= blocks_.size()) return;
    check(i);
  }
}

void HeaderProofsAhead::wait(std::size_t index) {
  if (index >= blocks_.size() || checked_[index]) return;
  if (workers_.empty()) return;  // judged where it is reached, as it always was
  // While the workers are behind, the caller checks the next header none of them took instead of
  // sleeping: it is one the caller reaches soon, and on a small machine its core is half of all.
  while (!checked_[index]) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= blocks_.size()) break;
    check(i);
  }
  std::unique_lock guard(lock_);
  landed_.wait(guard, [&] { return checked_[index].load(); });
}

}  // namespace orvane::consensus
