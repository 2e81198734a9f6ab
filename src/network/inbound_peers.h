// The established inbound connections and what each has done for the node, for choosing the one
// that makes room when the inbound cap is reached. Strangers can open connections that say just
// enough to count as established and then hold their slot; when the cap is full a newcomer closes
// the least useful of them instead of being turned away. Peers useful in some way are kept out of
// the choice: the few that last brought a new block, the few that last brought a transaction the
// pool took, and the longest-connected ones that keep talking, so a stranger has to outdo honest
// peers at what they do for the node to push them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace orvane::network {

// What a peer brought that the node used: a block that moved the tip, a transaction the pool took.
enum class Delivery : std::uint8_t { Block, Transaction };

// Peers kept out of the choice for each kind of usefulness.
inline constexpr std::size_t kProtectedByBlocks = 4;
inline constexpr std::size_t kProtectedByTransactions = 4;
inline constexpr std::size_t kProtectedByUptime = 8;

// One established inbound connection as the choice sees it.
struct EvictionCandidate {
  std::string peer;           // connection key
  std::string range;          // address_range of its source
  std::uint64_t arrival = 0;  // order of acceptance: lower has been connected longer
  // Keepalive periods since its last whole frame: 0 or 1 for a peer that talks as nodes do.
  std::uint64_t quiet_periods = 0;
  // Order of its last delivery of each kind among all credited (higher is more recent); 0: none.
  std::uint64_t last_block = 0;
  std::uint64_t last_transaction = 0;
};

// The /16 of an IPv4 address ("a.b"), the /32 of an IPv6 one; an IPv4-mapped address is its IPv4.
std::string address_range(const boost::asio::ip::address& ip);

// The candidate to close, or none when every one is protected. Of the unprotected, the first by:
// never delivered anything, most quiet periods, most candidates from its address range, latest
// arrival, connection key.
std::optional<std::size_t> choose_eviction(std::span<const EvictionCandidate> candidates);

class InboundPeers : public std::enable_shared_from_this<InboundPeers> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Time = std::chrono::steady_clock::time_point;

  // A connection's record; it leaves the table when the entry is dropped. Set by its task.
  class Entry {
   public:
    ~Entry();
    // How to close the connection.
    void set_closer(std::function<void()> close);
    // From now on it is a candidate.
    void established();
    // A whole frame arrived.
    void heard(Time now);

   private:
    friend class InboundPeers;
    std::weak_ptr<InboundPeers> owner_;
    std::uint64_t id_ = 0;
  };

  explicit InboundPeers(Duration keepalive = std::chrono::seconds(20)) : keepalive_(keepalive) {}

  std::shared_ptr<Entry> enter(std::string peer, const boost::asio::ip::address& source, Time now);
  // The main loop found what `peer` sent useful; nothing when it is no inbound connection.
  void credit(const std::string& peer, Delivery what);
  // Closes the connection choose_eviction picks among the established ones not being closed
  // already; its key, or none when none may be closed.
  std::optional<std::string> evict(Time now);
  std::size_t size() const;

 private:
  struct Record {
    std::string peer;
    std::string range;
    Time last_heard;
    bool established = false;
    bool closing = false;
    std::uint64_t last_block = 0;
    std::uint64_t last_transaction = 0;
    std::function<void()> close;
  };

  const Duration keepalive_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t deliveries_ = 0;
  std::map<std::uint64_t, Record> records_;  // by arrival
};

}  // namespace orvane::network
