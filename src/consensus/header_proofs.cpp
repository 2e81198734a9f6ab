#include "consensus/header_proofs.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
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

// Never destroyed, as the checking threads that fill it are not.
RememberedHeaders& remembered() {
  static RememberedHeaders* const headers = new RememberedHeaders;
  return *headers;
}

std::atomic<std::uint64_t> checks_run{0};

// The whole check of a header's own proofs, its pass remembered.
detail::HeaderFault check_own(const core::BlockHeader& header, const core::Hash& hash,
                              bool check_signature) {
  checks_run.fetch_add(1, std::memory_order_relaxed);
  const detail::HeaderFault fault = detail::header_fault(header, header.proposer, header.vrf_proof,
                                                         header.height, check_signature);
  // A pass without the signature checked stands for the whole check only at height 0, where
  // there is no signature.
  if (fault == detail::HeaderFault::None && (check_signature || header.height == 0)) {
    remembered().insert(hash);
  }
  return fault;
}

// The cores this process may run on: its affinity mask, which a pinned node narrows, where it
// can be read, or else every core the machine has.
std::size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cores));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Headers waiting for the checking threads, and those a thread is checking now. A header is in
// `waiting_` from its submission until a thread or a judge takes it; the queue may still hold
// entries a judge took, which the threads pass over.
class AheadChecks {
 public:
  void submit(std::span<const core::Block> blocks) {
    {
      std::lock_guard guard(lock_);
      if (!started_) start();
      if (threads_ == 0) return;  // no thread to spare: each is checked where it is judged
      for (const core::Block& block : blocks) {
        if (queue_.size() >= kQueuedHeaderChecks) break;
        if (block.header.height == 0) continue;
        const core::Hash hash = block.header.hash();
        if (running_.contains(hash) || remembered().contains(hash)) continue;
        if (!waiting_.insert(hash).second) continue;
        queue_.emplace_back(hash, block.header);
      }
    }
    queued_.notify_all();
  }

  // For a header its judge is about to check: takes it off the queue, or waits for the thread
  // checking it. True when a thread found it to hold, also one that finished since the judge
  // last looked.
  bool settle(const core::Hash& hash) {
    std::unique_lock guard(lock_);
    if (waiting_.erase(hash) != 0) return false;
    finished_.wait(guard, [&] { return !running_.contains(hash); });
    // A thread remembers a pass before it stops running the header.
    return remembered().contains(hash);
  }

  void drain() {
    std::unique_lock guard(lock_);
    queue_.clear();
    waiting_.clear();
    finished_.wait(guard, [&] { return running_.empty(); });
  }

 private:
  // Under the lock. The threads live as long as the process, waiting while there is nothing to do.
  void start() {
    started_ = true;
    for (std::size_t t = 0; t < usable_cores(); ++t) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void work() {
    std::unique_lock guard(lock_);
    for (;;) {
      queued_.wait(guard, [&] { return !queue_.empty(); });
      auto [hash, header] = std::move(queue_.front());
      queue_.pop_front();
      if (waiting_.erase(hash) == 0) continue;  // its judge took it
      running_.insert(hash);
      guard.unlock();
      // A pass is remembered for the judge who asks; a failure is checked again by that judge.
      (void)check_own(header, hash, true);
      guard.lock();
      running_.erase(hash);
      finished_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<std::pair<core::Hash, core::BlockHeader>> queue_;
  std::unordered_set<core::Hash, HashKey> waiting_;
  std::unordered_set<core::Hash, HashKey> running_;
  std::size_t threads_ = 0;
  bool started_ = false;
};

// Never destroyed: its threads may still wait on it while the process exits.
AheadChecks& ahead() {
  static AheadChecks* const checks = new AheadChecks;
  return *checks;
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
  if (ahead().settle(hash)) return HeaderFault::None;
  return check_own(header, hash, check_signature);
}

}  // namespace detail

bool header_proofs_hold(const core::BlockHeader& header) {
  return detail::checked_header_fault(header, header.proposer, header.vrf_proof, header.height,
                                      header.height != 0) == detail::HeaderFault::None;
}

bool header_proofs_known(const core::BlockHeader& header) {
  return remembered().contains(header.hash());
}

void check_header_proofs_later(std::span<const core::Block> blocks) { ahead().submit(blocks); }

void check_header_proofs(std::span<const core::Block> blocks) {
  ahead().submit(blocks);
  for (const core::Block& block : blocks) {
    // Only to fill the memory of passes: the caller's own checks give each verdict.
    if (block.header.height != 0) (void)header_proofs_hold(block.header);
  }
}

std::uint64_t header_proof_checks() { return checks_run.load(std::memory_order_relaxed); }

void forget_header_proofs() {
  ahead().drain();
  remembered().clear();
}

}  // namespace orvane::consensus
