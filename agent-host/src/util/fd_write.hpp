// Writing a whole buffer to a descriptor, the counterpart of the bounded
// read in fd-read/.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace fd_write {

// Writes every byte, retrying short and interrupted writes; false at the
// first failure, or at a write that takes nothing.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace fd_write
