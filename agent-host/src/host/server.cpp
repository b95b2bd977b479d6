#include "server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_util.hpp"
#include "browser_relay.hpp"
#include "crash.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "process_tree.hpp"
#include "secure_store/master_key.hpp"
#include "secure_store/secure_store.hpp"
#include "server_listener.hpp"
#include "session.hpp"
#include "zark/framing.hpp"
#include "zark/ids.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

namespace server {

std::string_view error_text(ServerError e) {
  switch (e) {
    case ServerError::Bind: return "failed to bind local IPC endpoint";
    case ServerError::Io: return "host I/O failed";
    case ServerError::Store: return "secure store failed";
  }
  return "host I/O failed";
}

std::filesystem::path default_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && zark::unicode::is_valid_utf8(dir))
    return std::filesystem::path(dir) / "mirkel-agent-host.sock";
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("mirkel-agent-host-" + std::to_string(::getpid()) + ".sock");
}

std::filesystem::path default_data_dir() { return secure_store::default_data_dir(); }

boost::system::result<HostContext, ServerError> build_context(const HostConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec || !std::filesystem::is_directory(config.data_dir, ec)) return ServerError::Io;

  crash::claim(config.data_dir);

  auto policy = std::make_shared<policy_engine::LoadedPolicy>(
      config.policy ? policy_engine::LoadedPolicy::load_path_or_deny_all(*config.policy)
                    : policy_engine::LoadedPolicy::embedded_consumer());

  std::shared_ptr<secure_store::SecureStore> store;
  {
    // The resolved key lives only for this block; the store keeps its own copy.
    auto key = secure_store::MasterKey::resolve(config.data_dir, config.wrap_fd);
    if (!key) return ServerError::Store;
    auto opened = secure_store::SecureStore::open_in_data_dir(config.data_dir, *key);
    if (!opened) return ServerError::Store;
    store = std::make_shared<secure_store::SecureStore>(std::move(*opened));
  }

  network_broker::NetworkBroker net;
  net.loopback_allowed = true;
  net.web_search_allowed = false;
  net.network_profile = policy->network_profile;

  HostContext ctx;
  ctx.data_dir = config.data_dir;
  ctx.executable = config.executable;
  ctx.store = std::move(store);
  ctx.policy = std::move(policy);
  ctx.network = std::make_shared<network_broker::NetworkBroker>(std::move(net));
  ctx.relay = std::make_shared<browser_relay::BrowserRelayHub>();
  ctx.force_mock = config.force_mock;
  return ctx;
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using async_util::kTuple;

struct BufferedReader {
  local_stream::socket& sock;
  std::array<std::uint8_t, 8192> buf{};
  std::size_t pos = 0, len = 0;

  asio::awaitable<bool> read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos == len) {
        if (n >= buf.size()) {
          // Large remainders go straight into the caller's buffer.
          auto [ec, got] = co_await sock.async_read_some(asio::buffer(out, n), kTuple);
          if (ec || got == 0) co_return false;
          out += got;
          n -= got;
          continue;
        }
        auto [ec, got] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
        if (ec || got == 0) co_return false;
        pos = 0;
        len = got;
      }
      const std::size_t take = std::min(n, len - pos);
      std::memcpy(out, buf.data() + pos, take);
      pos += take;
      out += take;
      n -= take;
    }
    co_return true;
  }
};

// One frame body; none at the end of the stream, on a read error or on a
// length outside 1 to 1,048,576 (checked before anything is allocated).
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_frame(BufferedReader& reader) {
  unsigned char prefix[4];
  const bool got_prefix = co_await reader.read_exact(prefix, 4);
  if (!got_prefix) co_return std::nullopt;
  const std::uint32_t n = zark::framing::decode_length(prefix);
  if (!zark::framing::valid_length(n)) co_return std::nullopt;
  std::vector<std::uint8_t> body(n);
  const bool got_body = co_await reader.read_exact(body.data(), n);
  if (!got_body) co_return std::nullopt;
  co_return body;
}

