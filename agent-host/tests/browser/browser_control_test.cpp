// The browser control socket: the real host as a cloud desktop, and the
// dispatcher with a fake session attached to the hub in this process.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <mutex>

#include "browser_relay.hpp"
#include "control_client.hpp"
#include "host_process.hpp"
#include "sanitized.hpp"

using namespace test_support;
namespace br = browser_relay;

namespace {

// The sanitizers' own work on every step, and their shadow and quarantine
// on every byte held.
constexpr int kSlowdown = test_support::sanitized_or(1, 4);
constexpr std::size_t kShadow = test_support::sanitized_or<std::size_t>(1, 4);

std::string publish(const std::string& path_json) {
  return R"({"op":"publish_output","relativePath":)" + path_json + "}\n";
}

// The cloud host places its control socket after it is ready.
bool socket_placed(const std::filesystem::path& sock) {
  return wait_until([&] {
    std::error_code ec;
    return std::filesystem::is_socket(std::filesystem::symlink_status(sock, ec));
  });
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
  ASSERT_TRUE(socket_placed(sock));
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
  io.stop();
  runner.join();
}

namespace {

// The listener in this process, with a fake session's inbox attached.
struct InProcessListener {
  TempDir dir;
  std::shared_ptr<br::BrowserRelayHub> hub = std::make_shared<br::BrowserRelayHub>();
  std::mutex m;
  std::vector<br::BrowserOpRequest> inbox;
  boost::asio::io_context io;
  std::thread runner;

