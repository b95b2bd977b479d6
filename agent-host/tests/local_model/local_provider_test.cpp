/*
 * Tests the local model provider: reading the broker descriptor into a process-wide cell, reading
 * the chat settings from environment variables, HTTP/1.0 probes of two loopback ports, choosing a
 * LocalKind, building the preview SSE body, proxying chat completions, and forwarding to a broker.
 * FakeServer threads play scripted responses on loopback sockets and record each request, so the
 * tests can check the exact bytes the provider sends. Each coroutine runs to completion on a fresh
 * io_context through run(). Cases that store a broker run in a forked child, because the stored
 * value lasts as long as the process. Timing checks bound each deadline from both sides.
 */
#include "local_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "local_provider_net.hpp"
#include "zark/json.hpp"
#include "zark/unicode.hpp"

namespace {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
namespace json = zark::json;
using namespace local_provider;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ helpers

// The broker cell lives for the whole process, so every case that fills it
// runs in a forked child of its own and reports through its exit status.
int in_child(const std::function<int()>& body) {
  // The child runs the body and leaves through _exit, which skips atexit handlers and stdio
  // flushing. As a result, the child neither repeats the parent's buffered output nor runs gtest
  // teardown.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  // A failed fork reports -1, which the callers' EXPECT_EQ(code, 0) treats as a failure.
  if (pid < 0) return -1;
  int status = 0;
  pid_t got;
  // waitpid is retried when a signal interrupts it, so a stray signal is not taken as a lost
  // child.
  do got = ::waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  // Only a normal exit counts. A child killed by a signal gives -1, which keeps it apart from the
  // codes 90 to 94 that the bodies return to show which check failed.
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A descriptor at `at` (or the lowest free number from 10) holding `bytes`,
// its writing end already closed.
int descriptor_holding(const std::string& bytes, int at = -1) {
  // Both ends are close-on-exec, so child processes started elsewhere in the test do not inherit
  // the pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
  // The buffer was enlarged to 1 << 16 = 65536 bytes just before this. A single blocking write
  // with no reader yet must fit in the pipe, and the largest payload, just over 4096 bytes, does.
  // A short write gives -1.
  if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  ::close(fds[1]);
  // If the pipe already landed on the wanted number, dup2 would do nothing and the close after it
  // would close the very descriptor being returned.
  if (fds[0] == at) return at;
  // With `at` given, dup2 places the pipe at exactly that number without close-on-exec; for
  // example, at = 3 gives descriptor 3. Otherwise F_DUPFD_CLOEXEC takes the lowest free number
  // from 10 up.
  const int fd = at >= 0 ? ::dup2(fds[0], at) : ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  // The original read end was closed just before this, so only the returned descriptor refers to
  // the pipe. A later is_open check therefore shows whether the code under test closed it.
  return fd;
}

// F_GETFD fails with EBADF on a descriptor that is not open, so this tests only whether the number
// is open, not what it refers to.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup outlives the caller's variables and never reads
  // the real process environment. A name that is absent gives nullopt, which is how the tests
  // model an unset variable.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs one coroutine to its end on a fresh context.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  // The handler takes the coroutine's value. The exception pointer is not examined.
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
  // run() returns once the spawned coroutine and all the work it started have finished. The
  // context is fresh, so no other test's handlers run here.
  io.run();
  return std::move(*out);
}

SocketAddress loopback(std::uint16_t port) { return SocketAddress::ipv4({127, 0, 0, 1}, port); }

// A port on which nothing listens: bound once to learn it, then closed.
std::uint16_t refused_port() {
  // Binding with sin_port left at zero lets the kernel pick an ephemeral port. getsockname then
  // reads that port back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket was closed without listen(), so a connect to this port on loopback is refused
  // rather than left hanging.
  return ntohs(a.sin_port);
}

// A loopback HTTP peer on its own thread. Each accepted connection gets the
// next script: its request is read (head, then Content-Length bytes), the
// response is sent, and the connection is held open for `hold` or until the
// peer closes it. Every wait is bounded, so a failing test cannot hang.
class FakeServer {
 public:
  // One scripted connection. The response bytes are sent exactly as written, with no framing
  // added, and a hold of zero closes the connection right after sending.
  struct Script {
    std::string response;
    std::chrono::milliseconds hold{0};
  };

