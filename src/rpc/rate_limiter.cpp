#include "rpc/rate_limiter.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::rpc {
namespace {

// Time since `start`, 0 when `start` lies ahead of `now`.
std::chrono::steady_clock::duration elapsed(RpcRateLimiter::Instant start,
                                            RpcRateLimiter::Instant now) {
  return now > start ? now - start : std::chrono::steady_clock::duration::zero();
}

template <class Table>
auto collect_rate_limit_entries(const Table& table) {
  std::vector<std::pair<typename Table::key_type, RpcRateLimiter::Instant>> entries;
  entries.reserve(table.size());
  for (const auto& [key, entry] : table) entries.emplace_back(key, entry.window_start);
  return entries;
}

}  // namespace

std::size_t RpcRateLimiter::KeyHash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

RpcRateLimiter::Key RpcRateLimiter::key_of(const boost::asio::ip::address& client) {
  Key key{};
  if (client.is_v4()) {
    key[0] = 4;
    const auto bytes = client.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else {
    key[0] = 6;
    const auto bytes = client.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  }
  return key;
}

void RpcRateLimiter::prune(Instant now) {
  std::erase_if(table_, [&](const auto& item) {
    return elapsed(item.second.window_start, now) >= kRateWindow;
  });
  if (table_.size() <= kRateTablePruneAbove) return;
  // The oldest (size - kept) go, the earlier in table order among equal starts, as a stable sort
  // by start would order them. The cut is found by selection instead of a sort, in time linear in
  // the table: every connection waits on this lock while a prune runs.
  const auto entries = collect_rate_limit_entries(table_);
  const std::size_t surplus = entries.size() - kRateTableKept;
  std::vector<Instant> starts;
  starts.reserve(entries.size());
  for (const auto& entry : entries) starts.push_back(entry.second);
  std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(surplus - 1),
                   starts.end());
  const Instant cut = starts[surplus - 1];
  std::size_t older = 0;
  for (const auto& entry : entries) older += entry.second < cut ? 1 : 0;
  std::size_t at_cut = surplus - older;  // entries starting at the cut that go too
  for (const auto& [key, start] : entries) {
    if (start < cut) {
      table_.erase(key);
    } else if (start == cut && at_cut > 0) {
      table_.erase(key);
      --at_cut;
    }
  }
}

bool RpcRateLimiter::admit(const boost::asio::ip::address& client, Instant now) {
  const Key key = key_of(client);
  std::lock_guard lock(mutex_);
  if (table_.size() > kRateTablePruneAbove) prune(now);
  const auto found = table_.find(key);
  if (found == table_.end()) {
    table_.emplace(key, Entry{1, now});
    return true;
  }
  Entry& entry = found->second;
  if (elapsed(entry.window_start, now) >= kRateWindow) {
    entry = Entry{1, now};
    return true;
  }
  if (entry.count >= kConnectionsPerWindow) return false;
  ++entry.count;
  return true;
}

std::size_t RpcRateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

bool RpcRateLimiter::contains(const boost::asio::ip::address& client) const {
  std::lock_guard lock(mutex_);
  return table_.contains(key_of(client));
}

}  // namespace orvane::rpc
