// The one way the host starts a coroutine: on a strand. Two coroutines of
// one task that run at once on two threads (the two sides of an `||`, a
// reader and the code that cancels it) race on their shared state and on
// Asio's cancellation slots; a strand runs them one at a time. A direct
// `co_spawn` anywhere else under src/ fails the build's source check
// (cmake/check_spawns.cmake). Include only from .cpp files.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace async_util {

namespace asio = boost::asio;

// True when `ex` runs what it is given one at a time.
inline bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// The executor under `ex` when it is a strand: a strand made from it is one
// of its own rather than a part of `ex`.
inline asio::any_io_executor pool_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return pool_executor(s->get_inner_executor());
  return ex;
}

// A strand of its own on the pool under `ex`, made from the io_context's
// own executor where there is one. Such a strand fits inside an
// any_io_executor; a strand of a type-erased executor does not, and is kept
// on the heap behind a reference count whose acquire fence ThreadSanitizer
// cannot follow, so each copy dropped on another thread reads as a race.
inline asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  const asio::any_io_executor pool = pool_executor(ex);
  if (const auto* io = pool.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(pool);
}

// Runs `task` on `strand`, with Asio's completion token (`detached`,
// `use_awaitable` to await it from another strand, a handler).
template <class Executor, class T, class Token>
auto spawn_on(const asio::strand<Executor>& strand, asio::awaitable<T> task, Token&& token) {
  return asio::co_spawn(strand, std::move(task), std::forward<Token>(token));
}

template <class Executor, class F, class Token>
  requires std::is_invocable_v<F>
auto spawn_on(const asio::strand<Executor>& strand, F&& f, Token&& token) {
  return asio::co_spawn(strand, std::forward<F>(f), std::forward<Token>(token));
}

// For an executor handed on type-erased, normally the caller's own strand
// (`co_await this_coro::executor` in a coroutine that runs on one). Anything
// else gets a fresh strand of its own: a coroutine never runs on the bare
// pool.
template <class T, class Token>
auto spawn_on(const asio::any_io_executor& strand, asio::awaitable<T> task, Token&& token) {
  if (is_strand(strand)) return asio::co_spawn(strand, std::move(task), std::forward<Token>(token));
  return asio::co_spawn(new_strand(strand), std::move(task), std::forward<Token>(token));
}

template <class F, class Token>
  requires std::is_invocable_v<F>
auto spawn_on(const asio::any_io_executor& strand, F&& f, Token&& token) {
  if (is_strand(strand)) return asio::co_spawn(strand, std::forward<F>(f), std::forward<Token>(token));
  return asio::co_spawn(new_strand(strand), std::forward<F>(f), std::forward<Token>(token));
}

// A coroutine on a strand made for it alone.
template <class T, class Token>
auto spawn_on_new_strand(asio::io_context& io, asio::awaitable<T> task, Token&& token) {
  return asio::co_spawn(asio::make_strand(io), std::move(task), std::forward<Token>(token));
}

}  // namespace async_util
