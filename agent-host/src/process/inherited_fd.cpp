#include "inherited_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace inherited_fd {

namespace {

// Open, and open for reading: the write end of a pipe would be waited on
// for ever, as nothing can ever arrive there.
bool readable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
}

}  // namespace

void take(std::span<Handed> handed) {
  for (auto h = handed.begin(); h != handed.end(); ++h) {
    h->taken.reset();
    if (!h->fd) continue;
    if (!h->read) {
      h->taken = h->fd;
      continue;
    }
    // Its first reader uses a descriptor up: a second owner would only ever
    // have read nothing there.
    const bool named_before =
        std::any_of(handed.begin(), h, [&](const Handed& o) { return o.read && o.fd == h->fd; });
    if (*h->fd >= 0 && !named_before && readable(*h->fd)) h->taken = h->fd;
  }
  for (Handed& h : handed) {
    if (!h.read || !h.taken || *h.taken <= STDERR_FILENO) continue;
    const int moved = ::fcntl(*h.taken, F_DUPFD_CLOEXEC, std::max(h.lowest, STDERR_FILENO + 1));
    if (moved < 0) {
      h.taken.reset();
      continue;
    }
    ::close(*h.taken);
    h.taken = moved;
  }
}

}  // namespace inherited_fd
