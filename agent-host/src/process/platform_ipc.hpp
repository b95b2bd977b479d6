// Two socket operations the session uses to cut a client off from outside
// its own loop.
#pragma once

#include <boost/system/result.hpp>

namespace platform_ipc {

// A close-on-exec duplicate of a connection's socket descriptor. Shutting it
// down (see `disconnect`) cuts the connection for every holder.
boost::system::result<int> cancellation_transport(int connection_fd);

// Shuts a connected socket down for reading and writing; errors are ignored.
void disconnect(int socket_fd);

}  // namespace platform_ipc
