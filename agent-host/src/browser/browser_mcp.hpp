// The stdio MCP servers for the desktop's browser (`--browser-mcp`) and for
// output publishing (`--output-mcp`). Each is a short-lived, single-threaded
// process: it answers JSON-RPC messages on standard input one at a time and
// forwards every tool call as one line to the host's control socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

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

// One message of standard input: its value, and its "id" written compactly
// as the client wrote it (numbers as their own text), none when it has no
// "id". The reply carries this text, never the value's rendering of it.
struct Message {
  zark::json::Value value;
  std::optional<std::string> id;
};

// What one stdio MCP mode plugs into the shared loop.
struct ToolSet {
  std::string server_name;
  // Every line is one JSON message: no header blocks, and a line that is not
  // one JSON value within the cap ends the loop with "invalid data".
  bool lines_only = false;
  // The descriptors answered to "tools/list".
  std::function<zark::json::Value()> list;
  // The tool result of one "tools/call" message, or the failure that ends the
  // loop.
  std::function<boost::system::result<zark::json::Value, std::string>(const Message& message)> call;
};

// Serves standard input with the tool set until the input ends.
boost::system::result<void, std::string> serve_stdio(const ToolSet& tools);

// The exchange under every control-socket client: the reply line without its
// line feed (empty when the host hung up), or none when the read time-out
// expired. A time-out that is none never expires.
boost::system::result<std::optional<std::string>, std::string> control_line(
    const std::filesystem::path& control_sock, const zark::json::Value& request,
    std::optional<std::chrono::milliseconds> read_timeout, std::optional<std::chrono::milliseconds> write_timeout);

}  // namespace browser_mcp
