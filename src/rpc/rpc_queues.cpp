/*
 * Carries transactions and blocks from the threads that submit them to the loop that takes them,
 * and turns each refusal into an RPC error. A transaction travels with a shared verdict object:
 * push queues both, wakes the loop and blocks until the loop answers or the wait runs out. Blocks
 * get no such answer; instead their header check runs before queueing, and its outcome is kept by
 * header hash so that a repeat is settled by a look-up. Connection state, verdicts and remembered
 * hashes each have their own mutex, and neither the wake call nor the header check runs under one
 * of these.
 */
#include "rpc/rpc_queues.h"

#include <algorithm>
#include <optional>
#include <string>

namespace orvane::rpc {
namespace {

std::unexpected<RpcError> full(std::string_view message) {
  return std::unexpected(RpcError{kNodeRefusalCode, std::string(message)});
}

}  // namespace

void TxVerdict::answer(std::optional<RpcError> refusal) {
  {
    std::lock_guard lock(mutex_);
    // The first answer stands; a later one is dropped, so a waiter can't see the verdict change.
    if (answer_) return;
    answer_ = std::move(refusal);
  }
  answered_.notify_all();
}

// The outer optional tells whether an answer came, the inner one whether it was a refusal: an
// empty outer value is a timeout, a filled outer with an empty inner is admission. The predicate
// also covers an answer given before the wait began, which no notification would announce again.
std::optional<std::optional<RpcError>> TxVerdict::await(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, wait, [&] { return answer_.has_value(); });
  return answer_;
}

RpcTxQueue::RpcTxQueue(detail::QueueLimits limits, std::chrono::milliseconds verdict_wait)
    : queue_(limits), verdict_wait_(verdict_wait) {}

// All three fields change under one lock, so push never sees a connected loop with the relay flag
// or wake function of the time before.
void RpcTxQueue::connect_main_loop(bool relays, std::function<void()> wake) {
  std::lock_guard lock(loop_mutex_);
  loop_connected_ = true;
  relays_ = relays;
  wake_ = std::move(wake);
}

std::expected<void, RpcError> RpcTxQueue::push(const core::Transaction& tx) {
  bool connected = false;
  std::function<void()> wake;
  {
    std::lock_guard lock(loop_mutex_);
    connected = loop_connected_;
    if (connected && !relays_) return full(kTxCannotRelay);
    // Copied so that it can be called after the lock is released; a wake function that came back
    // into this queue would otherwise block on loop_mutex_.
    wake = wake_;
  }
  // The queued copy and this local one share the verdict, so it outlives a push that gave up
  // waiting, and a late answer still has somewhere to go.
  const TxSubmission submission{tx, std::make_shared<TxVerdict>()};
  switch (queue_.append(std::span(&submission, 1), queue_.limits().max_count)) {
    case detail::Append::kDone: break;
    case detail::Append::kFull: return full(kTxQueueFull);
    case detail::Append::kDuplicate: {
      const auto duplicate =
          core::CoreError::duplicate_transaction(tx.hash().to_string() + " is already queued");
      return std::unexpected(
          RpcError{kRuleRefusalCode, "Transaction validation failed: " + duplicate.to_string()});
    }
  }
  // With no loop connected nobody would answer, so being queued already counts as success.
  if (!connected) return {};
  if (wake) wake();
  const auto verdict = submission.verdict->await(verdict_wait_);
  if (!verdict) return full(kTxVerdictLate);
  if (*verdict) return std::unexpected(**verdict);
  return {};
}

std::vector<TxSubmission> RpcTxQueue::take_submissions() { return queue_.take(); }

// Drops the verdicts unanswered: a push still waiting on one runs out its time and reports
// kTxVerdictLate.
std::vector<core::Transaction> RpcTxQueue::take_all() {
  std::vector<core::Transaction> out;
  for (TxSubmission& submission : queue_.take()) out.push_back(std::move(submission.tx));
  return out;
}
std::size_t RpcTxQueue::size() const { return queue_.size(); }
std::uint64_t RpcTxQueue::byte_size() const { return queue_.byte_size(); }

