// The loopback model endpoint of a runtime started by the test host (a build
// of the host that pins the tests' fake runtime), under clients that cost it:
// another user's flood, chat answers that grow in encoding, runtimes that
// give up, and more connections than the host has descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "deadline_io.hpp"
#include "local_provider_net.hpp"
#include "sanitized.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildOutcome;
using test_support::HostProcess;
using test_support::ZarkSession;
using test_support::descriptor_count;
using test_support::pinned_host;
using test_support::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sanitizers' own work on every step, and their shadow and quarantine
// on every byte held.
constexpr int kSlowdown = test_support::sanitized_or(1, 4);
constexpr std::size_t kShadow = test_support::sanitized_or<std::size_t>(1, 4);

ZarkSession::Options session(std::string id) {
  ZarkSession::Options o;
  o.session_id = std::move(id);
  o.max_frames = 200;
  o.clear_events = true;
  return o;
}

// The endpoint of the runtime that the host started for a session.
std::uint16_t endpoint_of(const HostProcess& host, const std::string& sid) {
  return test_support::endpoint_port(host.data_dir() / "runtime" / "codex-home" / sid);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

const std::string kRequest = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 13\r\n\r\n"
                             R"({"input":"x"})";

// One model request as the runtime makes it: the response's status line and
// the body behind an exact Content-Length, read to the end (kept only when
// `keep`), or none when the endpoint closed without a whole response.
struct Answer {
  std::string status;
  std::uint64_t length = 0;
  std::string body;  // the whole body with `keep`, else its last 256 bytes
};

std::optional<Answer> ask(std::uint16_t port, bool keep = true, std::chrono::seconds limit = 60s) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::optional<Answer> out;
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    const ssize_t n = ::send(fd, kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const auto until = Clock::now() + limit;
  std::string head;
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  Answer a;
  bool in_body = false;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      head.append(piece);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      a.status = head.substr(0, head.find("\r\n"));
      const std::size_t at = head.find("Content-Length: ");
      if (at == std::string::npos || at > end) break;
      a.length = std::stoull(head.substr(at + 16));
      piece = std::string_view(head).substr(end + 4);
      in_body = true;
    }
    got += piece.size();
    a.body.append(piece);
    if (!keep && a.body.size() > 4096) a.body.erase(0, a.body.size() - 256);
  }
  ::close(fd);
  if (in_body && got == a.length) out = std::move(a);
  return out;
}

// A loopback chat server. Every request gets `answer` as the whole response,
// or, with `hold`, nothing: the connection is held until the other side
// closes it. It counts the connections it accepted and those it saw closed.
class ChatServer {
 public:
  ChatServer(std::string answer, bool hold) : answer_(std::move(answer)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ChatServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string got;
    char b[65536];
    // The request: its head and its Content-Length body.
    std::size_t want = std::string::npos;
    while (got.size() < want) {
      const ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        const std::size_t at = got.find("Content-Length: ");
        want = end + 4 + (at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0);
      }
    }
    if (hold_) {
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (stop_) break;
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(c, b, sizeof b, 0) <= 0) {
          ++closed_;
          break;
        }
      }
    } else {
      std::string_view rest = answer_;
      while (!rest.empty()) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(c);
  }

  std::string answer_;
  bool hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
  std::vector<std::thread> served_;  // touched by the accept thread only, joined after it
};