// Parses one frame and hands a command to the session; a frame that does
// not parse gets an error reply. False when the session could not write.
asio::awaitable<bool> dispatch(const std::vector<std::uint8_t>& body, session::Session& s) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = zark::ids::parse_json_body(text);
  if (!parsed) {
    auto written = co_await s.write_parse_error(text, parsed.error());
    co_return written.has_value();
  }
  if (auto* cmd = std::get_if<zark::ids::ParsedMessage::Command>(&parsed->value)) {
    auto handled = co_await s.on_command(cmd->header, std::move(cmd->payload));
    co_return handled.has_value();
  }
  co_return true;  // responses and events from the client are ignored
}

// What a local and a cloud session's loop do alike with an input that is not
// a client's frame. False when the session ends.
asio::awaitable<bool> handle_session_input(session::Session& s, session::Input& input) {
  if (auto* n = std::get_if<session::Input::Notice>(&input.value)) {
    if (!s.current_runtime(n->generation)) co_return true;  // from a runtime the session already dropped
    if (!n->notice) co_return false;
    auto handled = co_await s.on_runtime_notice(std::move(*n->notice));
    co_return handled.has_value();
  }
  if (auto* tool = std::get_if<session::Input::SubagentTool>(&input.value)) {
    auto handled = co_await s.handle_subagent_request(std::move(tool->request));
    co_return handled.has_value();
  }
  if (auto* report = std::get_if<session::Input::SubagentEvent>(&input.value)) {
    auto handled = co_await s.handle_subagent_event(std::move(report->child_id), std::move(report->event));
    co_return handled.has_value();
  }
  if (auto* op = std::get_if<session::Input::BrowserOp>(&input.value)) {
    auto handled = co_await s.emit_browser_op(std::move(op->request));
    co_return handled.has_value();
  }
  if (auto* capture = std::get_if<session::Input::OutputCapture>(&input.value)) {
    s.capture_output(capture->request);
    co_return true;
  }
  if (std::holds_alternative<session::Input::SourceClosed>(input.value)) co_return false;
  if (std::holds_alternative<session::Input::Tick>(input.value)) {
    auto handled = co_await s.expire_user_questions();
    co_return handled.has_value();
  }
  co_return true;
}

// Handles the session's inputs one at a time until one ends it.
asio::awaitable<void> serve_session(session::Session& s, Bell& frame_taken) {
  for (;;) {
    auto input = co_await s.next_input();
    if (!input) co_return;
    bool go_on = true;
    if (auto* f = std::get_if<session::Input::Frame>(&input->value)) {
      if (!f->body) co_return;
      go_on = co_await dispatch(*f->body, s);
      frame_taken.try_send(boost::system::error_code{});
    } else {
      go_on = co_await handle_session_input(s, *input);
    }
    if (!go_on) co_return;
  }
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  return true;
}

// Binds and listens at `path` so that the socket is never reachable by
// another user: it is bound inside a fresh 0700 folder beside the target,
// set to 0600 there and only then renamed into place (which also replaces a
// stale file left by a crashed host). When the staged path is too long for
// a socket address, the folder is reached through its descriptor under
// /proc, so every path that fits the address itself can be bound.
boost::system::result<int, ServerError> bind_listener(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ServerError::Io;
  }
  std::string folder_template = ((parent.empty() ? std::filesystem::path(".") : parent) / ".mirkel-sock-XXXXXX").native();
  if (::mkdtemp(folder_template.data()) == nullptr) return ServerError::Bind;
  const std::filesystem::path folder = folder_template;
  constexpr const char* kStagedName = "s";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto cleanup = [&] {
    if (dir.fd >= 0) ::unlinkat(dir.fd, kStagedName, 0);
    ::rmdir(folder.c_str());
  };
  if (dir.fd < 0) {
    cleanup();
    return ServerError::Bind;
  }
  std::filesystem::path staged = folder / kStagedName;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  sockaddr_un final_addr{};
  socklen_t final_len = 0;
  if (!fill_address(staged, addr, addr_len))
    staged = std::filesystem::path("/proc/self/fd") / std::to_string(dir.fd) / kStagedName;
  if (!fill_address(staged, addr, addr_len) || !fill_address(path, final_addr, final_len)) {
    cleanup();
    return ServerError::Bind;
  }
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) {
    cleanup();
    return ServerError::Bind;
  }
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      ::fchmodat(dir.fd, kStagedName, 0600, 0) != 0 || ::listen(sock.fd, SOMAXCONN) != 0 ||
      ::renameat(dir.fd, kStagedName, AT_FDCWD, path.c_str()) != 0) {
    cleanup();
    return ServerError::Bind;
  }
  ::rmdir(folder.c_str());
  return sock.release();
}

