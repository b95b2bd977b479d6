// The client side of the host's framed IPC protocol over a connected Unix
// stream: zark commands out, replies and events in. The self-test speaks to
// a host through it.
//
// Asio stays out of this header: the socket lives in framed.cpp, and callers
// that co_await the operations include Asio themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "zark/commands.hpp"
#include "zark/ids.hpp"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace local {
class stream_protocol;
}
}  // namespace boost::asio

namespace framed {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

using UnixStream = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;

enum class ClientError : std::uint8_t { Io, Encode, Frame };

// "client I/O failed", "failed to encode command", "invalid ZARK frame".
std::string_view error_text(ClientError e);

template <class T>
using ClientResult = boost::system::result<T, ClientError>;

// One connected stream and nothing else: no sequence numbers, no pending
// requests, no bytes kept between calls. One task at a time uses a client.
// A failure leaves the stream as it is; the caller decides whether to go on.
class FramedClient {
 public:
  explicit FramedClient(UnixStream&& stream);
  ~FramedClient();
  FramedClient(FramedClient&&) noexcept;
  FramedClient& operator=(FramedClient&&) noexcept;

  // Writes the payload as a command under a fresh header (version "1.1", a
  // new message id, the current time) with `session_id` as given, empty
  // included. Returns the command's message id.
  Awaitable<ClientResult<std::string>> send_command(zark::commands::CommandPayload payload, std::string session_id);

  // Reads one frame and parses its body. A length outside 1..1,048,576 or a
  // refused body: Frame (a refused length leaves the stream just past the
  // 4-byte prefix). An error or the end of the stream: Io.
  Awaitable<ClientResult<zark::ids::ParsedMessage>> recv();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framed