// A whole turn in a new thread of `s`: the message texts, whether the turn
// completed, and otherwise the event that ended it (or why none came) and
// what the runtime noted of its model requests that failed, so that a
// failure names its cause.
struct TurnEnd {
  std::vector<std::string> messages;
  bool completed = false;
  std::string otherwise;
};
TurnEnd turn(const HostProcess& host, ZarkSession& s, std::string_view input) {
  const std::string thread = s.new_thread();
  EXPECT_FALSE(thread.empty());
  const json created = s.call("turn.create", {{"threadId", thread}, {"input", input}});
  EXPECT_EQ(created["type"], "turn.create") << created.dump();
  TurnEnd end;
  const auto ended = [&](const json& e) {
    if (e["type"] == "message.completed") end.messages.push_back(e["payload"].value("text", ""));
    if (e["type"] == "turn.completed") end.completed = true;
    else if (e["type"] == "turn.failed")
      end.otherwise = e.dump() + "; the runtime's failed model requests: " +
                      test_support::read_file(host.data_dir() / "runtime" / "codex-home" / s.sid() /
                                              "ask-model-failures");
    return e["type"] == "turn.completed" || e["type"] == "turn.failed";
  };
  for (const json& e : s.events)
    if (ended(e)) return end;
  for (int i = 0; i < 200; ++i) {
    const json e = s.next();
    if (e.is_null()) {
      end.otherwise = "no event came";
      return end;
    }
    if (ended(e)) return end;
  }
  end.otherwise = "no end in 200 events";
  return end;
}

// ------------------------------------------------------------------ tests

// Another user's connections are refused one by one, each for about what a
// close costs: the runtime's own requests go on being answered at once
// while a flood of them runs and right after it.
TEST(EndpointUnderLoad, AnotherUsersFloodLeavesTheRuntimesRequestsPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  HostProcess host = pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("flooded-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);

  // Eight processes of user nobody connect and close for 10 s; every 64th
  // connection sends a request and checks that it is closed unanswered.
  constexpr auto kFlood = 10s;
  std::vector<pid_t> flooders;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
      const auto until = Clock::now() + kFlood;
      long connections = 0;
      while (Clock::now() < until) {
        const int fd = connect_loopback(port);
        if (fd < 0) continue;
        if (++connections % 64 == 0) {
          (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
          char b[64];
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 5000) != 1) ::_exit(4);   // neither answered nor closed
          if (::recv(fd, b, sizeof b, 0) > 0) ::_exit(5);  // answered
        }
        ::close(fd);
      }
      ::_exit(connections > 0 ? 0 : 6);
    }
    flooders.push_back(pid);
  }

  const std::string preview_tail = "\"type\":\"response.completed\"}\n\n";
  const auto limit = kSlowdown * 1s;
  int asked = 0;
  Clock::duration slowest{};
  const auto flood_ends = Clock::now() + kFlood;
  while (Clock::now() < flood_ends + 2s) {
    const auto began = Clock::now();
    const auto a = ask(port);
    const auto took = Clock::now() - began;
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->body.ends_with(preview_tail));
    slowest = std::max(slowest, took);
    EXPECT_LT(took, limit) << "request " << asked << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ++asked;
    std::this_thread::sleep_until(began + 300ms);
  }
  RecordProperty("slowest_request_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  for (pid_t pid : flooders) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GE(asked, 30);
  // And a turn whose runtime asks the model right after.
  const auto [messages, completed, otherwise] = turn(host, s, "please ask-model");
  EXPECT_TRUE(completed) << otherwise;
  EXPECT_EQ(messages, std::vector<std::string>{"local-ok"});
}