// Reads frames one at a time: the next frame is read only once the session
// has taken the previous one, so unread frames wait in the socket.
// `pending` holds bytes already read from the socket ahead of the frames.
asio::awaitable<void> read_frames(std::shared_ptr<local_stream::socket> sock, std::function<void(session::Input)> post,
                                  std::shared_ptr<Bell> taken, std::vector<std::uint8_t> pending = {},
                                  std::uint64_t connection = 0) {
  BufferedReader reader{*sock};
  std::memcpy(reader.buf.data(), pending.data(), pending.size());
  reader.len = pending.size();
  for (;;) {
    auto body = co_await read_frame(reader);
    if (!body) {
      post(session::Input{session::Input::Frame{std::nullopt, connection}});
      co_return;
    }
    post(session::Input{session::Input::Frame{std::move(*body), connection}});
    auto [ec] = co_await taken->async_receive(kTuple);
    if (ec) co_return;
  }
}

// The one-second tick, the first at once.
asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer, std::function<void(session::Input)> post) {
  for (;;) {
    post(session::Input{session::Input::Tick{}});
    timer->expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> handle_connection(asio::io_context& io, local_stream::socket stream, HostContext ctx) {
  const int write_fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 3);
  if (write_fd < 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<local_stream::socket>(std::move(stream));
  auto taken = std::make_shared<Bell>(ex, 1);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    session::Session s(io, std::move(ctx), session::make_local_writer(io, write_fd));
    asio::co_spawn(ex, read_frames(sock, s.poster(), taken), asio::detached);
    asio::co_spawn(ex, tick(timer, s.poster()), asio::detached);
    co_await serve_session(s, *taken);
  }
  boost::system::error_code ec;
  timer->cancel();
  taken->close();
  sock->shutdown(local_stream::socket::shutdown_both, ec);
  sock->close(ec);
}

}  // namespace

// ------------------------------------------------------------ cloud sessions

struct CloudConnection {
  std::shared_ptr<local_stream::socket> sock;
  int write_fd = -1;
  // Bytes the first read took past the hello frame: served after the hello.
  std::vector<std::uint8_t> pending;
  std::vector<std::uint8_t> hello;

  CloudConnection() = default;
  CloudConnection(const CloudConnection&) = delete;
  CloudConnection& operator=(const CloudConnection&) = delete;
  ~CloudConnection() {
    if (write_fd >= 0) ::close(write_fd);
    if (sock) {
      boost::system::error_code ec;
      sock->shutdown(local_stream::socket::shutdown_both, ec);
      sock->close(ec);
    }
  }
};

bool valid_cloud_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

// The way into one living cloud session. `open` turns false (under the
// mutex) before the session is dropped, so a hand-over never lands in a
// session that can no longer take it.
struct CloudActorHandle {
  std::mutex mutex;
  bool open = true;
  bool attach_waiting = false;  // at most one reconnect waits for the session
  std::function<void(session::Input)> post;
};

struct CloudRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CloudActorHandle>> sessions;
};

CloudRegistry& cloud_sessions() {
  static CloudRegistry registry;
  return registry;
}

bool handle_open(CloudActorHandle& h) {
  std::lock_guard lock(h.mutex);
  return h.open;
}

std::string cloud_key_prefix(const std::filesystem::path& data_dir) {
  return zark::unicode::to_utf8_lossy(data_dir.native()) + ":";
}

void remove_entries_of(const CloudActorHandle* handle) {
  auto& r = cloud_sessions();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.sessions, [&](const auto& e) { return e.second.get() == handle; });
}

// Puts a reconnect's write half into the session's empty writer slot.
asio::awaitable<bool> attach_connection(session::Session& s, CloudConnection& c) {
  const int fd = std::exchange(c.write_fd, -1);
  co_return co_await s.attach_cloud_writer(fd);
}

