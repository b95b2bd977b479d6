// A listener's bound on its live connections. Each accepted connection holds
// a slot for as long as it lives; with every slot taken the listener closes
// a new connection at once (or ends an idle one for it), so that one
// socket's clients can never take the descriptors (and the memory behind
// them) that the rest of the host needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace async_util {

class ConnectionSlots {
 public:
  // Held by one connection; the slot is free again when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : count_(std::move(o.count_)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::move(o.count_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class ConnectionSlots;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    void release() {
      if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
      count_.reset();
    }
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}

  // A slot, or none when all of them are held. Slots may outlive this.
  std::optional<Slot> take() {
    std::size_t now = count_->load(std::memory_order_acquire);
    do {
      if (now >= limit_) return std::nullopt;
    } while (!count_->compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return Slot(count_);
  }

  // A slot past the limit, for a connection that takes the place of one
  // being ended, whose slot comes free once it has closed. The caller bounds
  // how many such places may be pending at once.
  Slot take_over() {
    count_->fetch_add(1, std::memory_order_acq_rel);
    return Slot(count_);
  }

  std::size_t held() const { return count_->load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace async_util