// Fourteen million control characters from the chat server become an
// answer of 420 MB: built a piece at a time, four of them at once hold
// little more than their texts, and the desktop's socket answers all along
// (it waited seconds while whole answers were built).
TEST(EndpointUnderLoad, HugeChatAnswersAreWrittenInPieces) {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  std::string escaped;
  for (int i = 0; i < 2'000'000; ++i) escaped += "\\u0001";
  for (int line = 0; line < 7; ++line) answer += R"(data: {"choices":[{"delta":{"content":")" + escaped + "\"}}]}\n\n";
  answer += "data: [DONE]\n\n";
  escaped = std::string();
  ChatServer chat(std::move(answer), false);
  HostProcess host = pinned_host({"MIRKEL_LOCAL_CHAT_URL=" + chat.url()});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("huge-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);
  EXPECT_EQ(s.call("health.check", json::object())["type"], "health.check");
  const std::size_t before = test_support::peak_resident_bytes(host.pid());
  ASSERT_GT(before, 0u);

  constexpr std::uint64_t kText = 14'000'000;
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> runtimes;
  for (int i = 0; i < 4; ++i)
    runtimes.emplace_back([&] {
      const auto a = ask(port, /*keep=*/false, 300s);
      if (!a) {
        ++failed;
        return;
      }
      // Five copies of the text, each character written as \u0001.
      EXPECT_GT(a->length, 5 * 6 * kText);
      EXPECT_LT(a->length, 5 * 6 * kText + 2048);
      EXPECT_TRUE(a->body.ends_with("\"status\":\"completed\"},\"type\":\"response.completed\"}\n\n"));
      ++answered;
    });
  // Until all four are answered; a runtime that got no answer ends too.
  std::atomic<int> ended{0};
  Clock::duration slowest{};
  int checks = 0;
  while (ended < 4) {
    const auto began = Clock::now();
    const json r = s.call("health.check", json::object());
    const auto took = Clock::now() - began;
    EXPECT_EQ(r["type"], "health.check") << r.dump();
    if (r["type"] != "health.check") break;  // the threads are joined below
    slowest = std::max(slowest, took);
    ++checks;
    std::this_thread::sleep_for(20ms);
    ended = answered + failed;
  }
  for (auto& t : runtimes) t.join();
  EXPECT_EQ(answered, 4);
  EXPECT_GT(checks, 5);
  // Encoding the answers waited on nothing but their own pieces: a check is
  // never held for the seconds that building whole answers took. The figure
  // itself is a goal for a quiet machine; this bound holds on a busy one.
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  RecordProperty("slowest_health_check_ms", static_cast<int>(slowest_ms));
  EXPECT_LT(slowest, kSlowdown * 2s) << slowest_ms << " ms";
  const std::size_t after = test_support::peak_resident_bytes(host.pid());
  RecordProperty("peak_growth_mib", static_cast<int>((after - before) >> 20));
  EXPECT_LT(after - before, kShadow * (std::size_t{256} << 20)) << "grew by " << ((after - before) >> 20) << " MiB";
}

// A runtime that gives its request up (its connection closed) ends the
// request's chat exchange with it: nothing of either is left in the host.
TEST(EndpointUnderLoad, RequestsGivenUpEndTheirChatExchange) {
  ChatServer chat("", /*hold=*/true);
  HostProcess host = pinned_host({"MIRKEL_LOCAL_CHAT_URL=" + chat.url()});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("given-up-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);
  const std::size_t before = descriptor_count(host.pid());

  // Each gives up once its exchange has reached the chat server.
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest.size()));
    EXPECT_TRUE(wait_until([&] { return chat.accepted() == i + 1; }, 10s)) << chat.accepted();
    ::close(fd);
  }
  EXPECT_TRUE(wait_until([&] { return chat.closed() == 20; }, kSlowdown * 2s)) << chat.closed();
  EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) <= before; }, kSlowdown * 2s))
      << descriptor_count(host.pid()) << " against " << before;
}

