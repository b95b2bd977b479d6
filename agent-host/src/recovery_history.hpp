// Recovery history: the process-wide lock that keeps file restores and
// running turns apart.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace recovery_history {

// A reader-writer lock that is only ever tried, never waited for. Guards are
// plain values: a turn's read guard may be moved to, and dropped on, any
// thread.
class FileAccess : public std::enable_shared_from_this<FileAccess> {
 public:
  class ReadGuard;
  class WriteGuard;

  static std::shared_ptr<FileAccess> create();

  // None while a writer holds the lock.
  std::optional<ReadGuard> try_read();
  // None while any reader or writer holds the lock.
  std::optional<WriteGuard> try_write();

 private:
  FileAccess() = default;
  void unlock_read();
  void unlock_write();

  // Number of readers, or -1 while the writer holds the lock.
  std::atomic<long> state_{0};
};

class FileAccess::ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }
  // Gives the read side back early; later calls do nothing.
  void release();

 private:
  friend class FileAccess;
  explicit ReadGuard(std::shared_ptr<FileAccess> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<FileAccess> lock_;
};

class FileAccess::WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }
  void release();

 private:
  friend class FileAccess;
  explicit WriteGuard(std::shared_ptr<FileAccess> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<FileAccess> lock_;
};

// The one lock of the process, created on first use.
std::shared_ptr<FileAccess> file_access();

}  // namespace recovery_history
