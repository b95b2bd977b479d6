// The listener in this process, on an io_context of one thread that the test
// runs one handler at a time: between two handlers nothing moves, so what
// the listener took and what its connections answered can be compared
// exactly, with no clock involved.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "async_util.hpp"
#include "browser_relay.hpp"
#include "host_process.hpp"
#include "network_broker/broker.hpp"
#include "policy_engine/policy.hpp"
#include "secure_store/master_key.hpp"
#include "secure_store/secure_store.hpp"
#include "server_listener.hpp"
#include "strand_spawn.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::command_body;
using test_support::FramedClient;
using test_support::TempDir;

// Connections that wait in the backlog of a listener bound under `folder`:
// the kernel lists each with the address the listener was bound to (the
// host binds in a staging folder beside the socket's final path), in the
// connecting state (02) and with no inode until it is accepted.
int waiting_connections(const fs::path& folder) {
  const std::string prefix = folder.native() + "/";
  std::ifstream in("/proc/net/unix");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, address;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> address)) continue;
    if (address.compare(0, prefix.size(), prefix) == 0 && state == "02" && inode == "0") ++n;
  }
  return n;
}

// A client whose bytes the test looks at between two handlers, without waiting.
struct Client {
  explicit Client(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view body) const {
    const std::string bytes = FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the host has written anything to it yet.
  bool answered() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  int fd = -1;
};

server::HostContext host_context(const fs::path& data_dir) {
  auto key = secure_store::MasterKey::from_hex(test_support::HostProcess::key());
  auto opened = secure_store::SecureStore::open_in_data_dir(data_dir, *key);
  if (!opened) std::abort();
  server::HostContext ctx;
  ctx.data_dir = data_dir;
  ctx.store = std::make_shared<secure_store::SecureStore>(std::move(*opened));
  ctx.policy = std::make_shared<policy_engine::LoadedPolicy>(policy_engine::LoadedPolicy::embedded_consumer());
  ctx.network = std::make_shared<network_broker::NetworkBroker>();
  ctx.relay = std::make_shared<browser_relay::BrowserRelayHub>();
  ctx.force_mock = true;
  return ctx;
}

asio::awaitable<void> listen_until_stopped(asio::io_context& io, fs::path socket, server::HostContext ctx,
                                           std::shared_ptr<asio::steady_timer> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (server::run_listener(io, socket, std::move(ctx)) || stop->async_wait(async_util::kTuple));
}

}  // namespace

// Connections that wait together are all taken in the turn that takes the
// first of them, before any of them is served: a client at the back of the
// backlog is not left there while those ahead of it are served turn by turn.
TEST(Listener, TakesEveryWaitingConnectionBeforeServingTheFirst) {
  // Within what one turn takes.
  constexpr int kWaiting = 40;
  TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  const fs::path socket = dir.path / "host.sock";

  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  auto stop = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  async_util::spawn_on(strand, listen_until_stopped(io, socket, host_context(data), stop), asio::detached);
  // One handler at a time; none ready for this long means the host is stuck.
  const auto step = [&io] { return io.run_one_for(10s) == 1; };

  std::error_code ec;
  while (!fs::exists(socket, ec)) ASSERT_TRUE(step()) << "the listener never bound";

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<Client>(socket));
    ASSERT_GE(clients.back()->fd, 0) << i;
    ASSERT_TRUE(clients.back()->send(command_body("health.check", "h" + std::to_string(i), "{}")));
  }
  ASSERT_EQ(waiting_connections(dir.path), kWaiting);

  while (!clients.front()->answered()) ASSERT_TRUE(step()) << "the first client was never answered";
  EXPECT_EQ(waiting_connections(dir.path), 0) << "connections still waited when the first was served";

  // And every one of them is served.
  const auto all_answered = [&] {
    for (const auto& c : clients)
      if (!c->answered()) return false;
    return true;
  };
  while (!all_answered()) ASSERT_TRUE(step()) << "a client was never answered";

  asio::post(strand, [stop] { stop->cancel(); });
  clients.clear();
  io.run_for(30s);
  EXPECT_TRUE(io.stopped()) << "a connection's task outlived its client";
}
