// The IPC listener, frame reader and dispatcher, driven over the real socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "process_tree.hpp"

using namespace test_support;
using nlohmann::json;

namespace {

json parse(const std::optional<std::string>& body) {
  EXPECT_TRUE(body.has_value());
  return body ? json::parse(*body) : json();
}

}  // namespace

TEST(ServerLoop, FrameLengthLimits) {
  HostProcess host;
  ASSERT_TRUE(host.ready());

  for (std::uint32_t bad : {0u, 1'048'577u}) {
    FramedClient c(host.socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_raw(FramedClient::prefix(bad)));
    EXPECT_TRUE(c.closed_by_host()) << bad;  // closed without a reply
  }

  // A body of exactly 1,048,576 bytes is read and answered.
  FramedClient c(host.socket());
  std::string body = R"({"messageId":"big")";
  body += std::string(1'048'576 - body.size() - 1, ' ');
  body += "}";
  ASSERT_EQ(body.size(), 1'048'576u);
  ASSERT_TRUE(c.send_frame(body));
  json reply = parse(c.read_frame());
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["correlationId"], "big");
}

TEST(ServerLoop, AnUnknownTypeFillingAWholeFrameIsAnsweredShortened) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  const std::string shell = command_body("", "long-type", "{}");
  const std::string type(1'048'576 - shell.size(), 'q');
  const std::string body = command_body(type, "long-type", "{}");
  ASSERT_EQ(body.size(), 1'048'576u);
  ASSERT_TRUE(c.send_frame(body));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["correlationId"], "long-type");
  EXPECT_EQ(r["payload"]["code"], "UNKNOWN_COMMAND");
  EXPECT_EQ(r["payload"]["safeMessage"], "unknown command type rejected: " + std::string(128, 'q') + "...");
  ASSERT_TRUE(c.send_frame(command_body("health.check", "after", "{}")));
  EXPECT_EQ(parse(c.read_frame())["correlationId"], "after");
}

TEST(ServerLoop, ParseErrorsAreAnsweredAndTheConnectionStays) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());

  ASSERT_TRUE(c.send_frame("{"));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["kind"], "response");
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["version"], "1.1");
  EXPECT_EQ(r["correlationId"], "");
  EXPECT_EQ(r["payload"]["code"], "INVALID_ENVELOPE");
  EXPECT_EQ(r["payload"]["safeMessage"].get<std::string>().rfind("envelope is not valid JSON: ", 0), 0u);

  // A readable messageId is salvaged from an envelope that fails.
  ASSERT_TRUE(c.send_frame(R"({"protocol":"nope","messageId":"abc"})"));
  r = parse(c.read_frame());
  EXPECT_EQ(r["correlationId"], "abc");
  // A numeric messageId is not.
  ASSERT_TRUE(c.send_frame(R"({"messageId":5})"));
  EXPECT_EQ(parse(c.read_frame())["correlationId"], "");

  // A response or event from the client gets no reply; the next command does.
  std::string response = command_body("health.check", "r1", "{}");
  response.replace(response.find("\"command\""), 9, "\"response\"");
  ASSERT_TRUE(c.send_frame(response));
  ASSERT_TRUE(c.send_frame(command_body("health.check", "h1", "{}")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["correlationId"], "h1");
}

TEST(ServerLoop, SplitFrameIsDispatchedOnce) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());
  const std::string body = command_body("health.check", "split", "{}");
  const std::string frame = FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
  ASSERT_TRUE(c.send_raw(frame.substr(0, 2)));  // inside the length prefix
  std::this_thread::sleep_for(1100ms);           // a tick passes in between
  ASSERT_TRUE(c.send_raw(frame.substr(2, 30)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send_raw(frame.substr(32)));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["correlationId"], "split");
  EXPECT_FALSE(c.read_frame(300ms).has_value());  // exactly one reply
}

TEST(ServerLoop, HandshakeGateAndDuplicates) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  FramedClient c(host.socket());

  ASSERT_TRUE(c.send_frame(command_body("health.check", "m1", "{}")));
  json r = parse(c.read_frame());
  EXPECT_EQ(r["type"], "health.check");
  EXPECT_EQ(r["version"], "1.0");  // nothing negotiated yet
  EXPECT_EQ(r["sessionId"], "");
  EXPECT_EQ(r["payload"], json::parse(R"({"ok":true,"handshakeComplete":false})"));

  ASSERT_TRUE(c.send_frame(command_body("thread.list", "m2", "{}")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["version"], "1.1");
  EXPECT_EQ(r["payload"]["code"], "HANDSHAKE_REQUIRED");
  EXPECT_EQ(r["payload"]["category"], "auth");
  EXPECT_EQ(r["payload"]["retryable"], true);

  // The id was recorded before the gate refused it.
  ASSERT_TRUE(c.send_frame(command_body("health.check", "m2", "{}")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["payload"]["code"], "DUPLICATE_MESSAGE_ID");
  EXPECT_EQ(r["correlationId"], "m2");

  ASSERT_TRUE(c.send_frame(command_body("session.close", "m3", "null")));
  r = parse(c.read_frame());
  EXPECT_EQ(r["payload"], json::parse(R"({"closed":true})"));
  ASSERT_TRUE(c.send_frame(command_body("session.open", "m4", "{}")));
  EXPECT_EQ(parse(c.read_frame())["payload"]["code"], "HANDSHAKE_REQUIRED");
}

// A newer local connection ends the session before it while that session's
// reader still waits on its socket: clients that connect, send a burst and
// reconnect at once make that happen many times a second.
TEST(ServerLoop, ReconnectingClientsLeaveTheHostServing) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::atomic<int> connections{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        FramedClient c(host.socket());
        if (!c.connected()) continue;
        ++connections;
        std::string burst;
        for (int i = 0; i < 50; ++i) {
          const std::string id = "c" + std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(i);
          const std::string body = command_body("health.check", id, "{}");
          burst += FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
        }
        // Either side may end first: a refused send or an early close is
        // part of the run.
        if (c.send_raw(burst) && round % 2 == 0) c.read_frame(200ms);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_GT(connections.load(), 8);

  ZarkSession after(host.socket());
  EXPECT_FALSE(after.sid().empty());
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// The runtime exits while the client is half-way through a frame: the
// session ends, its connection is closed, and the host takes the next one.
TEST(ServerLoop, RuntimeExitEndsTheSessionWhileItsReaderIsMidFrame) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  for (int round = 0; round < 3; ++round) {
    ZarkSession s(host.socket());
    ASSERT_FALSE(s.sid().empty());
    ASSERT_TRUE(s.client().send_raw(FramedClient::prefix(64).substr(0, 2)));
    const auto runtimes = process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
    ASSERT_FALSE(runtimes.empty());
    for (std::uint32_t pid : runtimes) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(s.client().closed_by_host()) << round;
  }
  ZarkSession after(host.socket());
  EXPECT_FALSE(after.sid().empty());
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// The shutdown closes the listener before it stops the descendants: once
// the runtime has been signalled, no connection is taken any more.
TEST(ServerLoop, ShutdownStopsAcceptingBeforeItStopsTheRuntimes) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket());
  const auto runtimes = process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
  ASSERT_EQ(runtimes.size(), 1u);
  const std::string stat = "/proc/" + std::to_string(runtimes[0]) + "/stat";
  // Gone, or a zombie that the host has not reaped.
  auto runtime_ended = [&] {
    const std::string text = read_file(stat);
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
  };
  ASSERT_FALSE(runtime_ended());
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until(runtime_ended, 10s));
  FramedClient late(host.socket());
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(host.stop().exit_code, 0);
}

