/*
 * Keeps a table of inbound connections and picks the one to close when room is needed. enter adds
 * a record, the returned Entry updates it and removes it on destruction, and credit stamps
 * deliveries. evict copies the eligible records into candidates, lets choose_eviction pick an
 * index and calls that record's closer after unlocking. Entries refer to the table weakly, so
 * their calls do nothing once it is gone.
 */
#include "network/inbound_peers.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvane::network {
namespace {

// Moves up to `count` of `open` (indices of unprotected candidates) that `qualifies` into the
// protected set, the first by `before`.
template <class Qualifies, class Before>
void protect(std::vector<std::size_t>& open, std::size_t count, Qualifies qualifies,
             Before before) {
  std::vector<std::size_t> eligible;
  for (std::size_t i : open) {
    if (qualifies(i)) eligible.push_back(i);
  }
  std::sort(eligible.begin(), eligible.end(), before);
  // Fewer may qualify than there are places: with 2 eligible and a count of 4, both are protected.
  eligible.resize(std::min(eligible.size(), count));
  std::erase_if(open, [&](std::size_t i) {
    return std::find(eligible.begin(), eligible.end(), i) != eligible.end();
  });
}

}  // namespace

std::string address_range(const boost::asio::ip::address& ip) {
  if (ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped())) {
    const auto b =
        ip.is_v4()
            ? ip.to_v4().to_bytes()
            : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    return fmt::format("{}.{}", b[0], b[1]);
  }
  const auto b = ip.to_v6().to_bytes();
  return fmt::format("{:02x}{:02x}:{:02x}{:02x}::", b[0], b[1], b[2], b[3]);
}

std::optional<std::size_t> choose_eviction(std::span<const EvictionCandidate> candidates) {
  std::vector<std::size_t> open(candidates.size());
  for (std::size_t i = 0; i < open.size(); ++i) open[i] = i;
  const auto& c = candidates;
  // Each call takes its picks out of `open`, so a peer protected for blocks uses up no place among
  // the transaction or uptime ones. At most 4 + 4 + 8 = 16 candidates are kept out.
  protect(
      open, kProtectedByBlocks, [&](std::size_t i) { return c[i].last_block > 0; },
      [&](std::size_t a, std::size_t b) { return c[a].last_block > c[b].last_block; });
  protect(
      open, kProtectedByTransactions, [&](std::size_t i) { return c[i].last_transaction > 0; },
      [&](std::size_t a, std::size_t b) { return c[a].last_transaction > c[b].last_transaction; });
  // A long connection protects only while it talks: a quiet one is no help to keep.
  protect(
      open, kProtectedByUptime, [&](std::size_t i) { return c[i].quiet_periods <= 1; },
      [&](std::size_t a, std::size_t b) { return c[a].arrival < c[b].arrival; });
  if (open.empty()) return std::nullopt;

  // Protected candidates count here too, so a range's full share weighs on its unprotected
  // members.
  std::map<std::string, std::size_t> per_range;
  for (const EvictionCandidate& candidate : candidates) ++per_range[candidate.range];
  // Smaller is closed first.
  const auto rank = [&](std::size_t i) {
    // False sorts before true, so a peer that delivered nothing goes first, however quiet the
    // others are. The complements turn "largest first" into "smallest first": 5 quiet periods rank
    // before 2 because ~5 < ~2.
    const bool delivered = c[i].last_block > 0 || c[i].last_transaction > 0;
    return std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t, const std::string&>(
        delivered, ~c[i].quiet_periods, ~std::uint64_t{per_range[c[i].range]}, ~c[i].arrival,
        c[i].peer);
  };
  return *std::min_element(open.begin(), open.end(),
                           [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
}

// `owner` is declared before the lock and so outlives it: the mutex still exists at unlock even if
// this was the table's last reference.
InboundPeers::Entry::~Entry() {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  owner->records_.erase(id_);
}

void InboundPeers::Entry::set_closer(std::function<void()> close) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  if (auto found = owner->records_.find(id_); found != owner->records_.end())
    found->second.close = std::move(close);
}

void InboundPeers::Entry::established() {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  if (auto found = owner->records_.find(id_); found != owner->records_.end())
    found->second.established = true;
}

void InboundPeers::Entry::heard(Time now) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  if (auto found = owner->records_.find(id_); found != owner->records_.end())
    found->second.last_heard = now;
}

std::shared_ptr<InboundPeers::Entry> InboundPeers::enter(std::string peer,
                                                         const boost::asio::ip::address& source,
                                                         Time now) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mutex_);
  // The table must be owned by a shared_ptr, or this stays empty and the entry can never reach its
  // record.
  entry->owner_ = weak_from_this();
  // Ids only grow, so they serve as the arrival order as well.
  entry->id_ = next_id_++;
  Record record;
  record.peer = std::move(peer);
  record.range = address_range(source);
  record.last_heard = now;
  records_.emplace(entry->id_, std::move(record));
  return entry;
}

void InboundPeers::credit(const std::string& peer, Delivery what) {
  // One counter numbers both kinds, starting at 1 because 0 means none: a block and then a
  // transaction get 1 and 2.
  std::lock_guard lock(mutex_);
  for (auto& [id, record] : records_) {
    if (record.peer != peer) continue;
    (what == Delivery::Block ? record.last_block : record.last_transaction) = ++deliveries_;
    return;
  }
}

std::optional<std::string> InboundPeers::evict(Time now) {
  std::function<void()> close;
  std::string peer;
  {
    std::lock_guard lock(mutex_);
    std::vector<EvictionCandidate> candidates;
    std::vector<Record*> records;
    for (auto& [id, record] : records_) {
      // `closing` keeps a second call from choosing a victim whose connection has not ended yet.
      if (!record.established || record.closing || !record.close) continue;
      // A `now` older than the last frame counts as no silence; a negative span would become a
      // huge unsigned number. Whole periods are counted: with a keepalive of 20 s, 39 s gives 1
      // and 45 s gives 2, which loses the uptime protection.
      const auto quiet = now > record.last_heard ? now - record.last_heard : Duration::zero();
      const auto periods =
          keepalive_ > Duration::zero() ? static_cast<std::uint64_t>(quiet / keepalive_) : 0;
      candidates.push_back(
          {record.peer, record.range, id, periods, record.last_block, record.last_transaction});
      // Kept in step with `candidates`, so the chosen index fits both.
      records.push_back(&record);
    }
    const std::optional<std::size_t> chosen = choose_eviction(candidates);
    if (!chosen) return std::nullopt;
    Record& victim = *records[*chosen];
    victim.closing = true;
    close = victim.close;
    peer = victim.peer;
  }
  // Called unlocked, since a closer that drops the Entry would take the same mutex in its
  // destructor.
  close();
  return peer;
}

std::size_t InboundPeers::size() const {
  // Connections not yet established or already being closed are counted too, until their entries
  // go.
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace orvane::network
