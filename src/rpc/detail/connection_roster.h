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

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

  // Keeps a descriptor of its own for the socket of `fd` (shutting one down shuts the socket
  // down), closed when the entry goes.
  std::unique_ptr<Entry> add(int fd, Clock::time_point started) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(mutex_);
    const Key key{started, next_id_++};
    entries_.emplace(key, Served{own});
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
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    if (found->second.fd >= 0) ::close(found->second.fd);
    entries_.erase(found);
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  // Ordered by when each began, whatever order they were added in.
  std::map<Key, Served> entries_;
};

}  // namespace orvane::rpc::detail
