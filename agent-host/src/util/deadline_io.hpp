// Reads and writes that a peer owes by a time. A peer that sends nothing it
// owes, or takes no byte of a reply for a while, would otherwise hold its
// connection (a slot, a buffer, an answer) for as long as it likes.
// Include only from .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace async_util {

// How long a reply may make no progress before its connection ends.
inline constexpr std::chrono::seconds kReplyStall{5};

// Writes all of `bytes`; false on a failure, a write that takes nothing, or
// a wait of `stall` in which no byte was taken.
template <class Stream>
boost::asio::awaitable<bool> write_progressing(Stream& stream, std::string_view bytes,
                                               std::chrono::steady_clock::duration stall = kReplyStall) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!bytes.empty()) {
    timer.expires_after(stall);
    auto raced = co_await (stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), tupled) ||
                           timer.async_wait(tupled));
    if (raced.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(raced);
    if (ec || n == 0) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

// One read that must come by `deadline`: what arrived, or `timed_out`.
template <class Stream>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some_by(
    Stream& stream, boost::asio::mutable_buffer into, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto raced = co_await (stream.async_read_some(into, tupled) || timer.async_wait(tupled));
  if (raced.index() != 0) co_return std::pair{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
  auto [ec, n] = std::get<0>(raced);
  co_return std::pair{ec, n};
}

}  // namespace async_util
