// The threads that take RPC connections off the listening socket and serve them. Each thread
// accepts the next connection itself and serves it from accept to close: handing a connection
// from an accepting thread to a serving one costs a wake-up and a switch of thread per request,
// more than the kernel's own work for a small call. Threads outlive their connections and wait
// for the next one; one that takes a connection while no other is waiting starts
// another, up to the maximum, so there is a thread to meet the next client whenever one can be had.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "rpc/connection.h"

namespace orvane::rpc::detail {

class ConnectionPool {
 public:
  // Serves one accepted connection on the thread that accepted it.
  using Serve = std::function<void(AcceptedSocket)>;

  // Keeps a descriptor of its own for the listening socket `listener` (which must not block), so
  // a thread still finishing a connection never reaches a descriptor number the system has
  // handed out again.
  ConnectionPool(int listener, std::size_t max_threads, Serve serve);
  // Stops; busy threads finish their connection and end on their own, none is joined.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Starts the first thread. False when the system refused it.
  bool start();
  // Accepts nothing more from now on: the listening socket is shut down, waiting threads end at
  // once. May be called from any thread, more than once.
  void stop();

  // Threads kept, busy or waiting; never more than the maximum.
  std::size_t threads() const;

 private:
  struct Shared {
    int listener = -1;
    int stop_event = -1;
    std::size_t max_threads = 0;
    Serve serve;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> threads{0};
    // Threads waiting for a connection or on their way there.
    std::atomic<std::size_t> waiting{0};
    ~Shared();
  };
  // Starts one more thread if the maximum allows; it counts as waiting from now on.
  static bool add_thread(const std::shared_ptr<Shared>& shared);
  static void worker(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvane::rpc::detail
