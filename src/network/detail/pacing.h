// A wait on the executor a network task runs on.
#pragma once

#include <chrono>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::network::detail {

inline boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace orvane::network::detail
