// The browser control socket: the real host as a cloud desktop, and the
// dispatcher with a fake session attached to the hub in this process.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <fstream>
#include <thread>
#include <mutex>

#include "browser_relay.hpp"
#include "control_client.hpp"
#include "host_process.hpp"

using namespace test_support;
namespace br = browser_relay;

namespace {

std::string publish(const std::string& path_json) {
  return R"({"op":"publish_output","relativePath":)" + path_json + "}\n";
}

}  // namespace

TEST(BrowserControl, CloudHostReplacesStaleSocketAndRefusesWithoutSession) {
  HostProcess host(
      {}, {}, [](const std::filesystem::path& data) { ASSERT_TRUE(stale_socket(data / "browser-ctl.sock")); }, true,
      true);
  ASSERT_TRUE(host.ready());
  const auto sock = host.data_dir() / "browser-ctl.sock";
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  LineClient c(sock);
  ASSERT_TRUE(c.connected());
  // A blank line gets no reply: the first reply answers the click.
  ASSERT_TRUE(c.send("   \n\n" R"({"op":"click","ref":"e1"})" "\n"));
  EXPECT_EQ(c.line(), R"({"error":"lease_required","ok":false})");
  ASSERT_TRUE(c.send("not json\n"));
  EXPECT_EQ(c.line(), R"({"error":"forbidden","ok":false})");

  struct Case {
    std::string path;
    std::string reply;
  };
  for (const Case& k : std::initializer_list<Case>{
           {R"("")", R"({"error":"invalid_path","ok":false})"},
           {"\"" + std::string(1025, 'a') + "\"", R"({"error":"invalid_path","ok":false})"},
           {"7", R"({"error":"invalid_path","ok":false})"},
           {"\"" + std::string(1024, 'a') + "\"", R"({"error":"lease_required","ok":false})"},
       }) {
    ASSERT_TRUE(c.send(publish(k.path)));
    EXPECT_EQ(c.line(), k.reply) << k.path.size();
  }
  // Nothing further was written for the blank lines.
  EXPECT_EQ(c.line(200ms), std::nullopt);
  EXPECT_FALSE(c.eof());
}

// Clients that pipeline requests and hang up at once end each connection
// while its request is being served and its reader sees the end of input:
// both sides of that race run at once unless the connection has a strand.
TEST(BrowserControl, PipeliningClientsThatHangUpLeaveTheHostServing) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const auto sock = host.data_dir() / "browser-ctl.sock";
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return std::filesystem::is_socket(std::filesystem::symlink_status(sock, ec));
  }));
  std::string burst;
  for (int i = 0; i < 50; ++i)
    burst += i % 2 == 0 ? std::string(R"({"op":"click","ref":"e1"})" "\n") : publish(R"("out/a.txt")");
  constexpr int kClients = 12;
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::atomic<long> connections{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        LineClient client(sock);
        if (!client.connected()) continue;
        client.send(burst);
        client.close();
        ++connections;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_GT(connections.load(), 0);
  ASSERT_TRUE(host.running()) << "after " << connections.load() << " connections";
  // Still serving: a fresh client gets its answer, once the connections
  // queued ahead of it are served (a while on a loaded machine).
  LineClient c(sock);
  ASSERT_TRUE(c.send(R"({"op":"click","ref":"e1"})" "\n"));
  EXPECT_EQ(c.line(30s), R"({"error":"lease_required","ok":false})");
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// Only a socket is replaced: a file at the control socket's path stays as
// it is, without a control socket, and the host serves its clients.
TEST(BrowserControl, AFileAtTheControlPathIsLeftAlone) {
  HostProcess host({}, {}, [](const std::filesystem::path& data) { std::ofstream(data / "browser-ctl.sock") << "kept"; },
                   true, true);
  ASSERT_TRUE(host.ready());
  const auto path = host.data_dir() / "browser-ctl.sock";
  EXPECT_EQ(read_file(path), "kept");
  ZarkSession::Options o;
  o.session_id = "0192a0b0-0000-7000-8000-0000000000c1";
  ZarkSession s(host.socket(), o);
  EXPECT_EQ(s.call("health.check", nlohmann::json::object())["payload"]["handshakeComplete"], true);
  EXPECT_EQ(read_file(path), "kept");
}

// Another program's datagram or seqpacket socket at the control path stays
// and keeps working; a live stream socket there is taken over, as a host's.
TEST(BrowserControl, OnlyAStreamSocketAtTheControlPathIsTakenOver) {
  for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET, SOCK_STREAM}) {
    SCOPED_TRACE(type);
    int held = -1;
    HostProcess host({}, {},
                     [&](const std::filesystem::path& data) {
                       held = held_socket(data / "browser-ctl.sock", type);
                       ASSERT_GE(held, 0);
                     },
                     true, true);
    ASSERT_TRUE(host.ready());
    const auto path = host.data_dir() / "browser-ctl.sock";
    if (type == SOCK_STREAM) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      LineClient c(path);
      ASSERT_TRUE(c.send(R"({"op":"click","ref":"e1"})" "\n"));
      EXPECT_EQ(c.line(), R"({"error":"lease_required","ok":false})");
    } else {
      EXPECT_TRUE(held_socket_works(path, type, held));
      ZarkSession::Options o;
      o.session_id = "0192a0b0-0000-7000-8000-0000000000c2";
      ZarkSession s(host.socket(), o);
      EXPECT_EQ(s.call("health.check", nlohmann::json::object())["payload"]["handshakeComplete"], true);
      EXPECT_TRUE(held_socket_works(path, type, held));
    }
    for (const auto& e : std::filesystem::directory_iterator(host.data_dir()))
      EXPECT_EQ(e.path().filename().string().rfind(".mirkel-sock-", 0), std::string::npos) << e.path();
    ::close(held);
  }
}

