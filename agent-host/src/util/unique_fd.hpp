// An owned file descriptor, closed on every path out of its scope.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// Move-only. Closing keeps errno as it was, so that an owner dying on a
// failure path never changes the error its caller is about to read.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor over; this owner no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
      const int saved = errno;
      ::close(old);
      errno = saved;
    }
  }

 private:
  int fd_;
};

// Reads from `fd` until end of file or `cap` bytes, whichever comes first,
// in 64 KiB pieces; `size_hint` (the size the caller saw) sizes the buffer
// once. None on a read error other than an interruption.
inline std::optional<std::string> read_up_to(int fd, std::uint64_t cap, std::uint64_t size_hint) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string buf;
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, cap)));
  std::uint64_t total = 0;
  while (total < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, cap - total));
    const std::size_t old = buf.size();
    buf.resize(old + want);
    const ssize_t n = ::read(fd, buf.data() + old, want);
    if (n < 0) {
      buf.resize(old);
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  return buf;
}
