// The IPC listener on its own, for a caller that builds the host in process
// (the self-test). Include only from .cpp files: it brings Asio in.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "server.hpp"

namespace server {

// Binds `path` (parent folders made, a stale file replaced, mode 0600) and
// serves every accepted connection with a task of its own on `io`, until
// accepting fails or the task is cancelled. The acceptor waits on the
// coroutine's own executor, so a caller may run it on a strand and cancel it
// there.
boost::asio::awaitable<ServerError> run_listener(boost::asio::io_context& io, const std::filesystem::path& path,
                                                 HostContext ctx);

}  // namespace server
