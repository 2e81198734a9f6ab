#include "rpc/rpc_queues.h"

#include <algorithm>
#include <string>

namespace orvane::rpc {
namespace {

std::unexpected<RpcError> full(std::string_view message) {
  return std::unexpected(RpcError{kNodeRefusalCode, std::string(message)});
}

}  // namespace

RpcTxQueue::RpcTxQueue(detail::QueueLimits limits) : queue_(limits) {}

std::expected<void, RpcError> RpcTxQueue::push(const core::Transaction& tx) {
  switch (queue_.append(std::span(&tx, 1), queue_.limits().max_count)) {
    case detail::Append::kDone:
      return {};
    case detail::Append::kFull:
      return full(kTxQueueFull);
    case detail::Append::kDuplicate:
      break;
  }
  const auto duplicate = core::CoreError::duplicate_transaction(tx.hash().to_string() + " is already queued");
  return std::unexpected(RpcError{kRuleRefusalCode, "Transaction validation failed: " + duplicate.to_string()});
}

std::vector<core::Transaction> RpcTxQueue::take_all() { return queue_.take(); }
std::size_t RpcTxQueue::size() const { return queue_.size(); }
std::uint64_t RpcTxQueue::byte_size() const { return queue_.byte_size(); }

RpcBlockQueue::RpcBlockQueue(detail::QueueLimits limits, std::size_t submit_limit)
    : queue_(limits), submit_limit_(std::min(submit_limit, limits.max_count)) {}

std::expected<void, RpcError> RpcBlockQueue::push(const core::Block& block) {
  if (queue_.append(std::span(&block, 1), submit_limit_) != detail::Append::kDone) return full(kBlockQueueFull);
  return {};
}

std::expected<void, RpcError> RpcBlockQueue::push_batch(std::span<const core::Block> blocks) {
  if (queue_.append(blocks, queue_.limits().max_count) != detail::Append::kDone) return full(kBlockQueueFull);
  return {};
}

std::vector<core::Block> RpcBlockQueue::take_all() { return queue_.take(); }
std::size_t RpcBlockQueue::size() const { return queue_.size(); }
std::uint64_t RpcBlockQueue::byte_size() const { return queue_.byte_size(); }

}  // namespace orvane::rpc