// The submission limit is capped by the queue's own count: limits of 10 blocks with a submit_limit
// of 64 give 10.
RpcBlockQueue::RpcBlockQueue(detail::QueueLimits limits, std::size_t submit_limit,
                             std::uint64_t submit_bytes)
    : queue_(limits),
      submit_limit_(std::min(submit_limit, limits.max_count)),
      submit_bytes_(submit_bytes),
      judged_(kJudgedBlockHashes) {}

std::expected<void, RpcError> RpcBlockQueue::submit(const core::Block& block,
                                                    const BlockHeaderCheck& header_holds) {
  const core::Hash hash = block.header.hash();
  // Call only with judged_mutex_ held. An empty result means the hash is unknown or has been
  // forgotten, so the block must be judged.
  const auto judged_before = [&]() -> std::optional<RpcError> {
    const auto verdict = judged_.find(hash);
    if (!verdict) return std::nullopt;
    if (*verdict == Verdict::kRefused)
      return RpcError{kNodeRefusalCode, std::string(kBlockHeaderRefused)};
    return RpcError{kNodeRefusalCode,
                    "Duplicate block: " + hash.to_string() + " was already submitted"};
  };
  {
    std::lock_guard lock(judged_mutex_);
    if (auto answer = judged_before()) return std::unexpected(std::move(*answer));
  }
  if (!header_holds(block.header)) {
    std::lock_guard lock(judged_mutex_);
    judged_.remember(hash, Verdict::kRefused);
    return std::unexpected(RpcError{kNodeRefusalCode, std::string(kBlockHeaderRefused)});
  }
  // Looked up again with the push, so two copies checked at once are queued once. A full queue
  // is not remembered: the same block may be taken once the main loop has made room.
  std::lock_guard lock(judged_mutex_);
  if (auto answer = judged_before()) return std::unexpected(std::move(*answer));
  if (auto pushed = push(block); !pushed) return pushed;
  judged_.remember(hash, Verdict::kTaken);
  return {};
}

RpcBlockQueue::PeerHeader RpcBlockQueue::judge_peer_header(const core::BlockHeader& header,
                                                           const BlockHeaderCheck& header_holds) {
  const core::Hash hash = header.hash();
  {
    std::lock_guard lock(judged_mutex_);
    // An unknown hash yields an empty optional, which compares unequal to kRefused. A hash
    // remembered as kTaken also passes on to the full check.
    if (judged_.find(hash) == Verdict::kRefused) return PeerHeader::kRefusedBefore;
  }
  if (header_holds(header)) return PeerHeader::kHolds;
  std::lock_guard lock(judged_mutex_);
  judged_.remember(hash, Verdict::kRefused);
  return PeerHeader::kRefused;
}

std::expected<void, RpcError> RpcBlockQueue::push(const core::Block& block) {
  if (queue_.append(std::span(&block, 1), submit_limit_, submit_bytes_) != detail::Append::kDone) {
    return full(kBlockQueueFull);
  }
  return {};
}

std::size_t RpcBlockQueue::judged_count() const {
  std::lock_guard lock(judged_mutex_);
  return judged_.size();
}

std::expected<void, RpcError> RpcBlockQueue::push_batch(std::span<const core::Block> blocks) {
  // Passes the queue's own count instead of submit_limit_, so with the defaults a batch may still
  // enter when 64 blocks wait and single submissions are refused.
  if (queue_.append(blocks, queue_.limits().max_count) != detail::Append::kDone)
    return full(kBlockQueueFull);
  return {};
}

std::vector<core::Block> RpcBlockQueue::take_all() { return queue_.take(); }
std::size_t RpcBlockQueue::size() const { return queue_.size(); }
std::uint64_t RpcBlockQueue::byte_size() const { return queue_.byte_size(); }

}  // namespace orvane::rpc
