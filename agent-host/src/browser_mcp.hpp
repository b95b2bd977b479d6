// The stdio MCP servers for the desktop's browser (`--browser-mcp`) and for
// output publishing (`--output-mcp`). Each is a short-lived, single-threaded
// process: it answers JSON-RPC messages on standard input one at a time and
// forwards every tool call as one line to the host's control socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

#include "zark/json.hpp"

namespace browser_mcp {

// Longest input line, header block or announced body that the servers take,
// and the longest reply line read from the control socket. Checked before
// anything is read or allocated for it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// Serves standard input until it ends; the failure is described by its text.
boost::system::result<void, std::string> run(const std::filesystem::path& control_sock);
boost::system::result<void, std::string> run_output(const std::filesystem::path& control_sock);

// The loop that both modes share; `output` picks the output tool set.
boost::system::result<void, std::string> run_with_tools(const std::filesystem::path& control_sock, bool output);

// Writes one reply as a compact JSON line to the descriptor.
boost::system::result<void, std::string> write_rpc(int fd, const zark::json::Value& reply);

// One control-socket exchange: connect, write the request line, read one
// reply line. The read waits the request's operation time-out plus 10 s; when
// it expires the reply is {"error":"timeout","ok":false}.
boost::system::result<zark::json::Value, std::string> send_control(const std::filesystem::path& control_sock,
                                                                   const zark::json::Value& request);
// The same with the read time-out given (what the one above computes).
boost::system::result<zark::json::Value, std::string> send_control(const std::filesystem::path& control_sock,
                                                                   const zark::json::Value& request,
                                                                   std::chrono::milliseconds read_timeout);

}  // namespace browser_mcp
