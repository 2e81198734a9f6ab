// The memory that frames still being read may hold. A body's bytes are taken from the budget as
// they arrive (never at the length's word), per source address and over all connections, and are
// given back when the body is whole and handed on. A connection whose next bytes find no room is
// closed rather than parked: a half-read frame cannot finish without more room, so waiting would
// let the holders of stalled frames keep every other reader parked behind them, while closing
// gives the room back at once. The per-source share is what keeps one address (eight connections
// of it are admitted) from taking the whole.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "network/frame_limits.h"

namespace orvane::network {

// Room for two of the largest messages at once: a node that both dialed us and was dialed by us
// may send a sync answer on each connection.
inline constexpr std::size_t kFrameBytesPerSource = 2 * std::size_t{kMaxEstablishedFrameBody};
// Over all sources together.
inline constexpr std::size_t kFrameBytesInAll = std::size_t{256} << 20;

struct FrameBudgetLimits {
  std::size_t per_source = kFrameBytesPerSource;
  std::size_t in_all = kFrameBytesInAll;
};

class FrameBudget;

// One connection's holding, released when it is destroyed.
class FrameRoom {
 public:
  FrameRoom(std::shared_ptr<FrameBudget> budget, std::string source)
      : budget_(std::move(budget)), source_(std::move(source)) {}
  ~FrameRoom();
  FrameRoom(const FrameRoom&) = delete;
  FrameRoom& operator=(const FrameRoom&) = delete;

  // Holds exactly `bytes` from now on. False, holding what it held before, when the source's
  // share or the whole has not that much room.
  [[nodiscard]] bool hold(std::size_t bytes);
  void release();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<FrameBudget> budget_;
  std::string source_;
  std::size_t held_ = 0;
};

class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  explicit FrameBudget(FrameBudgetLimits limits = {}) : limits_(limits) {}

  // A new connection's holding, empty; `source` is its remote address without the port.
  std::unique_ptr<FrameRoom> open(std::string source);

  const FrameBudgetLimits& limits() const { return limits_; }
  std::size_t held_by(const std::string& source) const;
  std::size_t held_in_all() const;

 private:
  friend class FrameRoom;
  bool take(const std::string& source, std::size_t bytes);
  void give_back(const std::string& source, std::size_t bytes);

  const FrameBudgetLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> held_;  // only sources holding something
  std::size_t total_ = 0;
};

}  // namespace orvane::network
