// Small asynchronous building blocks over Asio coroutines: a mutex that can
// be held across suspensions and an unbounded queue with one receiver. Both
// may be used from any thread. Include only from .cpp files.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace async_util {

namespace asio = boost::asio;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Held from `lock` until the returned guard is released or destroyed, across
// any number of suspensions. Waiters are served in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  asio::awaitable<Guard> lock() {
    // A free mutex is taken without a round through the executor.
    if (slot_.try_send(boost::system::error_code{})) co_return Guard{this};
    auto [ec] = co_await slot_.async_send(boost::system::error_code{}, kTuple);
    if (ec) co_return Guard{};
    co_return Guard{this};
  }
  // Takes the mutex only when it is free at once.
  Guard try_lock() { return slot_.try_send(boost::system::error_code{}) ? Guard{this} : Guard{}; }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// Unbounded queue, so that producers never wait on the consumer. Items pushed
// after `close` are dropped; `receive` gives none once closed and drained.
template <class T>
class UnboundedQueue {
 public:
  explicit UnboundedQueue(asio::any_io_executor ex) : bell_(std::move(ex), 1) {}

  // False when the queue no longer takes items.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(item));
    }
    bell_.try_send(boost::system::error_code{});
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    bell_.try_send(boost::system::error_code{});
  }
  // Drops what is queued and refuses later items.
  void discard() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          T item = std::move(queue_.front());
          queue_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      auto [ec] = co_await bell_.async_receive(kTuple);
      if (ec) co_return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
  // Holds at most one wake-up; the queue itself carries the items.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace async_util