// A dispatch is followed by the end of the session when it failed, or when
// the session is left with neither a handshake nor a runtime.
bool keeps_running(bool dispatched, const session::Session& s) {
  return dispatched && (s.handshake_done() || s.has_runtime());
}

asio::awaitable<void> cloud_session_actor(asio::io_context& io, HostContext ctx,
                                          std::shared_ptr<CloudActorHandle> handle,
                                          std::shared_ptr<CloudConnection> first) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  const int fd = std::exchange(first->write_fd, -1);
  session::Session s(io, std::move(ctx), session::make_local_writer(io, fd));
  s.into_cloud();
  {
    std::lock_guard lock(handle->mutex);
    handle->post = s.poster();
  }
  // Closes the way in and frees every key on every exit path, before the
  // session (and its runtime) goes.
  struct Held {
    std::shared_ptr<CloudActorHandle> handle;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<Bell> taken;
    std::shared_ptr<CloudConnection> current;
    ~Held() {
      {
        std::lock_guard lock(handle->mutex);
        handle->open = false;
        handle->post = nullptr;
      }
      remove_entries_of(handle.get());
      timer->cancel();
      if (taken) taken->close();
    }
  } held{handle, timer, nullptr, nullptr};

  std::uint64_t generation = 0;
  auto connect_reader = [&](std::shared_ptr<CloudConnection> c) {
    if (held.taken) held.taken->close();
    held.taken = std::make_shared<Bell>(ex, 1);
    held.current = c;
    ++generation;
    asio::co_spawn(ex, read_frames(c->sock, s.poster(), held.taken, std::move(c->pending), generation),
                   asio::detached);
  };
  auto drop_client = [&]() -> asio::awaitable<void> {
    if (held.taken) held.taken->close();
    held.taken.reset();
    held.current.reset();
    co_await s.detach_cloud_writer();
  };

  connect_reader(std::move(first));
  const bool hello_ok = co_await dispatch(held.current->hello, s);
  if (!keeps_running(hello_ok, s)) co_return;
  asio::co_spawn(ex, tick(timer, s.poster()), asio::detached);

  for (;;) {
    if (held.current) {
      const bool attached = co_await s.cloud_writer_attached();
      if (!attached) co_await drop_client();
    }
    auto input = co_await s.next_input();
    if (!input) co_return;
    bool go_on = true;
    if (auto* f = std::get_if<session::Input::Frame>(&input->value)) {
      if (!held.current || f->connection != generation) continue;  // a dropped client's reader
      if (!f->body) {
        co_await drop_client();
        continue;
      }
      const bool dispatched = co_await dispatch(*f->body, s);
      go_on = keeps_running(dispatched, s);
      if (held.taken) held.taken->try_send(boost::system::error_code{});
    } else if (auto* a = std::get_if<session::Input::Attach>(&input->value)) {
      {
        std::lock_guard lock(handle->mutex);
        handle->attach_waiting = false;
      }
      auto c = std::move(a->connection);
      if (held.current) continue;  // the current client keeps the session; `c` closes
      const bool taken = co_await attach_connection(s, *c);
      if (!taken) continue;
      connect_reader(c);
      const bool dispatched = co_await dispatch(c->hello, s);
      go_on = keeps_running(dispatched, s);
    } else {
      go_on = co_await handle_session_input(s, *input);
    }
    if (!go_on) co_return;
  }
}

