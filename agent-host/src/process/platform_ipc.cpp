/*
 * Thin system wrappers: the duplicate shares the one connection, so shutting it down cuts every
 * holder.
 */
#include "platform_ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform_ipc {

boost::system::result<int> cancellation_transport(int connection_fd) {
  // The duplicate is numbered 3 or above, never a standard stream's slot.
  const int fd = ::fcntl(connection_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  return fd;
}

void disconnect(int socket_fd) { ::shutdown(socket_fd, SHUT_RDWR); }

}  // namespace platform_ipc
