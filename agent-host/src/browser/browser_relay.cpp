// The relay's control socket: one line-framed JSON client per connection,
// served only for this user, each request handed to the dispatcher.
#include "browser_relay.hpp"

#include <algorithm>
#include <vector>
#include <cstring>
#include <deque>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zark/unicode.hpp"

namespace browser_relay {

namespace asio = boost::asio;
namespace json = zark::json;
using boost::system::error_code;
// ---------------------------------------------------------- control socket

namespace {

using local_stream = asio::local::stream_protocol;

// Reads lines into a queue: complete lines only, each at most
// kMaxControlLine bytes, at most kMaxReadAhead of them waiting.
struct LineReader {
  local_stream::socket socket;
  std::string buffer;
  std::deque<std::string> lines;
  std::array<char, 8192> chunk{};

  // False when the connection must end: end of input, a read failure, a
  // line that is not UTF-8, or a limit passed.
  bool split() {
    for (;;) {
      const auto nl = buffer.find('\n');
      if (nl == std::string::npos) return buffer.size() <= kMaxControlLine;
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxControlLine || !zark::unicode::is_valid_utf8(line)) return false;
      lines.push_back(std::move(line));
      if (lines.size() > kMaxReadAhead) return false;
    }
  }

};

// One read; false when the connection must end. The end of input ends it at
// once, whatever is queued: a request still waiting to be served is
// abandoned as if its dispatch had been running.
Awaitable<bool> read_more(LineReader* r) {
  error_code ec;
  const std::size_t n =
      co_await r->socket.async_read_some(asio::buffer(r->chunk), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  r->buffer.append(r->chunk.data(), n);
  const bool ok = r->split();
  co_return ok;
}

// Keeps reading while a dispatch runs; returns only when the connection
// must end.
Awaitable<void> read_ahead(LineReader* r) {
  for (;;) {
    const bool more = co_await read_more(r);
    if (!more) co_return;
  }
}

Awaitable<bool> write_all(local_stream::socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    error_code ec;
    const std::size_t n = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

json::Value parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return json::Value::object();
  return json::to_value(*doc);
}

// Only the host's own user reaches the socket; this also covers the moment
// between binding and narrowing the file's mode.
bool same_user(const local_stream::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(const_cast<local_stream::socket&>(socket).native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) !=
      0)
    return false;
  return cred.uid == ::geteuid();
}

}  // namespace

Awaitable<void> handle_mcp_client(local_stream::socket socket, std::shared_ptr<BrowserRelayHub> hub) {
  using namespace asio::experimental::awaitable_operators;
  LineReader reader{std::move(socket), {}, {}, {}};
  for (;;) {
    while (reader.lines.empty()) {
      const bool more = co_await read_more(&reader);
      if (!more) co_return;
    }
    std::string line = std::move(reader.lines.front());
    reader.lines.pop_front();
    const std::string_view trimmed = zark::unicode::trim(line);
    if (trimmed.empty()) continue;
    json::Value request = parse_request(trimmed);
    line = std::string();

    // Reading goes on while the request is served; the end of the connection
    // abandons it (its guard removes the pending entry) and nothing is written.
    auto raced = co_await (dispatch(*hub, std::move(request)) || read_ahead(&reader));
    if (raced.index() != 0) co_return;
    std::optional<std::string> text = json::to_text(std::get<0>(raced));
    if (!text) co_return;
    if (!co_await write_all(reader.socket, *text)) co_return;
    if (!co_await write_all(reader.socket, "\n")) co_return;
  }
}

Awaitable<void> accept_loop(local_stream::acceptor acceptor, std::filesystem::path /*path*/,
                            std::shared_ptr<BrowserRelayHub> hub) {
  const auto ex = acceptor.get_executor();
  for (;;) {
    local_stream::socket socket(ex);
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // The first failure ends serving for good; the file stays behind.
    if (ec) co_return;
    if (!same_user(socket)) continue;  // closed here, unanswered
    asio::co_spawn(ex, handle_mcp_client(std::move(socket), hub), asio::detached);
  }
}

void spawn_cloud_listener(boost::asio::io_context& io, const std::filesystem::path& data_dir,
                          std::shared_ptr<BrowserRelayHub> hub) {
  if (!is_cloud_desktop()) return;
  const std::filesystem::path path = data_dir / "browser-ctl.sock";
  std::error_code fs_ec;
  std::filesystem::create_directories(path.parent_path(), fs_ec);
  ::unlink(path.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(path.c_str(), 0700);
  local_stream::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(local_stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  asio::co_spawn(io, accept_loop(std::move(acceptor), path, std::move(hub)), asio::detached);
}


}  // namespace browser_relay
