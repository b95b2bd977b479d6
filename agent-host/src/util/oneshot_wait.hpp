// Waiting on a one-shot channel from a coroutine. Include only from .cpp files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oneshot.hpp"

namespace oneshot {

// Waits until the value arrives or the sender goes away; none in the second
// case. The wake-up is posted to the caller's executor, which must run its
// handlers one at a time (an io_context run by one thread, or a strand).
template <class T>
boost::asio::awaitable<std::optional<T>> receive(Receiver<T>& rx) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // An expiry in the past also completes a wait that starts after it.
  rx.on_ready([timer, ex] { asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); }); });
  while (!rx.ready()) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return rx.take();
}

// As `receive`, but gives up at `deadline` with none. A value that arrives
// later stays in the channel for a later `take`.
template <class T>
boost::asio::awaitable<std::optional<T>> receive_until(Receiver<T>& rx,
                                                       std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  rx.on_ready([timer, ex] { asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); }); });
  while (!rx.ready() && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return rx.take();
}

}  // namespace oneshot
