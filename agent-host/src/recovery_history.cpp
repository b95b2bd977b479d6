/*
 * Provides one process-wide reader/writer gate kept in a single atomic counter: a positive value
 * counts readers, -1 marks a writer, and 0 means free. Both try_ calls return at once instead of
 * waiting. Each guard holds a shared_ptr to the gate, so the gate outlives the guard, and the
 * guard unlocks at most once.
 */
#include "recovery_history.hpp"

#include <utility>

namespace recovery_history {

// try_read and try_write call shared_from_this, which needs the object owned by a shared_ptr, as
// create provides.
std::shared_ptr<FileAccess> FileAccess::create() { return std::shared_ptr<FileAccess>(new FileAccess()); }

std::optional<FileAccess::ReadGuard> FileAccess::try_read() {
  long cur = state_.load(std::memory_order_relaxed);
  do {
    // A negative value means a writer holds the gate; a failed exchange reloads cur and the loop
    // tries again.
    if (cur < 0) return std::nullopt;
  } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return ReadGuard(shared_from_this());
}

std::optional<FileAccess::WriteGuard> FileAccess::try_write() {
  long expected = 0;
  // Only a fully free gate, with no readers and no writer, can become -1.
  if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
    return std::nullopt;
  return WriteGuard(shared_from_this());
}

void FileAccess::unlock_read() { state_.fetch_sub(1, std::memory_order_release); }

void FileAccess::unlock_write() { state_.store(0, std::memory_order_release); }

FileAccess::ReadGuard& FileAccess::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own hold is released before it takes the other's, so assigning over a live guard
    // does not leave a lock held.
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void FileAccess::ReadGuard::release() {
  if (auto lock = std::exchange(lock_, nullptr)) lock->unlock_read();
}

FileAccess::WriteGuard& FileAccess::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void FileAccess::WriteGuard::release() {
  if (auto lock = std::exchange(lock_, nullptr)) lock->unlock_write();
}

std::shared_ptr<FileAccess> file_access() {
  // A function-local static gives every caller the same gate, created on the first call.
  static const std::shared_ptr<FileAccess> lock = FileAccess::create();
  return lock;
}

}  // namespace recovery_history