TEST(BrowserControl, NoSocketOnALocalHost) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host.data_dir() / "browser-ctl.sock", ec)));
}

TEST(BrowserControl, OtherUsersAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const auto sock = host.data_dir() / "browser-ctl.sock";
  ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
  for (auto p = sock.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0111);
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    LineClient c(sock);
    if (!c.connected()) ::_exit(4);
    if (!c.send(R"({"op":"click"})" "\n")) ::_exit(0);  // refused so early that the write failed
    auto reply = c.line(5s);
    ::_exit(reply ? 5 : (c.eof() ? 0 : 6));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BrowserControl, BrowserOpRoundTripsThroughTheHubAndIsScrubbed) {
  TempDir dir;
  auto hub = std::make_shared<br::BrowserRelayHub>();
  std::mutex m;
  std::vector<br::BrowserOpRequest> inbox;
  hub->attach(br::make_relay_sender<br::BrowserOpRequest>(
      [&](br::BrowserOpRequest r) {
        std::lock_guard lock(m);
        inbox.push_back(std::move(r));
        return true;
      },
      [] {}));

  boost::asio::io_context io;
  ::setenv("MIRKEL_DESKTOP_CLOUD", "1", 1);
  br::spawn_cloud_listener(io, dir.path, hub);
  ::unsetenv("MIRKEL_DESKTOP_CLOUD");
  std::thread runner([&] { io.run(); });

  {
    LineClient c(dir.path / "browser-ctl.sock");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(R"({"op":" click ","ref":"e7","leaseId":"q","taskToken":")" + std::string(64, 'A') + "\"}\n"));
    std::optional<br::BrowserOpRequest> got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!got && std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(m);
        if (!inbox.empty()) got = std::move(inbox.front());
      }
      if (!got) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->op.op, "browser_click");
    EXPECT_EQ(got->op.ref, "e7");
    EXPECT_EQ(got->task_token, std::string(64, 'A'));
    EXPECT_TRUE(got->is_live());
    hub->complete(got->request_id, nlohmann::json::parse(R"({"ok":true,"path":"/p","leaseId":"x"})"));
    EXPECT_EQ(c.line(), R"({"ok":true})");
  }
  io.stop();
  runner.join();
}

TEST(BrowserControl, EndOfInputAbandonsTheWaitingRequestAndLimitsEndTheConnection) {
  TempDir dir;
  auto hub = std::make_shared<br::BrowserRelayHub>();
  std::mutex m;
  std::vector<br::BrowserOpRequest> inbox;
  hub->attach(br::make_relay_sender<br::BrowserOpRequest>(
      [&](br::BrowserOpRequest r) {
        std::lock_guard lock(m);
        inbox.push_back(std::move(r));
        return true;
      },
      [] {}));
  boost::asio::io_context io;
  ::setenv("MIRKEL_DESKTOP_CLOUD", "1", 1);
  br::spawn_cloud_listener(io, dir.path, hub);
  ::unsetenv("MIRKEL_DESKTOP_CLOUD");
  std::thread runner([&] { io.run(); });
  const auto sock = dir.path / "browser-ctl.sock";

  {
    LineClient c(sock);
    ASSERT_TRUE(c.send(R"({"op":"scroll"})" "\n"));
    std::optional<br::BrowserOpRequest> got;
    for (int i = 0; i < 500 && !got; ++i) {
      {
        std::lock_guard lock(m);
        if (!inbox.empty()) got = std::move(inbox.front());
      }
      if (!got) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_live());
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(c.line(), std::nullopt);
    EXPECT_TRUE(c.eof());
    // The entry left the hub: the request is no longer live.
    for (int i = 0; i < 500 && got->is_live(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(got->is_live());
  }
  {
    LineClient c(sock);
    c.send(std::string(br::kMaxControlLine + 2, ' '));
    EXPECT_EQ(c.line(), std::nullopt);
    EXPECT_TRUE(c.eof());
  }
  {
    // More lines waiting than allowed while one request is served.
    LineClient c(sock);
    std::string many = R"({"op":"scroll"})" "\n";
    for (std::size_t i = 0; i <= br::kMaxReadAhead; ++i) many += "{}\n";
    c.send(many);
    EXPECT_EQ(c.line(), std::nullopt);
    EXPECT_TRUE(c.eof());
  }
  io.stop();
  runner.join();
}
