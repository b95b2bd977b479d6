// The IPC listener, frame reader and dispatcher, driven over the real socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include "sanitized.hpp"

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

// The host's open descriptor numbers.
std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    fds.push_back(std::stoi(it->path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// What descriptor `fd` of `pid` refers to; empty when it is not open.
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Not gone from /proc yet: running, or ended and not reaped. An entry can
// vanish while it is looked at, so the look never throws.
bool in_proc(pid_t pid) {
  std::error_code ec;
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat", ec);
}

const char* const kHello =
    R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})";

std::string frame_of(const std::string& body) {
  return FramedClient::prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// A connection that says hello and then sends "health.check" in bulk
// without ever reading, until the host has taken nothing for `stall`: the
// host is then stuck writing answers that are never read. The descriptor,
// or -1.
int flooding_client(const std::filesystem::path& socket, const std::string& tag, std::chrono::milliseconds stall) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string bytes = frame_of(command_body("client.hello", tag, kHello));
  for (int n = 0; n < 5000; ++n) bytes += frame_of(command_body("health.check", tag + "-" + std::to_string(n), "{}"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 65536), MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) == 0) break;
  }
  return fd;
}

// A session whose loop waits on its runtime: after the hello the runtime is
// stopped and a thread asked for, whose start gets no answer. A newer
// connection takes the session over, but its loop stays in that call until
// the runtime answers or goes. `runtimes` holds the runtimes stopped so far;
// this one is added.
std::unique_ptr<ZarkSession> stalled_session(const HostProcess& host, std::vector<pid_t>& runtimes) {
  auto s = std::make_unique<ZarkSession>(host.socket());
  for (pid_t pid : children_of(host.pid())) {
    if (std::find(runtimes.begin(), runtimes.end(), pid) != runtimes.end()) continue;
    ::kill(pid, SIGSTOP);
    runtimes.push_back(pid);
  }
  EXPECT_TRUE(s->client().send_frame(command_body("thread.create", "stalled", "{}", s->sid())));
  return s;
}

// Hello, a thread and a whole turn, its approval granted.
void complete_a_turn(const std::filesystem::path& socket) {
  ZarkSession s(socket);
  ASSERT_FALSE(s.sid().empty());
  const std::string thread = s.new_thread();
  ASSERT_FALSE(thread.empty());
  const json started = s.call("turn.create", {{"threadId", thread}, {"input", "hello"}});
  ASSERT_EQ(started["type"], "turn.create") << started.dump();
  json asked;
  for (const json& e : s.events)
    if (e["type"] == "approval.requested") asked = e;
  for (int i = 0; i < 50 && asked.is_null(); ++i)
    if (json e = s.next(); e.is_null() || e["type"] == "approval.requested") asked = e;
  ASSERT_FALSE(asked.is_null());
  s.events.clear();
  const json resolved = s.call("approval.resolve", {{"approvalId", asked["payload"]["approvalId"]},
                                                    {"actionHash", asked["payload"]["actionHash"]},
                                                    {"decision", "allow_once"}});
  ASSERT_EQ(resolved["type"], "approval.resolve") << resolved.dump();
  std::string outcome;
  for (const json& e : s.events)
    if (e["type"] == "turn.completed") outcome = e["payload"].value("outcome", "");
  for (int i = 0; i < 50 && outcome.empty(); ++i) {
    const json e = s.next();
    if (e.is_null()) break;
    if (e["type"] == "turn.completed") outcome = e["payload"].value("outcome", "");
  }
  EXPECT_EQ(outcome, "completed");
}

}  // namespace

// A client that floods the host and reads nothing costs its own socket and
// nothing more: each newer client takes over, and the older loop, stuck
// writing, ends all the same, its runtime stopped. With few descriptors the
// host would otherwise run out of them and refuse every new runtime.
TEST(ServerLoop, ClientsThatFloodWithoutReadingCostOnlyTheirSockets) {
  HostProcess host;
  ASSERT_TRUE(host.ready());
  const rlimit few{256, 256};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> clients;
  for (int i = 0; i < 120; ++i) {
    clients.push_back(flooding_client(host.socket(), "f" + std::to_string(i), 50ms));
    ASSERT_GE(clients.back(), 0) << i;
  }
  // The last flooder's runtime, and what the reaper has not finished yet.
  EXPECT_TRUE(wait_until([&] { return children_of(host.pid()).size() <= 3; }, test_support::kHostWait))
      << children_of(host.pid()).size() << " runtimes";
  complete_a_turn(host.socket());
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
  for (int fd : clients) ::close(fd);
}