// Whether the host has ended the connection: its end of stream or its reset
// is there to read, with nothing before it.
bool ended_by_host(int fd) {
  pollfd p{fd, POLLIN, 0};
  char b;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// Twenty connections of the host's own user of each kind that owes the
// endpoint a request and never sends it whole: they neither keep the
// runtime from its model (a new connection takes the place of the one
// whose peer has been silent longest) nor outlive their deadlines.
TEST(EndpointUnderLoad, ConnectionsThatOweTheirRequestLeaveTheRuntimeItsModel) {
  HostProcess host = pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("owed-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);
  const std::size_t before = descriptor_count(host.pid());

  struct Kind {
    const char* name;
    std::string sent;
  };
  const std::vector<Kind> kinds = {
      {"silent", ""},
      {"half a head", "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"},
      {"8 of 100000 body bytes",
       "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{\"input\""},
      {"one chunk", "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "8\r\n{\"input\"\r\n"},
  };
  const auto stalled_at = Clock::now();
  std::vector<std::pair<int, const char*>> stalled;
  for (const Kind& k : kinds)
    for (int i = 0; i < 20; ++i) {
      const int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      if (!k.sent.empty()) {
        ASSERT_EQ(::send(fd, k.sent.data(), k.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.sent.size()));
      }
      stalled.emplace_back(fd, k.name);
    }

  // A second in, while every one of them may still be within its time,
  // and again well past their deadlines: the model turn completes at once.
  for (const auto at : {1s, 10s}) {
    std::this_thread::sleep_until(stalled_at + at);
    const auto began = Clock::now();
    const auto [messages, completed, otherwise] = turn(host, s, "please ask-model");
    const auto took = Clock::now() - began;
    EXPECT_TRUE(completed) << at.count() << " s in: " << otherwise;
    EXPECT_EQ(messages, std::vector<std::string>{"local-ok"}) << at.count() << " s in";
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, kSlowdown * 2s) << at.count() << " s in: " << took_ms << " ms";
    RecordProperty("turn_ms_" + std::to_string(at.count()) + "s_in", static_cast<int>(took_ms));
  }
  // Past their deadlines the host has ended every one, and holds no more
  // descriptors than before them.
  for (const auto& [fd, name] : stalled) {
    EXPECT_TRUE(ended_by_host(fd)) << name;
  }
  EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) <= before; }, kSlowdown * 2s))
      << descriptor_count(host.pid()) << " against " << before;
  for (const auto& [fd, name] : stalled) ::close(fd);
}

// Clients of the host's own user that owe the endpoint their requests and
// come back as soon as they are cut: silent ones send nothing, trickling
// ones a head that announces a body of `announced` bytes and then one byte
// of it every `every`. One thread serves them all; it counts the
// connections they made.
class OwingCrowd {
 public:
  OwingCrowd(std::uint16_t port, int silent, int trickling, Clock::duration every = 2s,
             std::uint64_t announced = 100000)
      : port_(port),
        every_(every),
        head_("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(announced) +
              "\r\n\r\n") {
    for (int i = 0; i < silent + trickling; ++i) members_.push_back(Member{-1, i >= silent, {}});
    for (Member& m : members_) open(m);
    thread_ = std::thread([this] { run(); });
  }
  ~OwingCrowd() { stop(); }
  // Ends every member's connection, and their coming back.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (Member& m : members_)
      if (m.fd >= 0) ::close(std::exchange(m.fd, -1));
  }
  long connections() const { return connections_; }
  int size() const { return static_cast<int>(members_.size()); }

 private:
  struct Member {
    int fd;
    bool trickles;
    Clock::time_point next_byte;
  };

  void open(Member& m) {
    m.fd = connect_loopback(port_);
    if (m.fd < 0) return;
    ++connections_;
    if (m.trickles) {
      (void)::send(m.fd, head_.data(), head_.size(), MSG_NOSIGNAL);
      m.next_byte = Clock::now() + every_;
    }
  }
  void reopen(Member& m) {
    if (m.fd >= 0) ::close(m.fd);
    open(m);
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stop_) {
      polled.clear();
      for (Member& m : members_) {
        if (m.fd < 0) open(m);
        polled.push_back({m.fd, POLLIN, 0});
      }
      ::poll(polled.data(), polled.size(), 50);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        char b[256];
        // Cut by the host: back at once.
        if (polled[i].revents != 0 && ::recv(m.fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
          reopen(m);
        } else if (m.trickles && now >= m.next_byte) {
          if (::send(m.fd, "x", 1, MSG_NOSIGNAL) != 1) reopen(m);
          else m.next_byte += every_;
        }
      }
    }
  }

  std::uint16_t port_;
  Clock::duration every_;
  std::string head_;
  std::vector<Member> members_;  // touched by the thread once it runs
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::thread thread_;
};