namespace {

// The host's own children (its runtimes), running or not yet reaped.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (std::uint32_t pid : process_tree::descendant_pids(static_cast<std::uint32_t>(parent))) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

bool in_proc(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat"); }

// A connection that says hello and then sends "health.check" without ever
// reading, until the host takes no more: its session is stuck writing the
// answers, so it outlives the newer connections' asking it to end, and keeps
// its runtime. The descriptor, or -1.
int stuck_session(const std::filesystem::path& socket, const std::string& tag) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  const std::string hello = command_body(
      "client.hello", tag,
      R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})");
  std::string bytes = FramedClient::prefix(static_cast<std::uint32_t>(hello.size())) + hello;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  bytes.clear();
  std::size_t off = 0;
  for (int n = 0; n < 200'000; ++n) {
    if (off == bytes.size()) {
      bytes.clear();
      off = 0;
      const std::string body = command_body("health.check", tag + "-" + std::to_string(n), "{}");
      bytes = FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
    }
    const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    // The host has stopped reading; a loaded machine can pause it for a
    // while, which must not pass for a session stuck writing.
    if (::poll(&p, 1, 1000) == 0) break;
  }
  return fd;
}

}  // namespace

// Sessions that end together stop their runtimes' trees off the workers: a
// fresh connection is answered while those trees are still in their grace,
// and every runtime is reaped afterwards.
TEST(ServerLoop, SessionsEndingTogetherLeaveTheHostAnswering) {
  constexpr int kSessions = 8;
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::vector<int> clients;
  for (int i = 0; i < kSessions; ++i) clients.push_back(stuck_session(host.socket(), "s" + std::to_string(i)));
  const std::vector<pid_t> runtimes = children_of(host.pid());
  ASSERT_GE(runtimes.size(), 4u) << "too few sessions got stuck writing";

  for (int fd : clients) ::close(fd);  // their writes fail: every session ends at once
  FramedClient probe(host.socket());
  ASSERT_TRUE(probe.connected());
  ASSERT_TRUE(probe.send_frame(command_body("health.check", "probe", "{}")));
  const json r = parse(probe.read_frame());
  const auto unreaped = std::count_if(runtimes.begin(), runtimes.end(), in_proc);
  EXPECT_EQ(r["correlationId"], "probe") << r.dump();
  EXPECT_GT(unreaped, static_cast<std::ptrdiff_t>(runtimes.size() / 2)) << "the answer waited for the trees' stops";

  EXPECT_TRUE(wait_until([&] { return std::none_of(runtimes.begin(), runtimes.end(), in_proc); }, 10s));
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// SIGTERM with many sessions there: the host exits 0 and leaves nothing
// behind. The test adopts whatever the host would orphan, so a runtime left
// running or a zombie left unreaped by the host comes back here.
TEST(ServerLoop, SigtermWithManySessionsLeavesNoProcessBehind) {
  constexpr int kSessions = 8;
  struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } adopt;
  std::vector<int> clients;
  {
    HostProcess host;
    ASSERT_TRUE(host.ready());
    for (int i = 0; i < kSessions; ++i) clients.push_back(stuck_session(host.socket(), "s" + std::to_string(i)));
    const auto tree = process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));
    ASSERT_GE(tree.size(), 4u) << "too few sessions got stuck writing";

    const ChildOutcome out = host.stop();
    EXPECT_EQ(out.term_signal, 0) << out.err;
    EXPECT_EQ(out.exit_code, 0) << out.err;
    for (std::uint32_t pid : tree) {
      const auto p = static_cast<pid_t>(pid);
      int status = 0;
      EXPECT_EQ(::waitpid(p, &status, WNOHANG), -1) << pid << " was left behind by the host";
      if (in_proc(p)) {
        ::kill(p, SIGKILL);
        ::waitpid(p, &status, 0);
      }
    }
  }
  for (int fd : clients) ::close(fd);
}
