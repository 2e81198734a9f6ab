// The two queues through which RPC threads hand work to the main loop: signed transactions
// (RpcTxQueue) and submitted or HTTP-synced blocks (RpcBlockQueue). Only the main loop takes
// them, whole, once a pass. Both are bounded in count and in encoded bytes; a push that would
// pass a bound is refused with the error the client sees, and nothing is queued. A transaction
// already waiting is refused too: the main loop would publish the copy again for nothing.
//
// Once the main loop is connected, a transaction's push waits for the loop's own verdict on it
// (the mempool's admission), so a client hears a refusal instead of a hash that then vanishes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/records/block.h"
#include "core/records/transaction.h"
#include "rpc/detail/pending_queue.h"
#include "rpc/detail/recent_hashes.h"
#include "rpc/json_rpc.h"

namespace orvane::rpc {

inline constexpr std::int64_t kNodeRefusalCode = -32000;

// Far above what one pass of the main loop (5 s) takes in from honest wallets.
inline constexpr std::size_t kPendingTxMaxCount = 10'000;
inline constexpr std::uint64_t kPendingTxMaxBytes = 64ULL << 20;
inline constexpr std::string_view kTxQueueFull = "pending transaction queue full; retry later";

// A single submission is refused once this many blocks, or this many bytes, wait: the main loop
// takes the queue every pass, and a client needs no more room than the blocks it proposes ...
inline constexpr std::size_t kPendingBlockSubmitLimit = 64;
inline constexpr std::uint64_t kPendingBlockSubmitBytes = 32ULL << 20;
// ... while a fetched sync batch may go above it, up to these bounds. One HTTP sync answer is at
// most 256 MiB of JSON, so its blocks are well under the byte bound.
inline constexpr std::size_t kPendingBlockMaxCount = 8192;
inline constexpr std::uint64_t kPendingBlockMaxBytes = 256ULL << 20;
inline constexpr std::string_view kBlockQueueFull = "pending block queue full; retry later";
inline constexpr std::string_view kBlockHeaderRefused = "Block header signature missing or invalid";
// Submitted blocks whose verdict is remembered by header hash; the oldest are forgotten first.
inline constexpr std::size_t kJudgedBlockHashes = 4096;

inline constexpr std::int64_t kRuleRefusalCode = -32001;

// How long a submission waits for the main loop's verdict. The loop is woken by the push and
// judges at once; only a loop busy with a long step (a large sync batch) takes longer.
inline constexpr std::chrono::seconds kTxVerdictWait{10};
inline constexpr std::string_view kTxVerdictLate =
    "the node did not judge the transaction in time; it may still be admitted: look it up with "
    "orv_getTransactionByHash before sending it again";
inline constexpr std::string_view kTxCannotRelay =
    "this node cannot relay transactions: it runs without P2P and does not produce blocks; send it "
    "to a node that has peers or mines";

// The main loop's answer to one submission: nothing once admitted, else the client's error.
class TxVerdict {
 public:
  void answer(std::optional<RpcError> refusal);
  // The answer, or none when `wait` passed without one.
  std::optional<std::optional<RpcError>> await(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<std::optional<RpcError>> answer_;  // guarded by mutex_
};

// A queued transaction and where its verdict goes.
struct TxSubmission {
  core::Transaction tx;
  std::shared_ptr<TxVerdict> verdict;

  std::uint64_t encoded_size() const { return tx.encoded_size(); }
};

class RpcTxQueue {
 public:
  explicit RpcTxQueue(detail::QueueLimits limits = {kPendingTxMaxCount, kPendingTxMaxBytes},
                      std::chrono::milliseconds verdict_wait = kTxVerdictWait);

  // -32000 kTxQueueFull when the transaction would pass a bound; -32001 "Transaction validation
  // failed: Duplicate transaction: 0x{hash} is already queued" when the same transaction waits.
  // Once the main loop is connected: -32000 kTxCannotRelay on a node that cannot pass it on,
  // else the loop's verdict (-32000 kTxVerdictLate when it does not come in time).
  std::expected<void, RpcError> push(const core::Transaction& tx);
  // Called once by the main loop before it takes the queue: whether this node can pass a
  // transaction on (it has peers to publish to, or produces blocks itself), and how to wake it.
  void connect_main_loop(bool relays, std::function<void()> wake);
  // The whole queue with each verdict, for the main loop, which answers every one.
  std::vector<TxSubmission> take_submissions();
  // The transactions alone; their submitters hear nothing (for a queue no loop judges).
  std::vector<core::Transaction> take_all();
  std::size_t size() const;
  std::uint64_t byte_size() const;

 private:
  struct HashOf {
    core::Hash operator()(const TxSubmission& submission) const { return submission.tx.hash(); }
  };
  detail::PendingQueue<TxSubmission, HashOf> queue_;
  const std::chrono::milliseconds verdict_wait_;
  mutable std::mutex loop_mutex_;
  bool loop_connected_ = false;  // guarded by loop_mutex_
  bool relays_ = true;           // guarded by loop_mutex_
  std::function<void()> wake_;   // guarded by loop_mutex_
};

// Whether a block's header holds on its own: judged once per header hash.
using BlockHeaderCheck = std::function<bool(const core::BlockHeader&)>;

class RpcBlockQueue {
 public:
  explicit RpcBlockQueue(detail::QueueLimits limits = {kPendingBlockMaxCount,
                                                       kPendingBlockMaxBytes},
                         std::size_t submit_limit = kPendingBlockSubmitLimit,
                         std::uint64_t submit_bytes = kPendingBlockSubmitBytes);

  // A block from a client. One whose header hash was judged before costs a look-up: -32000
  // kBlockHeaderRefused again when it was refused, -32000 "Duplicate block: {hash} was already
  // submitted" when it was taken. Otherwise `header_holds` judges it outside the lock; a refusal
  // is remembered, and a block that holds is pushed and remembered once queued.
  std::expected<void, RpcError> submit(const core::Block& block,
                                       const BlockHeaderCheck& header_holds);
  // The header of a block from a peer, judged with the same memory: kRefusedBefore costs a
  // look-up; otherwise `header_holds` judges it outside the lock and a refusal is remembered. A
  // header that holds is not remembered here: the block was not submitted.
  enum class PeerHeader : std::uint8_t { kHolds, kRefused, kRefusedBefore };
  PeerHeader judge_peer_header(const core::BlockHeader& header,
                               const BlockHeaderCheck& header_holds);
  // One block as it is: refused (-32000 kBlockQueueFull) while submit_limit or more wait, or when
  // it would take the queue past submit_bytes.
  std::expected<void, RpcError> push(const core::Block& block);
  // A fetched batch, appended whole in batch order or refused whole when it would pass the
  // count or byte bound; the submission limit does not apply.
  std::expected<void, RpcError> push_batch(std::span<const core::Block> blocks);
  std::vector<core::Block> take_all();
  std::size_t size() const;
  std::uint64_t byte_size() const;
  // Header hashes whose verdict is remembered.
  std::size_t judged_count() const;

 private:
  enum class Verdict : std::uint8_t { kTaken, kRefused };

  detail::PendingQueue<core::Block> queue_;
  std::size_t submit_limit_;
  std::uint64_t submit_bytes_;
  mutable std::mutex judged_mutex_;
  detail::RecentHashes<Verdict> judged_;  // guarded by judged_mutex_
};

}  // namespace orvane::rpc