// Thirty-two silent clients that come back at once whenever they are cut,
// and twenty that trickle a body, never take the place of a request on its
// way: ten model requests of 1 MB in a row, each written whole by the
// runtime, are all answered. And they are cut only once they have been
// silent a while, not as fast as they can come back.
TEST(EndpointUnderLoad, RequestsOnTheirWayKeepTheirPlaceAmongClientsThatOwe) {
  HostProcess host = pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("crowded-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);

  OwingCrowd crowd(port, 32, 20);
  ASSERT_GE(crowd.connections(), crowd.size());
  const long connections_before = crowd.connections();
  const auto began = Clock::now();
  int answered = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    const auto asked = Clock::now();
    const auto [messages, completed, otherwise] = turn(host, s, "please ask-model pad 1048576");
    slowest = std::max(slowest, Clock::now() - asked);
    EXPECT_TRUE(completed) << "request " << i << ": " << otherwise;
    if (completed && messages == std::vector<std::string>{"local-ok"}) ++answered;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const long cycled = crowd.connections() - connections_before;
  EXPECT_EQ(answered, 10);
  RecordProperty("ms_for_10_requests", static_cast<int>(seconds * 1000));
  RecordProperty("slowest_turn_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  RecordProperty("connections_cycled", static_cast<int>(cycled));
  // A client is cut once it has owed in silence for a while, so each comes
  // back about once a second at most; cutting them as fast as they come back
  // is thousands of connections a second.
  EXPECT_LE(cycled, static_cast<long>(crowd.size() * (seconds * 2 + 4))) << cycled << " in " << seconds << " s";
}

// Sixteen clients that each announce a body of 2,000,000 bytes and then
// send one byte of it every half second, or every 0.9 s, coming back as
// soon as they are cut: they never go quiet long enough to count as silent,
// but each falls behind the pace a request is owed at within seconds of
// taking its place and gives it up, so the runtime's three model requests
// of 1 MB are all answered within its own 30 s limit.
TEST(EndpointUnderLoad, BodiesTrickledAByteAtATimeGiveTheirPlaceToTheRuntime) {
  HostProcess host = pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("trickled-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);
  const std::size_t before = descriptor_count(host.pid());
  const auto places = static_cast<int>(local_provider::kMaxEndpointConnections);

  for (const auto every : {500ms, 900ms}) {
    SCOPED_TRACE("a byte every " + std::to_string(every.count()) + " ms");
    OwingCrowd crowd(port, 0, places, every, 2'000'000);
    // They hold every place before the runtime asks.
    ASSERT_TRUE(wait_until([&] { return descriptor_count(host.pid()) >= before + places; }, kSlowdown * 5s));
    const long connections_before = crowd.connections();
    Clock::duration slowest{};
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
      const auto began = Clock::now();
      const auto [messages, completed, otherwise] = turn(host, s, "please ask-model pad 1048576");
      const auto took = Clock::now() - began;
      slowest = std::max(slowest, took);
      EXPECT_TRUE(completed) << "request " << i << ": " << otherwise;
      EXPECT_LT(took, 30s) << "request " << i;
      if (completed && messages == std::vector<std::string>{"local-ok"}) ++answered;
    }
    EXPECT_EQ(answered, 3);
    RecordProperty("slowest_turn_ms_byte_every_" + std::to_string(every.count()) + "ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    RecordProperty("connections_cycled_byte_every_" + std::to_string(every.count()) + "ms",
                   static_cast<int>(crowd.connections() - connections_before));
    crowd.stop();
    // Their connections all end with them.
    EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) <= before; }, kSlowdown * 5s))
        << descriptor_count(host.pid()) << " against " << before;
  }
}

