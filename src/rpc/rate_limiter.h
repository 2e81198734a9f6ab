// Per-address admission of connections: at most 120 in each fixed 10-second window.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace orvane::rpc {

inline constexpr std::chrono::seconds kRateWindow{10};
inline constexpr std::uint64_t kConnectionsPerWindow = 120;
// Past this many addresses the table is pruned, by age first and then down to kRateTableKept.
inline constexpr std::size_t kRateTablePruneAbove = 4096;
inline constexpr std::size_t kRateTableKept = 3072;

class RpcRateLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Counts the connection and admits it, or refuses it and changes nothing. The key is the
  // address alone; an IPv4 address and its IPv6 form are different clients.
  bool admit(const boost::asio::ip::address& client, Instant now);

  std::size_t size() const;
  bool contains(const boost::asio::ip::address& client) const;

 private:
  using Key = std::array<std::uint8_t, 17>;  // family, then the address bytes
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Entry {
    std::uint64_t count = 0;
    Instant window_start;
  };

  static Key key_of(const boost::asio::ip::address& client);
  void prune(Instant now);

  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> table_;
};

}  // namespace orvane::rpc