  InProcessListener() {
    hub->attach(br::make_relay_sender<br::BrowserOpRequest>(
        [this](br::BrowserOpRequest r) {
          std::lock_guard lock(m);
          inbox.push_back(std::move(r));
          return true;
        },
        [] {}));
    ::setenv("MIRKEL_DESKTOP_CLOUD", "1", 1);
    br::spawn_cloud_listener(io, dir.path, hub);
    ::unsetenv("MIRKEL_DESKTOP_CLOUD");
    runner = std::thread([this] { io.run(); });
  }
  ~InProcessListener() {
    io.stop();
    runner.join();
  }
  std::filesystem::path sock() const { return dir.path / "browser-ctl.sock"; }
  std::optional<br::BrowserOpRequest> next_request() {
    std::optional<br::BrowserOpRequest> got;
    wait_until([&] {
      std::lock_guard lock(m);
      if (inbox.empty()) return false;
      got = std::move(inbox.front());
      inbox.erase(inbox.begin());
      return true;
    }, 10s);
    return got;
  }
};

// Whether the host has closed the connection: readable, and nothing to read.
bool closed_by_host(int fd) {
  pollfd p{fd, POLLIN, 0};
  char b;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

// A connection that sends no whole line in time is closed; one whose
// request is in service waits as long as the request does.
TEST(BrowserControl, ConnectionsWithoutAWholeLineAreClosedInTime) {
  InProcessListener l;
  LineClient serving(l.sock());
  ASSERT_TRUE(serving.send(R"({"op":"scroll"})" "\n"));
  const auto request = l.next_request();
  ASSERT_TRUE(request.has_value());
  LineClient idle(l.sock());
  LineClient partial(l.sock());
  ASSERT_TRUE(partial.send(R"({"op":"scr)"));
  LineClient blanks(l.sock());
  ASSERT_TRUE(blanks.send("\n \n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.line(br::kControlLineWait + 10s), std::nullopt);
  EXPECT_TRUE(idle.eof());
  EXPECT_GE(std::chrono::steady_clock::now() - began, br::kControlLineWait - 1s);
  EXPECT_EQ(partial.line(5s), std::nullopt);
  EXPECT_TRUE(partial.eof());
  EXPECT_EQ(blanks.line(5s), std::nullopt);
  EXPECT_TRUE(blanks.eof());
  // The request in service outlived them and is answered.
  EXPECT_FALSE(closed_by_host(serving.fd()));
  l.hub->complete(request->request_id, nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(serving.line(), R"({"ok":true})");
}

// Past its bound of live connections the socket closes a new one at once;
// the ones it holds are served, and so is a new one once a slot is free.
TEST(BrowserControl, LiveConnectionsAreBounded) {
  InProcessListener l;
  std::vector<std::unique_ptr<LineClient>> held;
  for (std::size_t i = 0; i < br::kMaxControlConnections; ++i) {
    held.push_back(std::make_unique<LineClient>(l.sock()));
    ASSERT_TRUE(held.back()->connected());
  }
  LineClient over(l.sock());
  ASSERT_TRUE(over.connected());
  EXPECT_EQ(over.line(br::kControlLineWait / 2), std::nullopt);
  EXPECT_TRUE(over.eof());
  for (const auto& c : held) EXPECT_FALSE(closed_by_host(c->fd()));
  // Each held connection is served.
  ASSERT_TRUE(held[0]->send(R"({"op":"publish_output"})" "\n"));
  EXPECT_EQ(held[0]->line(), R"({"error":"invalid_path","ok":false})");
  held.pop_back();
  EXPECT_TRUE(wait_until([&] {
    LineClient again(l.sock());
    again.send(R"({"op":"publish_output"})" "\n");
    return again.line(2s) == std::optional<std::string>(R"({"error":"invalid_path","ok":false})");
  }, 10s));
}

// A line of exactly the limit is answered whether it ends in LF or in
// CR LF; one byte more ends the connection unanswered with either ending.
TEST(BrowserControl, BothLineEndingsMeasureTheSameLine) {
  InProcessListener l;
  std::string at_limit = R"({"op":"publish_output"})";
  at_limit.append(br::kMaxControlLine - at_limit.size(), ' ');
  for (const char* ending : {"\n", "\r\n"}) {
    const std::string shown = ending[0] == '\r' ? "CR LF" : "LF";
    {
      LineClient c(l.sock());
      ASSERT_TRUE(c.send(at_limit + ending));
      EXPECT_EQ(c.line(), R"({"error":"invalid_path","ok":false})") << shown;
    }
    {
      LineClient c(l.sock());
      ASSERT_TRUE(c.send(at_limit + " " + ending));
      EXPECT_EQ(c.line(), std::nullopt) << shown;
      EXPECT_TRUE(c.eof()) << shown;
    }
  }
}

// Clients that write requests and never read a reply take every slot, and
// their replies stop: each is ended once its reply has made no progress for
// a while, so a new client is served within seconds (the slots come free
// once the host has answered what their sockets take, which the sanitizers
// slow as they slow every request).
TEST(BrowserControl, ClientsThatNeverReadAreEndedAndNewClientsServed) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const auto sock = host.data_dir() / "browser-ctl.sock";
  ASSERT_TRUE(socket_placed(sock));
  const std::string click = R"({"op":"click","ref":"e1"})" "\n";
  std::string burst;
  for (int i = 0; i < 8192; ++i) burst += click;
  std::vector<std::unique_ptr<LineClient>> deaf;
  for (std::size_t i = 0; i < br::kMaxControlConnections; ++i) {
    auto c = std::make_unique<LineClient>(sock);
    ASSERT_TRUE(c->connected());
    // As much of the burst as the socket takes without waiting: far more
    // replies than its buffers hold.
    std::string_view rest = burst;
    while (!rest.empty()) {
      const ssize_t n = ::send(c->fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    deaf.push_back(std::move(c));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] {
    LineClient fresh(sock);
    return fresh.send(click) && fresh.line(1s) == std::optional<std::string>(R"({"error":"lease_required","ok":false})");
  }, kSlowdown * 10s)) << "no new client was served";
  RecordProperty("served_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
  deaf.clear();
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

namespace {

const std::string kCloudSid = "0192a0b0-0000-7000-8000-0000000000c9";

}  // namespace

// Lines already read are each answered, in order, however many came in one
// write; blank lines are skipped and count for nothing.
TEST(BrowserControl, EveryLineOfOneWriteIsAnsweredInOrder) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const auto sock = host.data_dir() / "browser-ctl.sock";
  ASSERT_TRUE(socket_placed(sock));
  const std::string requests[] = {R"({"op":"click","ref":"e1"})", "not json", R"({"op":"publish_output","relativePath":""})"};
  const std::string replies[] = {R"({"error":"lease_required","ok":false})", R"({"error":"forbidden","ok":false})",
                                 R"({"error":"invalid_path","ok":false})"};
  {
    LineClient c(sock);
    std::string burst;
    for (int i = 0; i < 70; ++i) burst += requests[i % 3] + "\n";
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 70; ++i) ASSERT_EQ(c.line(), replies[i % 3]) << i;
    EXPECT_EQ(c.line(200ms), std::nullopt);
    EXPECT_FALSE(c.eof());
  }
  {
    LineClient c(sock);
    ASSERT_TRUE(c.send(std::string(100, '\n') + requests[0] + "\n"));
    EXPECT_EQ(c.line(), replies[0]);
    EXPECT_EQ(c.line(200ms), std::nullopt);
    EXPECT_FALSE(c.eof());
  }
}

// With the host's open-file limit at a desktop session's usual 1,024, idle
// control connections past it, or ones that send a long line without its
// end, cost the host its bound of them and nothing more: the desktop is
// answered meanwhile, a whole turn runs, and the memory they hold stays low.
TEST(BrowserControl, SideConnectionsLeaveTheDesktopItsDescriptors) {
  HostProcess host({}, {}, {}, true, true);
  ASSERT_TRUE(host.ready());
  const auto sock = host.data_dir() / "browser-ctl.sock";
  ASSERT_TRUE(socket_placed(sock));
  rlimit saved{};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit desktop{1024, saved.rlim_max};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &desktop, nullptr), 0);

  {
    std::vector<std::unique_ptr<LineClient>> idle;
    for (int i = 0; i < 1100; ++i) {
      idle.push_back(std::make_unique<LineClient>(sock));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    EXPECT_LT(descriptor_count(host.pid()), 512u);

    const auto began = std::chrono::steady_clock::now();
    ZarkSession::Options o;
    o.session_id = kCloudSid;
    o.clear_events = true;
    ZarkSession s(host.socket(), o);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kSlowdown * 2s);
    ASSERT_EQ(s.sid(), kCloudSid);
    const std::string thread = s.new_thread();
    ASSERT_FALSE(thread.empty());
    const nlohmann::json created = s.call("turn.create", {{"threadId", thread}, {"input", "hello"}});
    ASSERT_EQ(created["type"], "turn.create") << created.dump();
    const auto event = [&](std::string_view type) {
      for (const nlohmann::json& e : s.events)
        if (e["type"] == type) return e;
      for (int i = 0; i < 50; ++i) {
        const nlohmann::json e = s.next();
        if (e.is_null() || e["type"] == type) return e;
      }
      return nlohmann::json();
    };
    const nlohmann::json asked = event("approval.requested");
    ASSERT_FALSE(asked.is_null());
    const nlohmann::json resolved = s.call("approval.resolve", {{"approvalId", asked["payload"].value("approvalId", "")},
                                                                {"actionHash", asked["payload"].value("actionHash", "")},
                                                                {"decision", "allow_once"}});
    ASSERT_EQ(resolved["type"], "approval.resolve") << resolved.dump();
    const nlohmann::json completed = event("turn.completed");
    EXPECT_EQ(completed["payload"].value("outcome", ""), "completed") << completed.dump();

    // Those the host took are closed once their time for a line has passed.
    EXPECT_TRUE(wait_until([&] {
      for (const auto& c : idle)
        if (!closed_by_host(c->fd())) return false;
      return true;
    }, br::kControlLineWait * kSlowdown + 10s));
  }

  // Long lines without their end: the host holds at most its bound of them.
  {
    const std::size_t before = peak_resident_bytes(host.pid());
    const std::string mib(1 << 20, 'x');
    std::vector<std::unique_ptr<LineClient>> long_lines;
    for (int i = 0; i < 300; ++i) long_lines.push_back(std::make_unique<LineClient>(sock));
    // Each sends its mebibyte as far as the host takes it; those it refused
    // fail at once.
    std::vector<std::size_t> sent(long_lines.size(), 0);
    std::vector<bool> failed(long_lines.size(), false);
    EXPECT_TRUE(wait_until([&] {
      bool all = true;
      for (std::size_t i = 0; i < long_lines.size(); ++i) {
        if (sent[i] == mib.size() || failed[i]) continue;
        const ssize_t n = ::send(long_lines[i]->fd(), mib.data() + sent[i], mib.size() - sent[i],
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent[i] += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed[i] = true;
        all = all && (sent[i] == mib.size() || failed[i]);
      }
      return all;
    }, kSlowdown * 30s));
    EXPECT_GE(std::count(sent.begin(), sent.end(), mib.size()), static_cast<long>(br::kMaxControlConnections));
    // Each taken connection reads all it may before it is closed in time.
    EXPECT_TRUE(wait_until([&] {
      for (const auto& c : long_lines)
        if (!closed_by_host(c->fd())) return false;
      return true;
    }, br::kControlLineWait * kSlowdown + 10s));
    const std::size_t after = peak_resident_bytes(host.pid());
    RecordProperty("peak_growth_mib", static_cast<int>((after - before) >> 20));
    EXPECT_LT(after - before, kShadow * (std::size_t{64} << 20)) << "grew by " << ((after - before) >> 20) << " MiB";
  }

  // And the socket serves as before.
  LineClient c(sock);
  ASSERT_TRUE(c.send(R"({"op":"click","ref":"e1"})" "\n"));
  EXPECT_EQ(c.line(), R"({"error":"lease_required","ok":false})");
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.exit_code, 0) << out.err;
}
