#include "network/wake_signal.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::network {

namespace asio = boost::asio;
using boost::system::error_code;

void WakeSignal::raise() {
  std::lock_guard lock(mutex_);
  raised_ = true;
  if (timer_) timer_->cancel();
}

asio::awaitable<void> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The raised flag is checked and the wait begun under one lock, so a raise cannot fall
  // between them and be slept through. A raise cancels the wait: that ends it as the deadline
  // does, not as an error.
  error_code ended;
  auto token = asio::redirect_error(asio::use_awaitable, ended);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, executor, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        if (!timer_) timer_.emplace(executor);
        if (raised_) {
          asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(error_code{});
          });
          return;
        }
        timer_->expires_at(deadline);
        timer_->async_wait(std::move(handler));
      },
      token);
  // Whatever raised it is handled by the caller after this returns: a raise comes after the
  // work it announces is visible, so clearing it here loses nothing.
  std::lock_guard lock(mutex_);
  raised_ = false;
}

}  // namespace orvane::network
