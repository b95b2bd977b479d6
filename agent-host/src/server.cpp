/*
 * Builds the host's shared context and runs the local IPC listener until a server failure or a
 * termination signal, whichever comes first. run_host installs SIGTERM and SIGINT handling, spawns
 * serve on a pool of at least two threads, and blocks the calling thread on a promise that the
 * first outcome fulfils. serve builds the context (data directory, crash claim, policy, secure
 * store, network broker, relay hub), starts the cloud listener, then hands the context to
 * run_listener. run_listener binds the socket through a private staging folder and spawns one
 * detached coroutine per accepted client, each holding its own copy of the context.
 */
#include "server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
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
#include <boost/asio/use_awaitable.hpp>

#include "browser_relay.hpp"
#include "crash.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "process_tree.hpp"
#include "secure_store/master_key.hpp"
#include "secure_store/secure_store.hpp"
#include "zark/unicode.hpp"

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

namespace server {

// The switch names every enumerator; the trailing return answers only a value outside them, such
// as one cast from an integer.
std::string_view error_text(ServerError e) {
  switch (e) {
    case ServerError::Bind: return "failed to bind local IPC endpoint";
    case ServerError::Io: return "host I/O failed";
    case ServerError::Store: return "secure store failed";
  }
  return "host I/O failed";
}

// XDG_RUNTIME_DIR wins when it is set and is valid UTF-8. Otherwise the temp directory is used, or
// "/tmp" when that lookup fails, and the process id goes into the name so that two hosts sharing a
// temp directory get distinct sockets, e.g. pid 4242 gives "...-4242.sock".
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
  // A path that exists but is not a directory fails here even when create_directories reports no
  // error.
  if (ec || !std::filesystem::is_directory(config.data_dir, ec)) return ServerError::Io;

  crash::claim(config.data_dir);

  // Without a configured policy path the embedded consumer policy is used; either way the policy
  // is shared read-only by every copy of the context.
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

  // Loopback is always allowed and web search always denied here; only the network profile comes
  // from the policy.
  network_broker::NetworkBroker net;
  net.loopback_allowed = true;
  net.web_search_allowed = false;
  net.network_profile = policy->network_profile;

  HostContext ctx;
  ctx.data_dir = config.data_dir;
  ctx.executable = config.executable;
  ctx.store = std::move(store);
  ctx.policy = std::move(policy);
  // Copies of HostContext share the store, policy, broker and hub through these shared pointers.
  ctx.network = std::make_shared<network_broker::NetworkBroker>(std::move(net));
  ctx.relay = std::make_shared<browser_relay::BrowserRelayHub>();
  ctx.force_mock = config.force_mock;
  return ctx;
}

namespace {

// Owns one descriptor and closes it on scope exit unless release() hands it out, so every early
// return in bind_listener closes the socket.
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

// Rejects an empty path and any path that leaves no room for the terminating NUL in sun_path. The
// length covers everything before sun_path, the path and the NUL: with sun_path at offset 2, a
// 20-byte path gives 23.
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
// stale file left by a crashed host).
boost::system::result<int, ServerError> bind_listener(const std::filesystem::path& path) {
  // The parent must exist before mkdtemp can create the staging folder beside the target.
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ServerError::Io;
  }
  // A target with no directory part stages in the current directory. mkdtemp replaces the six X
  // characters in place and creates the folder with mode 0700.
  std::string folder_template = ((parent.empty() ? std::filesystem::path(".") : parent) / ".mirkel-sock-XXXXXX").native();
  if (::mkdtemp(folder_template.data()) == nullptr) return ServerError::Bind;
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path staged = folder / "s";
  // Runs on every failure after mkdtemp; unlinking a socket file that was never bound just fails,
  // and the rmdir still runs.
  auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(folder.c_str());
  };

  sockaddr_un addr{};
  socklen_t addr_len = 0;
  sockaddr_un final_addr{};
  socklen_t final_len = 0;
  // Both addresses are checked before any socket exists; the final address is built only to prove
  // that the target path fits in sun_path.
  if (!fill_address(staged, addr, addr_len) || !fill_address(path, final_addr, final_len)) {
    cleanup();
    return ServerError::Bind;
  }
  // CLOEXEC keeps the listening socket out of spawned children; non-blocking suits the asio
  // acceptor that takes it over.
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) {
    cleanup();
    return ServerError::Bind;
  }
  // Short-circuit order matters: bind creates the file inside the private folder, chmod narrows it
  // to 0600 before anyone can reach it, and rename moves it into place last, replacing whatever
  // file held that name.
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::chmod(staged.c_str(), 0600) != 0 ||
      ::listen(sock.fd, SOMAXCONN) != 0 || ::rename(staged.c_str(), path.c_str()) != 0) {
    cleanup();
    return ServerError::Bind;
  }
  ::rmdir(folder.c_str());
  // Releasing keeps Fd's destructor from closing the descriptor handed to the caller.
  return sock.release();
}