// Sessions that end together stop their runtimes' trees off the workers.
// Eight sessions wait on runtimes that answer nothing, each taken over by
// the next and the last by a probe; the runtimes are killed at once, and
// their sessions end in one burst. Once every one of those clients has seen
// its connection close, the probe is answered while the trees are still in
// their grace: the ends did not hold the workers.
TEST(ServerLoop, SessionsEndingTogetherLeaveTheHostAnswering) {
  constexpr int kSessions = 8;
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::vector<pid_t> runtimes;
  std::vector<std::unique_ptr<ZarkSession>> clients;
  for (int i = 0; i < kSessions; ++i) clients.push_back(stalled_session(host, runtimes));
  ASSERT_EQ(runtimes.size(), static_cast<std::size_t>(kSessions));
  FramedClient probe(host.socket());
  ASSERT_TRUE(probe.connected());

  for (pid_t pid : runtimes) ::kill(pid, SIGKILL);
  for (auto& c : clients) ASSERT_TRUE(c->client().closed_by_host()) << "a session did not end";
  ASSERT_TRUE(probe.send_frame(command_body("health.check", "probe", "{}")));
  const json r = parse(probe.read_frame());
  const auto unreaped = std::count_if(runtimes.begin(), runtimes.end(), in_proc);
  EXPECT_EQ(r["correlationId"], "probe") << r.dump();
  EXPECT_GT(unreaped, 0) << "the sessions' ends waited for their trees' stops";

  EXPECT_TRUE(wait_until([&] { return std::none_of(runtimes.begin(), runtimes.end(), in_proc); }, 10s));
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.term_signal, 0) << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

// SIGTERM with many sessions there, each waiting on a runtime that answers
// nothing: the host exits 0 and leaves nothing behind. The test adopts
// whatever the host would orphan, so a runtime left running or a zombie left
// unreaped by the host comes back here.
TEST(ServerLoop, SigtermWithManySessionsLeavesNoProcessBehind) {
  constexpr int kSessions = 8;
  struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } adopt;
  std::vector<std::unique_ptr<ZarkSession>> clients;
  HostProcess host;
  ASSERT_TRUE(host.ready());
  std::vector<pid_t> runtimes;
  for (int i = 0; i < kSessions; ++i) clients.push_back(stalled_session(host, runtimes));
  ASSERT_EQ(runtimes.size(), static_cast<std::size_t>(kSessions));
  const auto tree = process_tree::descendant_pids(static_cast<std::uint32_t>(host.pid()));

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

// A connection accepted into the last free descriptor leaves none for its
// writer: the host waits for one, as it waits out a full table at accept,
// and answers the client once one is free. Local and cloud alike.
TEST(ServerLoop, AConnectionGivenTheLastDescriptorIsAnsweredOnceOneIsFree) {
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    HostProcess host({}, {}, {}, true, cloud);
    ASSERT_TRUE(host.ready());
    // An idle host: its descriptors stay as they are until a client comes.
    // The limit is set so that exactly one number below it is free.
    const std::vector<int> used = open_descriptors(host.pid());
    int free_fd = -1;
    for (int n = 0; free_fd < 0; ++n)
      if (!std::binary_search(used.begin(), used.end(), n)) free_fd = n;
    rlimit saved{};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    const rlimit one_slot{static_cast<rlim_t>(free_fd) + 1, saved.rlim_max};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &one_slot, nullptr), 0);

    const std::string sid = "0192a0b0-0000-7000-8000-00000000000" + std::string(cloud ? "1" : "0");
    FramedClient c(host.socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_frame(cloud ? command_body("client.hello", "last", kHello, sid)
                                   : command_body("health.check", "last", "{}")));
    const auto held = [&] { return descriptor_target(host.pid(), free_fd).rfind("socket:", 0) == 0; };
    ASSERT_TRUE(wait_until([&] { return held() || c.closed_by_host(1ms); }, 10s));
    ASSERT_TRUE(held()) << "the connection was dropped for want of a descriptor";
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    const json r = parse(c.read_frame());
    EXPECT_EQ(r["correlationId"], "last") << r.dump();
    EXPECT_EQ(r["type"], cloud ? "client.hello" : "health.check") << r.dump();
    const ChildOutcome out = host.stop();
    EXPECT_EQ(out.exit_code, 0) << out.err;
  }
}

