// A one-shot channel: one value at most, from one sender to one receiver,
// usable from any thread. The receiver also learns when the sender went away
// without sending. Asio stays out: a waiter installs a wake-up callback with
// `on_ready` (see `oneshot_wait.hpp` for the coroutine form).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace oneshot {

// The value of a channel that carries none.
struct Signal {
  bool operator==(const Signal&) const = default;
};

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> waker;

  // Runs the waker outside the lock, at most once.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waker);
    waker = nullptr;
    lock.unlock();
    if (w) w();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Sends the value and spends the sender; false when the receiver is gone
  // (or the sender was already spent).
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value = std::move(value);
    state->wake(lock);
    return true;
  }
  // Whether the receiver is gone (a send would be dropped).
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    state->wake(lock);
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Whether the value arrived or the sender went away.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || state_->sender_gone;
  }
  // The value once it arrived; none while pending or after the sender went
  // away without sending. A taken value is gone.
  std::optional<T> take() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto v = std::move(state_->value);
    state_->value.reset();
    return v;
  }
  // Calls `wake` once, when the channel becomes ready (at once, on this
  // thread, when it already is). A later call replaces an earlier one.
  void on_ready(std::function<void()> wake) {
    if (!state_) {
      wake();
      return;
    }
    std::unique_lock lock(state_->mutex);
    if (state_->value.has_value() || state_->sender_gone) {
      lock.unlock();
      wake();
      return;
    }
    state_->waker = std::move(wake);
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::function<void()> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::move(state->waker);
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oneshot
