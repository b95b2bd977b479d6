// Failures that the host waits out. Descriptors and memory are
// process-wide: while they are exhausted `accept` fails, and the connection
// stays in the backlog, ready again at once; an accepted connection cannot
// get its writer's descriptor. A listener that retried at once would spin;
// one that stopped would end the host's service for good, and a connection
// dropped for it would leave its client unanswered. Each waits a moment
// instead and tries again. Include only from .cpp files.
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

// True for a failure that passes once descriptors or memory are freed.
inline bool resources_exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

inline bool accept_resources_exhausted(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && resources_exhausted(ec.value());
}

// Waits out the back-off on the caller's executor; false when the wait was
// cancelled (the listener is being stopped).
inline boost::asio::awaitable<bool> accept_backoff() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kAcceptBackoff);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace async_util