asio::awaitable<void> handle_cloud_connection(asio::io_context& io, local_stream::socket stream, HostContext ctx) {
  auto conn = std::make_shared<CloudConnection>();
  conn->write_fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 3);
  conn->sock = std::make_shared<local_stream::socket>(std::move(stream));
  if (conn->write_fd < 0) co_return;
  BufferedReader reader{*conn->sock};
  auto body = co_await read_frame(reader);
  if (!body) co_return;
  conn->pending.assign(reader.buf.begin() + static_cast<std::ptrdiff_t>(reader.pos),
                       reader.buf.begin() + static_cast<std::ptrdiff_t>(reader.len));
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  auto parsed = zark::ids::parse_json_body(text);
  if (!parsed) co_return;
  auto* cmd = std::get_if<zark::ids::ParsedMessage::Command>(&parsed->value);
  if (cmd == nullptr || !std::holds_alternative<zark::commands::ClientHello>(cmd->payload.value)) co_return;
  const std::string id = cmd->header.session_id;
  if (!valid_cloud_session_id(id)) co_return;
  conn->hello = std::move(*body);

  const std::string prefix = cloud_key_prefix(ctx.data_dir);
  const std::string key = prefix + id;
  auto& r = cloud_sessions();
  std::shared_ptr<CloudActorHandle> fresh;
  {
    std::lock_guard lock(r.mutex);
    // Entries of sessions that ended can never lock out a new one.
    std::erase_if(r.sessions, [](const auto& e) { return !handle_open(*e.second); });
    auto it = r.sessions.find(key);
    if (it != r.sessions.end()) {
      auto& h = *it->second;
      std::lock_guard hl(h.mutex);
      if (h.open && !h.attach_waiting && h.post) {
        h.attach_waiting = true;
        h.post(session::Input{session::Input::Attach{std::move(conn)}});
      }
      co_return;  // handed over, or refused by dropping `conn`
    }
    for (const auto& e : r.sessions)
      if (e.first.compare(0, prefix.size(), prefix) == 0) co_return;
    fresh = std::make_shared<CloudActorHandle>();
    r.sessions.emplace(key, fresh);
  }
  asio::co_spawn(co_await asio::this_coro::executor,
                 cloud_session_actor(io, std::move(ctx), std::move(fresh), std::move(conn)), asio::detached);
}

}  // namespace

asio::awaitable<ServerError> run_listener(asio::io_context& io, const std::filesystem::path& path, HostContext ctx) {
  auto fd = bind_listener(path);
  if (!fd) co_return fd.error();
  auto executor = co_await asio::this_coro::executor;
  local_stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(local_stream(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return ServerError::Io;
  }
  for (;;) {
    local_stream::socket stream(io);
    co_await acceptor.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
        ec == asio::error::connection_aborted)
      continue;
    if (ec) co_return ServerError::Io;
    // Connections run on the whole pool, whatever executor the acceptor has.
    if (browser_relay::is_cloud_desktop())
      asio::co_spawn(io, handle_cloud_connection(io, std::move(stream), ctx), asio::detached);
    else
      asio::co_spawn(io, handle_connection(io, std::move(stream), ctx), asio::detached);
  }
}

asio::awaitable<ServerError> serve(asio::io_context& io, HostConfig config) {
  auto ctx = build_context(config);
  if (!ctx) co_return ctx.error();
  browser_relay::spawn_cloud_listener(io, ctx->data_dir, ctx->relay);
  co_return co_await run_listener(io, config.socket, std::move(*ctx));
}

int run_host(HostConfig config) {
  const std::filesystem::path data_dir = config.data_dir;

  asio::io_context io;
  asio::signal_set signals(io);
  boost::system::error_code term_ec, int_ec;
  signals.add(SIGTERM, term_ec);
  signals.add(SIGINT, int_ec);
  if (term_ec && int_ec) {
    std::fputs("failed to start runtime: signal handlers could not be installed\n", stderr);
    return 1;
  }

  // The first of the two outcomes decides: a server failure or a signal.
  std::promise<std::optional<ServerError>> decided;
  std::atomic<bool> done{false};
  auto decide = [&](std::optional<ServerError> outcome) {
    if (!done.exchange(true)) decided.set_value(outcome);
  };

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) decide(std::nullopt);
  });
  asio::co_spawn(io, serve(io, std::move(config)), [&](std::exception_ptr e, ServerError err) {
    decide(e ? ServerError::Io : err);
  });

  auto guard = asio::make_work_guard(io);
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });

  const std::optional<ServerError> outcome = decided.get_future().get();
  int status = 0;
  if (outcome) {
    std::fprintf(stderr, "mirkel-agent-host: %.*s\n", static_cast<int>(error_text(*outcome).size()),
                 error_text(*outcome).data());
    status = 1;
  } else {
    crash::clear_live(data_dir);
    process_tree::kill_descendants(static_cast<std::uint32_t>(::getpid()));
  }
  // Dropping the remaining tasks drops their sessions, which stop their
  // runtime children.
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return status;
}

}  // namespace server