// Until connections are served, an accepted client is closed at once.
asio::awaitable<void> handle_connection(local_stream::socket stream, HostContext) {
  // The error_code overload keeps a failed close from throwing inside the detached coroutine.
  boost::system::error_code ec;
  stream.close(ec);
  co_return;
}

}  // namespace

asio::awaitable<ServerError> run_listener(const std::filesystem::path& path, HostContext ctx) {
  // The acceptor does not own the descriptor until assign succeeds, so the failure path below
  // closes it by hand.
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
    local_stream::socket stream(executor);
    co_await acceptor.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    // These errors are transient: the loop retries with a fresh socket. Any other error ends the
    // listener with Io, which run_host takes as the outcome.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
        ec == asio::error::connection_aborted)
      continue;
    if (ec) co_return ServerError::Io;
    // Detached, so a connection's failure never reaches the listener; each coroutine gets its own
    // copy of ctx.
    asio::co_spawn(executor, handle_connection(std::move(stream), ctx), asio::detached);
  }
}

asio::awaitable<ServerError> serve(asio::io_context& io, HostConfig config) {
  auto ctx = build_context(config);
  // When the context cannot be built, neither the cloud listener nor the local socket is started.
  if (!ctx) co_return ctx.error();
  browser_relay::spawn_cloud_listener(io, ctx->data_dir, ctx->relay);
  co_return co_await run_listener(config.socket, std::move(*ctx));
}

// data_dir is copied first because config is moved into serve below and the path is still needed
// after the outcome.
int run_host(HostConfig config) {
  const std::filesystem::path data_dir = config.data_dir;

  asio::io_context io;
  asio::signal_set signals(io);
  boost::system::error_code term_ec, int_ec;
  signals.add(SIGTERM, term_ec);
  signals.add(SIGINT, int_ec);
  // Startup gives up only when both handlers failed; either signal alone is enough to stop the
  // host.
  if (term_ec && int_ec) {
    std::fputs("failed to start runtime: signal handlers could not be installed\n", stderr);
    return 1;
  }

  // The first of the two outcomes decides: a server failure or a signal.
  std::promise<std::optional<ServerError>> decided;
  // The exchange lets only the first outcome call set_value; a second set_value on the same
  // promise would throw std::future_error.
  std::atomic<bool> done{false};
  auto decide = [&](std::optional<ServerError> outcome) {
    if (!done.exchange(true)) decided.set_value(outcome);
  };

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // A wait cancelled with an error, as when the context is stopped, decides nothing.
    if (!ec) decide(std::nullopt);
  });
  asio::co_spawn(io, serve(io, std::move(config)), [&](std::exception_ptr e, ServerError err) {
    // An exception escaping serve counts as an I/O failure.
    decide(e ? ServerError::Io : err);
  });

  auto guard = asio::make_work_guard(io);
  // At least two threads, so a hardware_concurrency of 0 (unknown) or 1 still yields 2.
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });

  // The calling thread blocks here and runs no handlers itself.
  const std::optional<ServerError> outcome = decided.get_future().get();
  int status = 0;
  // Only a signal clears the live marker and kills descendant processes; a server failure prints
  // its text and leaves both as they are.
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
  // The guard is dropped and the context stopped before joining, so that every worker's io.run()
  // returns.
  io.stop();
  for (auto& t : workers) t.join();
  return status;
}

}  // namespace server
