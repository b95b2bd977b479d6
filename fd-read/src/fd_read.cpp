#include "fd_read/fd_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fd_read {

BoundedRead read_bounded(int fd, std::span<std::byte> buf, int give_up_fd) {
  BoundedRead r;
  while (r.got < buf.size()) {
    // A read only once something is there: the read itself could then not
    // be ended, and a FIFO opened without blocking reads as ended before its
    // writer comes.
    pollfd waits[2] = {{fd, POLLIN, 0}, {give_up_fd, POLLIN, 0}};
    const nfds_t count = give_up_fd >= 0 ? 2 : 1;
    if (::poll(waits, count, -1) < 0) {
      if (errno == EINTR) continue;
      r.end = ReadEnd::Failed;
      return r;
    }
    if (count == 2 && waits[1].revents != 0) {
      r.end = ReadEnd::GivenUp;
      return r;
    }
    const ssize_t n = ::read(fd, buf.data() + r.got, buf.size() - r.got);
    if (n > 0) {
      r.got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      r.end = ReadEnd::End;
      return r;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    r.end = ReadEnd::Failed;
    return r;
  }
  r.end = ReadEnd::Full;
  return r;
}

ReadText read_text(int fd, std::uint64_t cap, std::uint64_t size_hint, int give_up_fd) {
  // Room for what arrives past the first guess, at least this much at a time.
  constexpr std::uint64_t kGrowth = 16 * 1024;
  ReadText out;
  out.end = ReadEnd::Full;
  std::size_t got = 0;
  try {
    // One byte past the hint shows the end of a file of that size in the
    // same buffer.
    std::uint64_t room = size_hint == 0 ? std::min(cap, kGrowth) : size_hint >= cap ? cap : size_hint + 1;
    while (out.end == ReadEnd::Full && got < cap) {
      out.text.resize(static_cast<std::size_t>(room));
      const auto r =
          read_bounded(fd, std::as_writable_bytes(std::span(out.text.data() + got, out.text.size() - got)), give_up_fd);
      got += r.got;
      out.end = r.end;
      room = std::min(cap, std::max<std::uint64_t>(kGrowth, 2 * room));
    }
  } catch (...) {
    out.end = ReadEnd::Failed;
  }
  out.text.resize(got);
  return out;
}

std::optional<std::string> read_small_file_at(int dir, const char* name, std::uint64_t cap) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= cap) {
    // One byte past the cap shows a file that grew while it was read.
    ReadText read = read_text(fd, cap + 1, static_cast<std::uint64_t>(st.st_size));
    if (read.end != ReadEnd::Failed && read.text.size() <= cap) bytes = std::move(read.text);
  }
  ::close(fd);
  return bytes;
}

}  // namespace fd_read
