// Accept failures that the host waits out. Descriptors and memory are
// process-wide: while they are exhausted `accept` fails, and the connection
// stays in the backlog, ready again at once. A listener that retried at once
// would spin; one that stopped would end the host's service for good. It
// waits a moment instead and tries again. Include only from .cpp files.
#pragma once

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace async_util {

inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// True for a failure of `accept` that passes once descriptors or memory are
// freed.
inline bool accept_resources_exhausted(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Waits out the back-off on the caller's executor; false when the wait was
// cancelled (the listener is being stopped).
inline boost::asio::awaitable<bool> accept_backoff() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kAcceptBackoff);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace async_util