// Runtime-side connections that read the start of a long answer and then
// go away, or stay and read no more, give their slots and their answers
// back: the runtime's next request is served and the host's descriptors are
// back to their count, at once for the ones that went away and once the
// reply has made no progress for a while for the others.
TEST(EndpointUnderLoad, AnswersLeftUnreadGiveTheirSlotsBack) {
  constexpr std::size_t kText = 14'000'000;
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  answer += R"(data: {"choices":[{"delta":{"content":")" + std::string(kText, 'a') + "\"}}]}\n\n";
  answer += "data: [DONE]\n\n";
  ChatServer chat(std::move(answer), false);
  HostProcess host = pinned_host({"MIRKEL_LOCAL_CHAT_URL=" + chat.url()});
  ASSERT_TRUE(host.ready());
  ZarkSession s(host.socket(), session("unread-session"));
  const std::uint16_t port = endpoint_of(host, s.sid());
  ASSERT_NE(port, 0);
  const std::size_t before = descriptor_count(host.pid());

  for (const bool stay : {false, true}) {
    SCOPED_TRACE(stay ? "readers that stay" : "readers that close");
    std::vector<int> readers(local_provider::kMaxEndpointConnections, -1);
    std::vector<std::thread> threads;
    std::atomic<int> read_enough{0};
    for (int& fd : readers)
      threads.emplace_back([&] {
        fd = connect_loopback(port);
        if (fd < 0) return;
        (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
        std::size_t got = 0;
        std::vector<char> buf(65536);
        while (got < buf.size()) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size() - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got == buf.size()) ++read_enough;
        if (!stay) ::close(std::exchange(fd, -1));
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(read_enough, static_cast<int>(local_provider::kMaxEndpointConnections));

    // The runtime's next request: its answer begins.
    const auto left = Clock::now();
    const auto bound = (stay ? async_util::kReplyStall : std::chrono::seconds(0)) + kSlowdown * 2s;
    EXPECT_TRUE(wait_until([&] {
      const int fd = connect_loopback(port);
      if (fd < 0) return false;
      std::string head;
      if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size()))
        while (head.find("\r\n") == std::string::npos) {
          char b[256];
          const ssize_t n = ::recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          head.append(b, static_cast<std::size_t>(n));
        }
      ::close(fd);
      return head.starts_with("HTTP/1.1 200 ");
    }, std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
    RecordProperty(stay ? "served_after_stay_ms" : "served_after_close_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count()));
    EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) <= before; }, kSlowdown * 2s))
        << descriptor_count(host.pid()) << " against " << before;
    for (int fd : readers)
      if (fd >= 0) ::close(fd);
  }
}

// With the host's open-file limit at a desktop session's usual 1,024, more
// stalled connections to a runtime's endpoint than that take only the
// endpoint's own few: that runtime's model requests are answered, and a
// desktop that connects meanwhile too.
TEST(EndpointUnderLoad, StalledConnectionsTakeOnlyTheEndpointsOwnDescriptors) {
  HostProcess host = pinned_host({"MIRKEL_FORCE_LOCAL_PREVIEW=1"});
  ASSERT_TRUE(host.ready());
  // The session stays connected: its runtime and endpoint live as long.
  ZarkSession first(host.socket(), session("stalled-session"));
  const std::uint16_t port = endpoint_of(host, first.sid());
  ASSERT_NE(port, 0);
  rlimit saved{};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit desktop{1024, saved.rlim_max};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &desktop, nullptr), 0);

  std::vector<int> stalled;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) continue;
    (void)::send(fd, "P", 1, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  EXPECT_GT(stalled.size(), 1000u);
  EXPECT_LT(descriptor_count(host.pid()), 512u);

  // The runtime whose endpoint they stall still has its model.
  const auto [messages, completed, otherwise] = turn(host, first, "please ask-model");
  EXPECT_TRUE(completed) << otherwise;
  EXPECT_EQ(messages, std::vector<std::string>{"local-ok"});
  // And a desktop that connects meanwhile (taking the host over from the
  // first connection) is answered at once.
  const auto began = Clock::now();
  ZarkSession::Options o = session("second-session");
  ZarkSession second(host.socket(), o);
  EXPECT_LT(Clock::now() - began, kSlowdown * 2s);
  EXPECT_EQ(second.sid(), "second-session");

  for (int fd : stalled) ::close(fd);
  const ChildOutcome out = host.stop();
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

}  // namespace