  // Port 0 picks a free one; `serve` false only listens, never accepting.
  FakeServer(std::uint16_t port, std::vector<Script> scripts, bool serve = true) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // If bind, listen or getsockname fails, fd_ becomes -1 and no thread starts. listening() then
    // reports false, which the fixed-port test uses to skip.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // When port 0 was asked for, this records the port the kernel actually chose.
    port_ = ntohs(a.sin_port);
    // With serve false there is a listening socket with a backlog of 16 but no accept. The kernel
    // still completes the handshake, so a client connects and then waits for an answer that never
    // comes.
    if (serve) thread_ = std::thread([this] { loop(); });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  // Setting stop_ makes each wait() give up within one 20 ms poll slice, so the join returns
  // promptly even with scripts still unplayed.
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // accepted_ is atomic, so tests may read it while loop() is still running.
  int accepted() const { return accepted_; }
  // Waits until every script has been played (or the server gave up).
  void join() {
    // This blocks until loop() returns: either every script was played or a wait ran out. The
    // server stays bound until it is destroyed.
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> requests() {
    // The vector is returned as a copy taken under mu_, because the server thread appends to it.
    std::lock_guard lock(mu_);
    return requests_;
  }
  // How long after its response each connection's peer took to close it
  // (none: the hold ran out first).
  std::vector<std::optional<std::chrono::milliseconds>> peer_closed() {
    std::lock_guard lock(mu_);
    return peer_closed_;
  }

 private:
  // Waits for `events` on `fd` in short slices until `until`; false on stop or timeout.
  bool wait(int fd, short events, Clock::time_point until) {
    // Polling in 20 ms slices lets the destructor's stop_ be seen quickly. Any positive poll
    // result counts as ready, including hang-up or error, so the caller's read or send then sees
    // the end.
    while (!stop_ && Clock::now() < until) {
      pollfd p{fd, events, 0};
      // The 20 is the slice length in milliseconds, not the overall deadline, which is `until`.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void loop() {
    // Scripts map one to one onto accepted connections, in order. The loop ends early if no client
    // arrives within 10 s or accept fails.
    for (const Script& script : scripts_) {
      if (!wait(fd_, POLLIN, Clock::now() + 10s)) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      // The request is read in full before the response is sent, so a client that writes first and
      // then reads gets the same order as with a real server.
      std::string request = read_request(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
      }
      std::size_t sent = 0;
      // Partial sends are resumed from `sent`. The loop stops if the socket stays unwritable for
      // 10 s.
      while (sent < script.response.size() && wait(c, POLLOUT, Clock::now() + 10s)) {
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE, which would
        // kill the whole test process.
        const ssize_t n = ::send(c, script.response.data() + sent, script.response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      std::optional<std::chrono::milliseconds> closed;
      // During the hold, anything the client sends is read and thrown away. A read of zero or less
      // means the client closed, and the time since the hold began is recorded.
      if (script.hold.count() > 0) {
        const auto start = Clock::now();
        char b[256];
        while (wait(c, POLLIN, start + script.hold)) {
          if (::read(c, b, sizeof b) <= 0) {
            // The duration runs from the start of the hold, which begins after the response was
            // sent, so it measures how long the client took to close after getting its answer.
            closed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            break;
          }
        }
      }
      {
        std::lock_guard lock(mu_);
        // One entry is added per played script, in order. It is nullopt when the hold is zero or
        // ran out without a close.
        peer_closed_.push_back(closed);
      }
      ::close(c);
    }
  }

  std::string read_request(int c) {
    std::string got;
    char b[4096];
    // `want` stays npos until the end of the head is seen, so reading goes on until then, until
    // EOF, or for at most 5 s.
    std::size_t want = std::string::npos;
    const auto until = Clock::now() + 5s;
    while (got.size() < want && wait(c, POLLIN, until)) {
      const ssize_t n = ::read(c, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
      // The head ends at the first blank CRLF line. A head that uses only LF never sets `want`, so
      // reading lasts until EOF or the deadline.
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = got.find("Content-Length: ");
        // Only a Content-Length that appears before the end of the head counts, and the match is
        // case-sensitive. 16 is the length of "Content-Length: ". For example, a blank line
        // starting at 100 with a length of 12 gives want = 100 + 4 + 12 = 116 bytes.
        if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
        // Once set, `want` is never recomputed, even if later body bytes contain another blank
        // line.
        want = end + 4 + length;
      }
    }
    return got;
  }

  std::vector<Script> scripts_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // stop_ is written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  // mu_ guards requests_ and peer_closed_, the two vectors that both threads touch.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::optional<std::chrono::milliseconds>> peer_closed_;
};

// Builds a status line followed directly by the blank line, with no headers. The default gives a
// 19-byte head.
std::string ok_head(std::string_view status = "HTTP/1.0 200 OK") { return std::string(status) + "\r\n\r\n"; }

// Sixty-four lowercase hex digits. kUpperToken has the same digits in upper case, and the table
// expects both to be accepted.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kUpperToken = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The port is spliced in as raw JSON text, so cases can pass 0, -1 or a quoted string. `extra`
// lands just before the closing brace, after the model key.
std::string broker_json(std::string_view token = kToken, std::string_view port = "9001", std::string_view extra = "") {
  return std::string(R"({"port":)") + std::string(port) + R"(,"token":")" + std::string(token) +
         R"(","model":"desk-model")" + std::string(extra) + "}";
}

// ------------------------------------------------------- broker descriptor

TEST(LocalProvider, BrokerDescriptorTable) {
  // `error` matters only when `ok` is false, and defaults to invalid_argument.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    errc::errc_t error = errc::invalid_argument;
  };
  std::string at_limit = broker_json();
  // Trailing spaces bring the text to exactly 4096 bytes, with the closing brace inside that span.
  // If broker_json() is N bytes, 4096 - N spaces are added.
  at_limit.append(4096 - at_limit.size(), ' ');
  std::string past_limit = broker_json();
  // The spaces go in before the final "}", so the object is still open at byte 4096. Its end lies
  // past what the reader takes.
  past_limit.insert(past_limit.size() - 1, std::string(4097 - past_limit.size(), ' '));  // "}" is byte 4,097
  // "more bytes past 4096 are not read" passes only if reading stops at 4096 bytes. Otherwise the
  // trailing "garbage" would count as trailing text.
  const Case cases[] = {
      {"object", broker_json(), true},
      {"upper-case token", broker_json(kUpperToken), true},
      {"empty model", std::string(R"({"port":1,"token":")") + std::string(kToken) + R"(","model":""})", true},
      {"unknown keys ignored", broker_json(kToken, "9001", R"(,"extra":[1,{"a":2}],"extra":3)"), true},
      {"array form", std::string("[9001,\"") + std::string(kToken) + "\",\"m\"]", true},
      {"white space around", "\n " + broker_json() + " \t\r\n", true},
      {"ends at byte 4096", at_limit, true},
      {"more bytes past 4096 are not read", at_limit + "garbage", true},
      {"JSON ends past byte 4096", past_limit, false},
      {"port 0", broker_json(kToken, "0"), false},
      {"port 65536", broker_json(kToken, "65536"), false},
      {"port negative", broker_json(kToken, "-1"), false},
      {"port as text", broker_json(kToken, "\"9001\""), false},
      {"63 digits", broker_json(kToken.substr(1)), false},
      {"65 digits", broker_json(std::string(kToken) + "a"), false},
      {"non-hex digit", broker_json(std::string(kToken.substr(1)) + "g"), false},
      {"repeated key", broker_json(kToken, "9001", R"(,"port":9002)"), false},
      {"missing model", std::string(R"({"port":9001,"token":")") + std::string(kToken) + "\"}", false},
      {"null model", std::string(R"({"port":1,"token":")") + std::string(kToken) + R"(","model":null})", false},
      {"trailing text", broker_json() + " x", false},
      {"two objects", broker_json() + broker_json(), false},
      {"array of two", std::string("[9001,\"") + std::string(kToken) + "\"]", false},
      {"array of four", std::string("[9001,\"") + std::string(kToken) + "\",\"m\",1]", false},
      {"empty", "", false},
      {"not UTF-8", std::string(R"({"port":9001,"token":")") + std::string(kToken) + "\",\"model\":\"\xff\"}", false,
       errc::illegal_byte_sequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own child. A success fills the process-wide cell, and a second
    // initialization in the same process is expected to fail with file_exists.
    const int code = in_child([&] {
      const int fd = descriptor_holding(c.bytes);
      // The exit codes name the failed check: 90 for setup, 91 for a descriptor left open, 92 for
      // a wrong success value, 93 for a wrong error, and 94 for a wrong stored broker.
      if (fd < 0) return 90;
      auto r = initialize_model_broker(fd);
      // The descriptor is expected to be closed whether parsing succeeds or fails. Descriptor 3 is
      // the one exception, checked in the next test.
      if (is_open(fd)) return 91;  // closed on every path
      if (c.ok != r.has_value()) return 92;
      if (!c.ok) return r.error() == make_error_code(c.error) ? 0 : 93;
      auto stored = model_broker();
      // Only the shape of the stored value is checked here, a nonzero port and a 64-byte token.
      // The exact values are compared in the next test.
      if (!stored || stored->port == 0 || stored->token.size() != 64) return 94;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(LocalProvider, BrokerDescriptorCellAndDescriptors) {
  // Below 4: refused, left open, nothing stored.
  EXPECT_EQ(in_child([] {
              // The pipe is forced onto descriptor 3 so the refusal of numbers below 4 can be
              // seen. Here the callee must leave the descriptor open and store nothing.
              const int fd = descriptor_holding(broker_json(), 3);
              if (fd != 3) return 90;
              auto r = initialize_model_broker(3);
              if (r || r.error() != make_error_code(errc::invalid_argument)) return 91;
              if (!is_open(3) || model_broker()) return 92;
              return 0;
            }),
            0);
  // A good descriptor is stored and closed; a second one is refused as
  // already there (and closed), and the first stays.
  EXPECT_EQ(in_child([] {
              const int fd = descriptor_holding(broker_json());
              if (!initialize_model_broker(fd) || is_open(fd)) return 90;
              const auto first = model_broker();
              // ModelBroker is compared as {port, token, model}, with the token stored exactly as
              // read, lowercase here.
              if (!first || *first != ModelBroker{9001, std::string(kToken), "desk-model"}) return 91;
              // The second payload differs in port and token case, so the final check can show
              // that the first value was kept, not overwritten.
              const int again = descriptor_holding(broker_json(kUpperToken, "9002"));
              auto r = initialize_model_broker(again);
              // The refused second descriptor is still expected to be closed, unlike the
              // descriptor-3 case.
              if (r || r.error() != make_error_code(errc::file_exists) || is_open(again)) return 92;
              return model_broker() == first ? 0 : 93;
            }),
            0);
  // A descriptor that is not open at all is an I/O error.
  EXPECT_EQ(in_child([] {
              // 987 is assumed unused in the fresh child. The expected result is
              // bad_file_descriptor, not invalid_argument.
              auto r = initialize_model_broker(987);
              return !r && r.error() == errc::bad_file_descriptor ? 0 : 90;
            }),
            0);
}

// The executable reads the descriptor before its mode starts.
TEST(LocalProvider, ExecutableReadsBrokerDescriptor) {
  struct Case {
    const char* name;
    std::string bytes;
    int fd;
    bool ok;
  };
  std::string past_limit = broker_json();
  past_limit.insert(past_limit.size() - 1, std::string(4097 - past_limit.size(), ' '));
  const Case cases[] = {
      {"good", broker_json(), 5, true},
      {"upper-case token", broker_json(kUpperToken), 5, true},
      {"fd 3", broker_json(), 3, false},
      {"port 0", broker_json(kToken, "0"), 5, false},
      {"63 digits", broker_json(kToken.substr(1)), 5, false},
      {"65 digits", broker_json(std::string(kToken) + "0"), 5, false},
      {"repeated key", broker_json(kToken, "9001", R"(,"token":"x")"), 5, false},
      {"trailing text", broker_json() + "}", 5, false},
      {"JSON ending past byte 4096", past_limit, 5, false},
  };
  // mkstemp replaces the X's with a unique suffix and creates the file. Its descriptor is closed,
  // and the file is rewritten for each case below.
  char path[] = "/tmp/mirkel-broker-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::close(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const int f = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_EQ(::write(f, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      ::close(f);
    }
    const std::string n = std::to_string(c.fd);
    // For fd 5 the script becomes: exec "$0" --mock-app-server --model-broker-fd 5 5<"$1". The
    // shell opens the file on descriptor 5 and replaces itself with the host executable, which
    // inherits that descriptor.
    const std::string script = "exec \"$0\" --mock-app-server --model-broker-fd " + n + " " + n + "<\"$1\"";
    // After "-c script", the next two arguments become $0 (the executable path) and $1 (the temp
    // file). Standard input is empty.
    const auto out = test_support::run_child({"/bin/sh", "-c", script, MIRKEL_HOST_EXE, path}, "");
    ASSERT_TRUE(out.started);
    if (c.ok) {
      EXPECT_EQ(out.exit_code, 0);
      EXPECT_EQ(out.err, "");
    } else {
      // Every rejected descriptor gives the same exit code 1 and the same single stderr line,
      // whatever the reason.
      EXPECT_EQ(out.exit_code, 1);
      EXPECT_EQ(out.err, "model connection could not be opened\n");
    }
  }
  ::unlink(path);
}

// ------------------------------------------------------------ variables

TEST(LocalProvider, EnvTruthy) {
  // Truthy means exactly "1", "yes" or "true" after whitespace is trimmed. The trim also drops
  // non-breaking and ideographic spaces. Matching is case-sensitive, an unset variable is false,
  // and invalid UTF-8 is false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},           {"yes", true},     {"true", true},      {" yes ", true},
      {"\t1\n", true},       {"\u00a0true\u3000", true},              {"TRUE", false},
      {"Yes", false},        {"0", false},      {"", false},         {"y", false},
      {"1 1", false},        {std::nullopt, false},                  {"yes\xff", false},
  };
  for (const auto& [value, want] : cases) {
    // An unset case is labeled "<unset>" so the trace can tell it apart from the empty string.
    SCOPED_TRACE(value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (value) vars["FLAG"] = *value;
    // Each case builds its own environment with at most the one variable set.
    EXPECT_EQ(env_truthy("FLAG", env_of(vars)), want);
  }
}

TEST(LocalProvider, ChatUrlTable) {
  struct Case {
    std::optional<std::string> url;
    // A nullopt port means no Chat kind should come from the URL at all.
    std::optional<std::uint16_t> port;  // none: no kind
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", 11434},
      {"http://127.0.0.1:11434/v1", 11434},
      {"http://127.0.0.1:11434/v1/chat?x=1", 11434},
      {"  http://localhost:8080/  ", 8080},
      {"http://127.0.0.1:+8080", 8080},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:0", 0},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:+", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1/v1", std::nullopt},
      {"http://127.0.0.1:80:90", std::nullopt},
      {"http://127.0.0.1:8080x", std::nullopt},
      {"http://127.0.0.2:8080", std::nullopt},
      {"http://LOCALHOST:8080", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"https://127.0.0.1:8080", std::nullopt},
      {"HTTP://127.0.0.1:8080", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:80\xff", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (c.url) vars["MIRKEL_LOCAL_CHAT_URL"] = *c.url;
    const auto kind = kind_from_env_url(env_of(vars));
    ASSERT_EQ(kind.has_value(), c.port.has_value());
    if (kind) {
      EXPECT_EQ(*kind, (Chat{"mirkel-test", loopback(*c.port), ChatVendor::Test}));
    }
  }
}

TEST(LocalProvider, ChatUrlModelAndVendor) {
  struct Case {
    std::optional<std::string> model, vendor;
    std::string want_model;
    ChatVendor want_vendor;
  };
  // The model is used only when it holds more than whitespace, and then untrimmed, as " llama3 "
  // shows. The vendor is trimmed and matched without regard to case against "ollama" and
  // "lmstudio", and anything else means Test. Invalid UTF-8 falls back to the defaults.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "mirkel-test", ChatVendor::Test},
      {"", "", "mirkel-test", ChatVendor::Test},
      {"   ", " OLLAMA ", "mirkel-test", ChatVendor::Ollama},
      {" llama3 ", "ollama", " llama3 ", ChatVendor::Ollama},
      {"qwen", "LMStudio", "qwen", ChatVendor::LmStudio},
      {"qwen", "lm-studio", "qwen", ChatVendor::Test},
      {"m\xff", "ollama\xff", "mirkel-test", ChatVendor::Test},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_model);
    // The URL is held fixed at localhost:9000, so only the model and vendor variables vary between
    // cases.
    std::map<std::string, std::string> vars{{"MIRKEL_LOCAL_CHAT_URL", "http://localhost:9000"}};
    if (c.model) vars["MIRKEL_LOCAL_CHAT_MODEL"] = *c.model;
    if (c.vendor) vars["MIRKEL_LOCAL_CHAT_VENDOR"] = *c.vendor;
    EXPECT_EQ(kind_from_env_url(env_of(vars)), (Chat{c.want_model, loopback(9000), c.want_vendor}));
  }
}

TEST(LocalProvider, SplitHttpBody) {
  // The body starts after the first CRLF blank line, and later blank lines stay in the body.
  EXPECT_EQ(split_http_body("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore"), "body\r\n\r\nmore");
  EXPECT_EQ(split_http_body("HTTP/1.0 200 OK\r\n\r\n"), "");
  // A head that ends with bare LF lines is not split, so the result is nullopt rather than a body.
  EXPECT_EQ(split_http_body("HTTP/1.0 200 OK\n\nbody"), std::nullopt);
  EXPECT_EQ(split_http_body(""), std::nullopt);
}

// ----------------------------------------------------------------- probes

TEST(LocalProvider, ProbeRequestAndLimits) {
  // The limits are checked, not the machine's speed: a mebibyte through a
  // loaded machine under a sanitizer may take longer than the real deadline.
  constexpr auto kAmple = std::chrono::seconds(60);
  {
    // The server answers 404, yet the body still comes back. The probe returns the body whatever
    // the status.
    FakeServer s(0, {{ok_head("HTTP/1.1 404 Not Found") + "hello"}});
    EXPECT_EQ(run(http10_get(loopback(s.port()), "/api/tags", kAmple)), "hello");
    s.join();
    ASSERT_EQ(s.requests().size(), 1u);
    // The probe sends an HTTP/1.0 GET with only Host and Connection: close headers, and no body.
    EXPECT_EQ(s.requests()[0], "GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  {
    // Without a blank line ending the head there is no body, so the result is nullopt.
    FakeServer s(0, {{"HTTP/1.0 200 OK\r\nno end of head"}});
    EXPECT_EQ(run(http10_get(loopback(s.port()), "/", kAmple)), std::nullopt);
  }
  // The whole answer may take 1 MiB; one byte more is no answer.
  const std::string head = ok_head();
  // The limit counts the whole response, head included. With the 19-byte head, a total of exactly
  // kProbeResponseLimit carries total - 19 body bytes and succeeds; one byte more fails.
  for (const std::size_t total : {kProbeResponseLimit, kProbeResponseLimit + 1}) {
    SCOPED_TRACE(total);
    FakeServer s(0, {{head + std::string(total - head.size(), 'x')}});
    const auto body = run(http10_get(loopback(s.port()), "/", kAmple));
    if (total == kProbeResponseLimit) {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->size(), total - head.size());
    } else {
      EXPECT_EQ(body, std::nullopt);
    }
  }
  // A refused connection gives nullopt rather than an error.
  EXPECT_EQ(run(http10_get(loopback(refused_port()), "/", kAmple)), std::nullopt);
  // Other addresses are never contacted.
  const auto start = Clock::now();
  // These calls use the default deadline, not kAmple. Finishing all three within 50 ms shows they
  // are turned down before any connect, since an attempt would wait far longer.
  EXPECT_EQ(run(http10_get(SocketAddress::ipv4({192, 0, 2, 1}, 80), "/")), std::nullopt);
  // This address holds 127 as a byte yet is not a loopback address, so it must be refused too.
  EXPECT_EQ(run(http10_get(SocketAddress::ipv4({10, 127, 0, 1}, 80), "/")), std::nullopt);
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  EXPECT_EQ(run(http10_get(SocketAddress::ipv6(mapped, 80), "/")), std::nullopt);
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(LocalProvider, SilentProbeCostsItsDeadline) {
  // The kernel accepts the connection but nothing ever reads or answers, so the probe can only end
  // by its own deadline.
  FakeServer silent(0, {}, false);  // connection accepted by the kernel, never answered
  ASSERT_TRUE(silent.listening());
  const auto start = Clock::now();
  EXPECT_EQ(run(http10_get(loopback(silent.port()), "/api/tags")), std::nullopt);
  const auto took = Clock::now() - start;
  // The probe must wait out its default deadline, neither giving up early nor hanging. These
  // bounds pin that deadline between 390 ms and 1500 ms.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 1500ms);
}

struct Probe {
  // `first` feeds the ollama_port probe and `second` the lmstudio_port probe.
  std::string first, second;  // responses; empty: that port refuses
};

// The choice with both probe ports pointed at fake servers.
struct ChoiceRun {
  boost::system::result<LocalKind> kind;
  int first_accepted, second_accepted;
  std::vector<std::string> first_requests, second_requests;
  // `took` covers only resolve_local_kind, not starting or stopping the servers.
  Clock::duration took;
};

ChoiceRun choose(std::map<std::string, std::string> vars, const Probe& probe) {
  std::optional<FakeServer> first, second;
  // A port with no script gets no server. It points at refused_port() instead, so that probe is
  // refused at once.
  if (!probe.first.empty()) first.emplace(0, std::vector<FakeServer::Script>{{probe.first}});
  if (!probe.second.empty()) second.emplace(0, std::vector<FakeServer::Script>{{probe.second}});
  ChoiceInputs in;
  in.env = env_of(std::move(vars));
  in.ollama_port = first ? first->port() : refused_port();
  in.lmstudio_port = second ? second->port() : refused_port();
  const auto start = Clock::now();
  // The duration is zero here and set right after the choice returns.
  ChoiceRun r{run(resolve_local_kind(in)), 0, 0, {}, {}, {}};
  r.took = Clock::now() - start;
  // Counts and requests are read after the choice has completed, so every probe connection it made
  // has already been accepted.
  if (first) r.first_accepted = first->accepted(), r.first_requests = first->requests();
  if (second) r.second_accepted = second->accepted(), r.second_requests = second->requests();
  return r;
}

TEST(LocalProvider, ChoiceWithoutBroker) {
  const std::string tags = ok_head() + R"({"models":[{"name":"llama3","model":"other"}]})";
  const std::string models = ok_head() + R"({"data":[{"id":"qwen"}]})";
  {
    SCOPED_TRACE("cloud desktop without a broker");
    // A truthy MIRKEL_DESKTOP_CLOUD with no stored broker is an error, not_connected. It wins over
    // the forced preview, and neither port is probed.
    const auto r = choose({{"MIRKEL_DESKTOP_CLOUD", " yes "}, {"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}}, {tags, models});
    ASSERT_FALSE(r.kind.has_value());
    EXPECT_EQ(r.kind.error(), make_error_code(errc::not_connected));
    EXPECT_EQ(r.first_accepted + r.second_accepted, 0);
  }
  // Either flag alone yields Preview, even with a chat URL set, and neither port is probed.
  for (const char* flag : {"MIRKEL_FORCE_LOCAL_PREVIEW", "MIRKEL_LOCAL_CHAT_DISABLED"}) {
    SCOPED_TRACE(flag);
    const auto r = choose({{flag, "true"}, {"MIRKEL_LOCAL_CHAT_URL", "http://127.0.0.1:9"}}, {tags, models});
    EXPECT_EQ(r.kind.value(), LocalKind(Preview{}));
    EXPECT_EQ(r.first_accepted + r.second_accepted, 0);
  }
  {
    SCOPED_TRACE("the URL's server is not contacted");
    // This server listens on the URL's port, so any contact would show up in its accepted count.
    FakeServer named(0, {{models}});
    const auto r = choose({{"MIRKEL_LOCAL_CHAT_URL", "http://localhost:" + std::to_string(named.port())},
                           {"MIRKEL_LOCAL_CHAT_VENDOR", "lmstudio"}},
                          {tags, models});
    // The kind is built from the URL and the vendor variable alone, with the default model name.
    EXPECT_EQ(r.kind.value(), LocalKind(Chat{"mirkel-test", loopback(named.port()), ChatVendor::LmStudio}));
    EXPECT_EQ(r.first_accepted + r.second_accepted, 0);
    // The 20 ms pause gives the server thread time to accept a stray connection before its count
    // is read.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(named.accepted(), 0);
  }
  {
    SCOPED_TRACE("a malformed URL is passed over");
    const auto r = choose({{"MIRKEL_LOCAL_CHAT_URL", "http://127.0.0.2:1"}}, {tags, models});
    ASSERT_TRUE(r.kind.has_value());
    const auto* chat = std::get_if<Chat>(&*r.kind);
    ASSERT_NE(chat, nullptr);
    // The first probe's answer has both "name" and "model", and "name" is the one used.
    EXPECT_EQ(chat->model, "llama3");
    EXPECT_EQ(chat->vendor, ChatVendor::Ollama);
    ASSERT_EQ(r.first_requests.size(), 1u);
    EXPECT_EQ(r.first_requests[0], "GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.second_accepted, 0);  // the second probe runs only after a miss
  }
}

// From the first probe, the first entry of "models" is read: "name" is preferred, and a name that
// is present but empty or null hides "model". The status code does not matter. From the second
// probe, only the first "id" of "data" counts and must be non-empty text. When neither probe gives
// a model, the result is Preview.
TEST(LocalProvider, ChoiceProbeAnswers) {
  struct Case {
    const char* name;
    Probe probe;
    std::optional<std::pair<std::string, ChatVendor>> want;  // none: Preview
  };
  const std::string models = ok_head() + R"({"data":[{"id":"qwen","x":1},{"id":"later"}]})";
  // With the first entry of "data" failing, the later entries are not considered, as the "empty
  // id" case with a valid second id shows.
  const Case cases[] = {
      {"name wins over model", {ok_head() + R"({"models":[{"model":"m","name":"n"}]})", models},
       std::pair{"n", ChatVendor::Ollama}},
      {"model without name", {ok_head() + R"({"models":[{"model":"m"}]})", models}, std::pair{"m", ChatVendor::Ollama}},
      {"404 carrying a model counts", {ok_head("HTTP/1.1 404 Not Found") + R"({"models":[{"name":"x"}]})", ""},
       std::pair{"x", ChatVendor::Ollama}},
      {"empty name hides model", {ok_head() + R"({"models":[{"name":"","model":"m"}]})", models},
       std::pair{"qwen", ChatVendor::LmStudio}},
      {"null name hides model", {ok_head() + R"({"models":[{"name":null,"model":"m"}]})", models},
       std::pair{"qwen", ChatVendor::LmStudio}},
      {"no models", {ok_head() + R"({"models":[]})", models}, std::pair{"qwen", ChatVendor::LmStudio}},
      {"not JSON", {ok_head() + "models", models}, std::pair{"qwen", ChatVendor::LmStudio}},
      {"first refused", {"", models}, std::pair{"qwen", ChatVendor::LmStudio}},
      {"empty id", {"", ok_head() + R"({"data":[{"id":""},{"id":"b"}]})"}, std::nullopt},
      {"id not text", {"", ok_head() + R"({"data":[{"id":7}]})"}, std::nullopt},
      {"data not array", {"", ok_head() + R"({"data":{"id":"a"}})"}, std::nullopt},
      {"nothing listens", {"", ""}, std::nullopt},
      {"flood past 1 MiB",
       {ok_head() + R"({"models":[{"name":"big"}],"pad":")" + std::string(kProbeResponseLimit, 'p') + "\"}",
        ok_head() + R"({"data":[{"id":"big"}],"pad":")" + std::string(kProbeResponseLimit, 'p') + "\"}"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = choose({}, c.probe);
    ASSERT_TRUE(r.kind.has_value());
    if (!c.want) {
      EXPECT_EQ(*r.kind, LocalKind(Preview{}));
      continue;
    }
    const auto* chat = std::get_if<Chat>(&*r.kind);
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->model, c.want->first);
    EXPECT_EQ(chat->vendor, c.want->second);
    // Every chat chosen by probing points at an IPv4 loopback address.
    EXPECT_FALSE(chat->address.v6);
    EXPECT_EQ(chat->address.ip[0], 127);
    // The request is checked only when the second probe supplied the answer, since otherwise it
    // may not have been made.
    if (c.want->second == ChatVendor::LmStudio) {
      ASSERT_EQ(r.second_requests.size(), 1u);
      EXPECT_EQ(r.second_requests[0], "GET /v1/models HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
  }
}

TEST(LocalProvider, ChoiceAfterSilentFirstProbe) {
  FakeServer silent(0, {}, false);
  // The first port listens silently, so the choice must spend the first probe's whole deadline
  // before asking the second.
  FakeServer second(0, {{ok_head() + R"({"data":[{"id":"qwen"}]})"}});
  ChoiceInputs in;
  in.env = env_of({});
  in.ollama_port = silent.port();
  in.lmstudio_port = second.port();
  const auto start = Clock::now();
  const auto kind = run(resolve_local_kind(in));
  const auto took = Clock::now() - start;
  EXPECT_EQ(kind.value(), LocalKind(Chat{"qwen", loopback(second.port()), ChatVendor::LmStudio}));
  // The total matches one probe deadline plus a fast second probe, so the probes run one after
  // another within these bounds.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 1500ms);
}

// Rules that need a stored broker, each in a process of its own.
TEST(LocalProvider, ChoiceWithBroker) {
  // The precedence is: a stored broker wins over a chat URL and over chat disabled. A forced
  // preview wins over the broker unless MIRKEL_DESKTOP_CLOUD is truthy.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool broker;  // else Preview
  };
  const Case cases[] = {
      {"broker", {}, true},
      {"broker beats a chat URL", {{"MIRKEL_LOCAL_CHAT_URL", "http://127.0.0.1:9"}}, true},
      {"broker beats chat disabled", {{"MIRKEL_LOCAL_CHAT_DISABLED", "1"}}, true},
      {"forced preview beats broker", {{"MIRKEL_FORCE_LOCAL_PREVIEW", "yes"}}, false},
      {"cloud yes beats forced preview", {{"MIRKEL_DESKTOP_CLOUD", "yes"}, {"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}}, true},
      {"cloud true", {{"MIRKEL_DESKTOP_CLOUD", " true"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = in_child([&] {
      // The child is fresh, so this is the first initialization and must succeed. A failure exits
      // with 90.
      if (!initialize_model_broker(descriptor_holding(broker_json()))) return 90;
      ChoiceInputs in;
      in.env = env_of(c.vars);
      // Both probe ports refuse, so a result reached by probing would be Preview, never Broker.
      in.ollama_port = in.lmstudio_port = refused_port();
      const auto kind = run(resolve_local_kind(in));
      if (!kind) return 91;
      const LocalKind want = c.broker ? LocalKind(Broker{ModelBroker{9001, std::string(kToken), "desk-model"}})
                                      : LocalKind(Preview{});
      return *kind == want ? 0 : 92;
    });
    EXPECT_EQ(code, 0);
  }
}

// The real well-known ports. Run by the CTest entry that holds their lock;
// skipped elsewhere and when either port is taken.
TEST(LocalProviderFixedPorts, ProbesTheWellKnownPorts) {
  // The test runs only when MIRKEL_TEST_FIXED_PORTS is set, since it binds real, fixed port
  // numbers.
  if (std::getenv("MIRKEL_TEST_FIXED_PORTS") == nullptr) GTEST_SKIP() << "run through host_local_provider_fixed_ports";
  const std::string tags_path = "GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string models_path = "GET /v1/models HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  {
    FakeServer ollama(11434, {{ok_head() + R"({"models":[{"name":"llama3"}]})"}});
    FakeServer lmstudio(1234, {{ok_head() + R"({"data":[{"id":"qwen"}]})"}});
    // A port already bound elsewhere leaves listening() false, and the test skips instead of
    // failing.
    if (!ollama.listening() || !lmstudio.listening()) GTEST_SKIP() << "port 11434 or 1234 is taken";
    // ChoiceInputs with only an environment is expected to probe 11434 first and then 1234.
    const auto kind = run(resolve_local_kind(ChoiceInputs{env_of({})}));
    EXPECT_EQ(kind.value(), LocalKind(Chat{"llama3", loopback(11434), ChatVendor::Ollama}));
    ollama.join();
    EXPECT_EQ(ollama.requests(), std::vector<std::string>{tags_path});
    // A good first answer stops the choice before the second probe, so the second server never
    // accepts.
    EXPECT_EQ(lmstudio.accepted(), 0);
  }
  {
    // An empty name makes the first probe a miss, so the second port is asked and answers.
    FakeServer ollama(11434, {{ok_head() + R"({"models":[{"name":"","model":"m"}]})"}});
    FakeServer lmstudio(1234, {{ok_head() + R"({"data":[{"id":"qwen"}]})"}});
    if (!ollama.listening() || !lmstudio.listening()) GTEST_SKIP() << "port 11434 or 1234 is taken";
    const auto kind = run(resolve_local_kind(ChoiceInputs{env_of({})}));
    EXPECT_EQ(kind.value(), LocalKind(Chat{"qwen", loopback(1234), ChatVendor::LmStudio}));
    ollama.join();
    lmstudio.join();
    EXPECT_EQ(ollama.requests(), std::vector<std::string>{tags_path});
    EXPECT_EQ(lmstudio.requests(), std::vector<std::string>{models_path});
  }
}

// ------------------------------------------------------- synthesis

TEST(LocalProvider, PreviewBodyGolden) {
  // The expected body is eight SSE events, each an event line, a data line of JSON with its keys
  // in sorted order, and a blank line. The text appears in five of them.
  const std::string want =
      "event: response.created\n"
      R"(data: {"response":{"id":"resp_local","output":[],"status":"in_progress"},"type":"response.created"})"
      "\n\n"
      "event: response.output_item.added\n"
      R"(data: {"item":{"content":[],"id":"msg_local","role":"assistant","type":"message"},"output_index":0,"type":"response.output_item.added"})"
      "\n\n"
      "event: response.content_part.added\n"
      R"(data: {"content_index":0,"item_id":"msg_local","output_index":0,"part":{"text":"","type":"output_text"},"type":"response.content_part.added"})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"content_index":0,"delta":"local-ok","item_id":"msg_local","output_index":0,"type":"response.output_text.delta"})"
      "\n\n"
      "event: response.output_text.done\n"
      R"(data: {"content_index":0,"item_id":"msg_local","output_index":0,"text":"local-ok","type":"response.output_text.done"})"
      "\n\n"
      "event: response.content_part.done\n"
      R"(data: {"content_index":0,"item_id":"msg_local","output_index":0,"part":{"text":"local-ok","type":"output_text"},"type":"response.content_part.done"})"
      "\n\n"
      "event: response.output_item.done\n"
      R"(data: {"item":{"content":[{"text":"local-ok","type":"output_text"}],"id":"msg_local","role":"assistant","type":"message"},"output_index":0,"type":"response.output_item.done"})"
      "\n\n"
      "event: response.completed\n"
      R"(data: {"response":{"id":"resp_local","output":[{"content":[{"text":"local-ok","type":"output_text"}],"id":"msg_local","role":"assistant","type":"message"}],"status":"completed"},"type":"response.completed"})"
      "\n\n";
  // This golden expects kPreviewText to be "local-ok".
  EXPECT_EQ(sse_preview_body(kPreviewText), want);
}

TEST(LocalProvider, PreviewBodyEscapesText) {
  // The first text holds a quote, a backslash, CR, LF and a control byte. The second is empty.
  for (const std::string& text : {std::string("say \"hi\" \\ then\nbye\r\n\x01"), std::string()}) {
    SCOPED_TRACE(text);
    const std::string body = sse_preview_body(text);
    // Eight events of exactly two lines each.
    std::vector<std::string> lines = test_support::split_lines(body);
    // Eight events of three lines each (event, data, blank) make 24. A raw newline left in the
    // text would add lines.
    ASSERT_EQ(lines.size(), 24u);
    int with_text = 0;
    for (std::size_t i = 0; i < lines.size(); i += 3) {
      EXPECT_TRUE(lines[i].starts_with("event: response."));
      ASSERT_TRUE(lines[i + 1].starts_with("data: "));
      EXPECT_EQ(lines[i + 2], "");
      // substr(6) drops "data: ", and the rest must parse as JSON.
      auto doc = json::parse(std::string_view(lines[i + 1]).substr(6));
      ASSERT_TRUE(doc.has_value());
      const json::Value v = json::to_value(*doc);
      // substr(7) drops "event: ", so each event name must equal its JSON "type".
      EXPECT_EQ(v["type"], lines[i].substr(7));
      for (const char* key : {"delta", "text"}) {
        if (!v.contains(key)) continue;
        EXPECT_EQ(v[key], text);
        ++with_text;
      }
      if (v["type"] == "response.content_part.done") {
        EXPECT_EQ(v["part"]["text"], text);
        ++with_text;
      }
    }
    // The text is checked in three places: the delta, the output_text.done text, and the
    // content_part.done part text.
    EXPECT_EQ(with_text, 3);
  }
}

// The answer in pieces is the whole body, byte for byte, of the length it
// announced first, however small the pieces; no piece ends inside a
// character, and each stays near its budget.
TEST(LocalProvider, PreviewBodyInPieces) {
  // Each 0x01 byte escapes to six bytes in JSON, so this text grows about sixfold in the body.
  std::string controls(100'000, '\x01');
  const std::string texts[] = {"",
                               std::string(kPreviewText),
                               "say \"hi\" \\ then\nbye\r\n\x01\x1f",
                               "\xc3\xa9\xf0\x9f\x98\x80 \xe2\x82\xac and more \xf0\x9f\x98\x80",
                               controls};
  for (const std::string& text : texts) {
    const std::string whole = sse_preview_body(text);
    // The size announced before streaming must equal the length of the whole body.
    EXPECT_EQ(SsePreviewStream(text).size(), whole.size());
    // Five copies of the text, escaped as the writer escapes it.
    const std::string escaped = *json::to_text(text);
    // The body for a text equals the body for "" plus five escaped copies. For example, "ab"
    // escapes to 4 bytes including quotes, adding 5 * 2 = 10 bytes.
    EXPECT_EQ(whole.size(), sse_preview_body("").size() + 5 * (escaped.size() - 2));
    for (const std::size_t budget : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096},
                                     std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes in pieces of " + std::to_string(budget));
      SsePreviewStream stream(text);
      std::string joined, piece;
      std::size_t largest = 0;
      // next() fills `piece` and signals the end with an empty piece. Even an empty text yields
      // pieces, because the event framing is not empty.
      for (stream.next(piece, budget); !piece.empty(); stream.next(piece, budget)) {
        // Every piece must be valid UTF-8 on its own, so no piece may split the multi-byte
        // characters in the fourth text.
        EXPECT_TRUE(zark::unicode::is_valid_utf8(piece));
        largest = std::max(largest, piece.size());
        joined += piece;
      }
      EXPECT_EQ(joined, whole);
      // A piece may pass its budget by at most max(budget, 64) + 24 bytes in total. For example,
      // budget 1 allows pieces up to 88 bytes.
      EXPECT_LE(largest, std::max<std::size_t>(budget, 64) + 6 * 4);
    }
  }
}

TEST(LocalProvider, MessagesFromResponsesBody) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // String "instructions" becomes a system message and string "input" a user message, and empty
  // strings are dropped. In an input array, a role that is not text becomes "user", while an empty
  // role is kept. Content that is a string is used as is, even when empty; an array concatenates
  // its parts' string "text" fields. Missing or other content falls back to the item's "text".
  // Items yielding empty text, or that are not objects, are dropped.
  const std::pair<const char*, Pairs> cases[] = {
      {R"({"instructions":"be brief","input":"hi","model":"x","tools":[]})", {{"system", "be brief"}, {"user", "hi"}}},
      {R"({"instructions":"","input":""})", {}},
      {R"({"instructions":7,"input":{"text":"x"}})", {}},
      {R"({"input":[
          {"role":"developer","content":"rules"},
          {"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image"},{"text":5},{"text":"b"}]},
          {"role":7,"content":"role not text"},
          {"role":"","content":"empty role kept"},
          {"role":"assistant","content":"","text":"skipped: empty content text"},
          {"role":"assistant","content":[{"type":"input_image"}]},
          {"type":"function_call_output","text":"own text"},
          {"content":null,"text":""},
          "not an object",
          {"role":"user","content":{"text":"object"},"text":"fallback"}
        ]})",
       {{"developer", "rules"},
        {"user", "ab"},
        {"user", "role not text"},
        {"", "empty role kept"},
        {"user", "own text"},
        {"user", "fallback"}}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value());
    // Each message compares as a pair of (role, text), in input order.
    EXPECT_EQ(messages_from_responses_body(*doc), want);
  }
}

TEST(LocalProvider, ChatCompletionsBody) {
  // A body that fails to parse still yields one empty user message. The keys come out sorted, and
  // "stream" is always true here.
  EXPECT_EQ(chat_completions_body("x", "m"), R"({"messages":[{"content":"","role":"user"}],"model":"m","stream":true})");
  EXPECT_EQ(chat_completions_body(R"({"tools":[]})", "m"),
            R"({"messages":[{"content":"","role":"user"}],"model":"m","stream":true})");
  // Escapes survive the round trip, and the model name is used untrimmed.
  EXPECT_EQ(chat_completions_body(R"({"instructions":"s\"q","input":[{"role":"user","content":"é\n"}]})", " sp "),
            R"({"messages":[{"content":"s\"q","role":"system"},{"content":"é\n","role":"user"}],"model":" sp ","stream":true})");
}

TEST(LocalProvider, ChatDeltaText) {
  // There must be exactly one choice. Its delta content is used when it is a non-empty string;
  // otherwise the message content is. A delta content of a non-text type with no message gives
  // nullopt. Two choices, an empty array, or a "choices" that is not an array also give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"choices":[{"delta":{"content":"a"}}]})", "a"},
      {R"({"choices":[{"delta":{"content":""},"message":{"content":"b"}}]})", "b"},
      {R"({"choices":[{"delta":{},"message":{"content":"b"}}]})", "b"},
      {R"({"choices":[{"delta":{"content":"a"},"message":{"content":"b"}}]})", "a"},
      {R"({"choices":[{"delta":{"content":7}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"second"}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{"delta":{"content":"a"}}})", std::nullopt},
      {R"({"delta":{"content":"a"}})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(chat_delta_text(*doc), want);
  }
}

// ------------------------------------------------------- chat proxy

std::string data_line(std::string_view delta, std::string_view message = {}) {
  // The text goes in raw, without escaping, so callers pass only plain characters.
  std::string line = R"({"choices":[{"delta":{"content":")" + std::string(delta) + "\"}";
  if (!message.empty()) line += R"(,"message":{"content":")" + std::string(message) + "\"}";
  return line + "}]}";
}

TEST(LocalProvider, ChatProxyExchanges) {
  // The first event carries delta "a" and the second an empty delta plus message "b", so "ab"
  // shows both routes of chat_delta_text.
  const std::string ab = "data: " + data_line("a") + "\n\ndata: " + data_line("", "b") + "\n\ndata: [DONE]\n\n";
  std::string long_head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  // The initial text is 17 + 7 = 24 bytes, the padding is 16384 - 24 - 2 = 16358, and CRLF brings
  // the head to exactly 16384 bytes so far.
  long_head += std::string(16384 - long_head.size() - 2, 'p') + "\r\n";  // 16,384 bytes so far
  struct Case {
    const char* name;
    std::string response;
    std::optional<std::string> want;
  };
  // A status of 200 counts whatever the HTTP version, with or without a reason phrase; any other
  // status gives nullopt. A "data:" line may lack the space, use CRLF, or have trailing spaces.
  // [DONE], comments, bad JSON and event lines are skipped, and reading continues. If the deltas
  // join to nothing, or invalid UTF-8 appears anywhere, the result is nullopt.
  const Case cases[] = {
      {"deltas and a message", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + ab, "ab"},
      {"CR LF and no space",
       "HTTP/1.0 200 OK\r\n\r\ndata:" + data_line("a") + "\r\n\r\ndata: " + data_line("", "b") + "  \r\n", "ab"},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n" + ab, "ab"},
      {"200 anywhere", "HTTP/2 200 OK\r\n\r\n" + ab, "ab"},
      {"201 Created", "HTTP/1.1 201 Created\r\n\r\n" + ab, std::nullopt},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n" + ab, std::nullopt},
      {"read on after DONE, junk ignored",
       ok_head() + "data: [DONE]\n: comment\ndata: {not json\ndata:\ndata: " + data_line("x") + "\nevent: data\n" +
           "data: " + data_line("y"),
       "xy"},
      {"only DONE", ok_head() + "data: [DONE]\n", std::nullopt},
      {"only empty deltas", ok_head() + "data: " + data_line("") + "\n", std::nullopt},
      {"no data lines", ok_head(), std::nullopt},
      {"invalid UTF-8 after text", ok_head() + "data: " + data_line("a") + "\n\xff\n", std::nullopt},
      {"head cut short", "HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt},
      {"head of 16,386 bytes", long_head + "\r\n" + ab, "ab"},
      {"head past 16,384 bytes", long_head + "Y: 1\r\n\r\n" + ab, std::nullopt},
      {"no line end in head", "HTTP/1.1 200 OK" + std::string(40000, ' '), std::nullopt},
      {"line past 16 MiB", ok_head() + "data: " + data_line("a") + "\n:" + std::string(kChatStreamLimit, ' ') + "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s(0, {{c.response}});
    // The body "{}" parses but holds no messages. Only the response parsing varies between cases.
    EXPECT_EQ(run(proxy_chat_to_responses("m", loopback(s.port()), "{}")), c.want);
  }
}

TEST(LocalProvider, ChatProxyRequestAndRefusals) {
  FakeServer s(0, {{ok_head() + "data: " + data_line("ok") + "\n"}});
  // The last data line ends with "\n" and no blank line, and it still counts.
  EXPECT_EQ(run(proxy_chat_to_responses("llama3", loopback(s.port()), "x")), "ok");
  s.join();
  const std::string body = R"({"messages":[{"content":"","role":"user"}],"model":"llama3","stream":true})";
  // The proxy sends an HTTP/1.0 POST to /v1/chat/completions. The body is chat_completions_body's
  // output for "x", with a Content-Length that matches it.
  EXPECT_EQ(s.requests(), std::vector<std::string>{
                              "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});

  // A refused connection gives nullopt.
  EXPECT_EQ(run(proxy_chat_to_responses("m", loopback(refused_port()), "x")), std::nullopt);
  const auto start = Clock::now();
  EXPECT_EQ(run(proxy_chat_to_responses("m", SocketAddress::ipv4({192, 0, 2, 1}, 80), "x")), std::nullopt);
  // A non-loopback address is turned down before any connect, so the call returns within 50 ms.
  EXPECT_LT(Clock::now() - start, 50ms);
}

// ------------------------------------------------------- broker forward

// The runtime's side of an endpoint connection: `client` is the runtime,
// `server` the endpoint's socket handed to the forward.
struct RuntimeConnection {
  asio::io_context io;
  // `server` is the accepted end that forward_to_broker writes into, and `client` reads what it
  // wrote.
  asio::ip::tcp::socket server{io};
  int client = -1;

  RuntimeConnection() {
    // The acceptor picks a free loopback port and is closed when the constructor returns, once the
    // one connection is accepted.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acceptor.local_endpoint().port());
    // The connect is blocking and completes through the listen backlog, so the synchronous accept
    // that follows returns right away. If connect fails, `server` stays closed, which the tests
    // check with is_open().
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) acceptor.accept(server);
  }
  ~RuntimeConnection() {
    if (client >= 0) ::close(client);
  }
  // Everything the runtime received, once the endpoint has closed its side.
  std::string received() {
    // Closing `server` lets the blocking read loop below end at EOF rather than wait for more
    // data.
    server.close();
    std::string got;
    char b[4096];
    // Reading stops at EOF or on an error, and keeps whatever arrived first.
    for (ssize_t n; (n = ::read(client, b, sizeof b)) > 0;) got.append(b, static_cast<std::size_t>(n));
    return got;
  }
};

TEST(LocalProvider, BrokerForwardPassesAnswerThrough) {
  // The broker's reply is a 401 with a body, to show that the forward relays the reply as is,
  // whatever its status.
  const std::string answer =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 12\r\n\r\nunauthorized";
  FakeServer broker(0, {{answer}});
  RuntimeConnection rt;
  ASSERT_TRUE(rt.server.is_open());
  const std::string body = R"({"model":"x","input":"hi","stream":true})";
  bool done = false;
  // The broker is given as {port, token, model}. The model does not appear anywhere in the request
  // checked below.
  asio::co_spawn(rt.io, forward_to_broker({broker.port(), std::string(kToken), "m"}, body, rt.server),
                 [&](std::exception_ptr) { done = true; });
  rt.io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(rt.received(), answer);
  broker.join();
  // The forward sends an HTTP/1.1 POST to /v1/responses with a Bearer token built from the stored
  // token, and passes the body through unchanged.
  EXPECT_EQ(broker.requests(),
            std::vector<std::string>{"POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                     std::string(kToken) +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
}

TEST(LocalProvider, BrokerForwardEndsWhenRuntimeCloses) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: response.created\n";
  // The broker sends the start of a stream and then holds the connection open for 5 s without
  // ending it.
  FakeServer broker(0, {{partial, 5000ms}});
  RuntimeConnection rt;
  ASSERT_TRUE(rt.server.is_open());
  asio::steady_timer close_later(rt.io, 200ms);
  // Shutting down only the write side makes the forward read EOF from the runtime, while the
  // client can still read what was relayed.
  close_later.async_wait([&](boost::system::error_code) { ::shutdown(rt.client, SHUT_WR); });
  const auto start = Clock::now();
  Clock::duration took{};
  asio::co_spawn(rt.io, forward_to_broker({broker.port(), std::string(kToken), "m"}, "{}", rt.server),
                 [&](std::exception_ptr) { took = Clock::now() - start; });
  rt.io.run();
  // The forward must end soon after the 200 ms shutdown, well before the broker's 5 s hold runs
  // out.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
  // What the broker sent before the shutdown still reaches the runtime unchanged.
  EXPECT_EQ(rt.received(), partial);
  broker.join();
  ASSERT_EQ(broker.peer_closed().size(), 1u);
  // The recorded close time shows the forward closed its broker connection during the hold, rather
  // than leaving it to time out.
  EXPECT_TRUE(broker.peer_closed()[0].has_value());  // the forward closed its broker connection
}

TEST(LocalProvider, BrokerForwardUnreachable) {
  RuntimeConnection rt;
  ASSERT_TRUE(rt.server.is_open());
  // The broker port refuses connections, so the forward fails before reaching the broker.
  asio::co_spawn(rt.io, forward_to_broker({refused_port(), std::string(kToken), "m"}, "{}", rt.server),
                 [](std::exception_ptr) {});
  rt.io.run();
  // When the broker cannot be reached, the forward writes nothing of its own to the runtime. The
  // connection simply ends.
  EXPECT_EQ(rt.received(), "");  // no answer of the endpoint's own
}

}  // namespace
