// The memory that requests being read or answered may hold, taken as their bytes arrive. Two
// shares: one for requests shown to carry the configured token, one for every other request (all
// of them when no token is configured), in which each client address may hold only its part. So
// strangers' uploads never stop a token holder, one address's uploads never stop another's, and
// a request that announces a large body holds nothing of it until it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::rpc {

// Bounds both the declared Content-Length and the bytes received, header included.
inline constexpr std::uint64_t kMaxRequestBytes = std::uint64_t{16} * 1024 * 1024;

// Each share holds four of the largest requests at once; one address, one of them.
inline constexpr std::uint64_t kOpenRequestBytes = 4 * kMaxRequestBytes;
inline constexpr std::uint64_t kAuthenticatedRequestBytes = 4 * kMaxRequestBytes;
inline constexpr std::uint64_t kSourceRequestBytes = kMaxRequestBytes;

struct RequestBudgetLimits {
  std::uint64_t open = kOpenRequestBytes;
  std::uint64_t authenticated = kAuthenticatedRequestBytes;
  std::uint64_t per_source = kSourceRequestBytes;  // of the open share, for each client address
};

class RequestByteBudget {
 public:
  explicit RequestByteBudget(RequestBudgetLimits limits = {}) : limits_(limits) {}
  RequestByteBudget(const RequestByteBudget&) = delete;
  RequestByteBudget& operator=(const RequestByteBudget&) = delete;

  // False, taking nothing, when `bytes` would pass the share or, in the open share, what
  // `source` may hold; an empty source is counted against the share alone.
  bool take(bool authenticated, std::string_view source, std::uint64_t bytes);
  void give_back(bool authenticated, std::string_view source, std::uint64_t bytes);

  std::uint64_t held() const;  // both shares
  std::uint64_t held_open() const;
  std::uint64_t held_authenticated() const;
  std::uint64_t held_by(std::string_view source) const;  // in the open share

 private:
  const RequestBudgetLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t open_ = 0;           // guarded by mutex_
  std::uint64_t authenticated_ = 0;  // guarded by mutex_
  std::map<std::string, std::uint64_t, std::less<>>
      by_source_;  // guarded by mutex_; no zero entries
};

// The bytes one request holds, in the open share of its source until it is shown to carry the
// token; given back with the request.
class ByteLease {
 public:
  ByteLease() = default;
  ByteLease(RequestByteBudget* budget, std::string source)
      : budget_(budget), source_(std::move(source)) {}
  ByteLease(ByteLease&& other) noexcept;
  ByteLease& operator=(ByteLease&& other) noexcept;
  ~ByteLease() { release(); }

  // Holds at least `total` bytes in all, taking only what is not held yet. Always true without a
  // budget.
  bool cover(std::uint64_t total);
  // Moves what is held to the authenticated share, where later bytes go too. False, leaving
  // everything where it was, when that share has no room for it.
  bool authenticate();

  std::uint64_t bytes() const { return bytes_; }

 private:
  void release();

  RequestByteBudget* budget_ = nullptr;
  std::string source_;
  bool authenticated_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace orvane::rpc
