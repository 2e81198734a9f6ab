// The connections being served and when each began, so that when every slot is taken the one
// that has taken longest can be closed for a newcomer: slow clients then cannot keep everyone
// else out for a whole request deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/socket.h>

namespace orvane::rpc::detail {

class ConnectionRoster : public std::enable_shared_from_this<ConnectionRoster> {
 public:
  using Clock = std::chrono::steady_clock;

  // When a connection began, then the order it was added in among those that began together.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  // Leaves the roster when destroyed.
  class Entry {
   public:
    Entry(std::shared_ptr<ConnectionRoster> owner, Key key) : owner_(std::move(owner)), key_(key) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_->remove(key_); }

   private:
    std::shared_ptr<ConnectionRoster> owner_;
    Key key_;
  };

  // Holds `fd` until the entry goes. The owner of the socket lets the entry go before it closes
  // the socket, and both the shutdown below and the leaving take the roster's lock, so a
  // shutdown for a newcomer never reaches a descriptor number the system has handed out again.
  std::unique_ptr<Entry> add(int fd, Clock::time_point started) {
    std::lock_guard lock(mutex_);
    const Key key{started, next_id_++};
    entries_.emplace(key, Served{fd});
    return std::make_unique<Entry>(shared_from_this(), key);
  }

  // Shuts down the connection that began first, if it began at least `min_age` before `now`
  // and was not shut down already; its thread then ends at its next read or write. False when
  // there is none.
  bool close_oldest(Clock::time_point now, Clock::duration min_age) {
    std::lock_guard lock(mutex_);
    for (auto& [key, served] : entries_) {
      if (served.closed || served.fd < 0) continue;
      if (now - key.first < min_age) return false;
      served.closed = true;
      ::shutdown(served.fd, SHUT_RDWR);
      return true;
    }
    return false;
  }

 private:
  struct Served {
    int fd;
    bool closed = false;
  };
  void remove(Key key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  // Ordered by when each began, whatever order they were added in.
  std::map<Key, Served> entries_;
};

}  // namespace orvane::rpc::detail
