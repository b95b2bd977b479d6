#include "zark/bounded_read.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zark {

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

}  // namespace zark
