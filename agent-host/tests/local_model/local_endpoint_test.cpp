/*
 * Tests the loopback responses endpoint over real sockets. They cover how it frames request heads
 * and bodies, what it answers in preview, chat and broker modes, how it bounds connections and
 * enforces pacing, how it cancels and shuts down, and the config.toml and subagent entries the
 * library builds. A Runtime runs the asynchronous start calls on a two-thread io_context and
 * blocks the test thread on their results. Client drives the endpoint as a blocking socket with
 * ten-second waits, and FakePeer stands in for the upstream chat server or broker, recording each
 * request it reads and answering from a script. Most checks compare whole byte streams against
 * fixed answers such as kPreviewResponse, so any change to the endpoint's wire output must be
 * mirrored here.
 */
#include "local_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "local_provider_net.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace local_provider;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ helpers

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // Captures the map by value, so the lookup stays valid after the caller's argument is gone. A
  // name absent from the map yields nullopt, which is how the tests model an unset variable.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Awaits `a` and hands its result to the promise, so a thread outside the io_context can wait on
// the matching future. The promise must outlive the coroutine; Runtime::await keeps it alive by
// blocking on the future before its local promise leaves scope.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> a, std::promise<T>* to) {
  to->set_value(co_await std::move(a));
}

// The host's asynchronous runtime: an io_context on two threads. Providers
// must be dropped before it, so declare it first.
class Runtime {
 public:
  // The work guard exists before the threads start, so io_.run() does not return for lack of
  // queued work. Two threads let handlers of separate connections and of the fake peers' exchanges
  // run side by side.
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Releasing the guard and stopping the context makes both run() calls return, and handlers still
  // pending are abandoned. The joins make sure no handler is running once the destructor finishes.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until deliver sets the promise. The local promise stays alive
  // throughout because get() returns only after set_value has run.
  template <class T>
  T await(asio::awaitable<T> a) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io_, deliver(std::move(a), &done), asio::detached);
    return result.get();
  }
  // Turns a failed start_with_kind into an exception carrying the error's message, so a test stops
  // at once instead of using an empty result. On success the provider is moved out of the result.
  LocalProvider start(LocalKind kind) {
    auto r = await(start_with_kind(std::move(kind)));
    if (!r) throw std::runtime_error("start_with_kind failed: " + r.error().message());
    return std::move(*r);
  }

 private:
  // io_ is declared before guard_ because guard_'s initializer calls make_work_guard(io_), and
  // members are constructed in declaration order.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Each thread runs io_.run() until the destructor stops the context; the destructor joins all of
  // them.
  std::vector<std::thread> threads_;
};

// A blocking client socket with bounded waits, connected to 127.0.0.1:port
// (from `from` when given), or over IPv6 to the v4-mapped address.
class Client {
 public:
  // The timeouts and TCP_NODELAY are set before connect. The ten-second timeouts then bound every
  // send and read_all on this socket. TCP_NODELAY makes send_slowly put each byte on the wire by
  // itself instead of coalescing bytes into one segment.
  explicit Client(std::uint16_t port, const char* from = nullptr, bool v6_mapped = false) {
    fd_ = ::socket(v6_mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ten seconds and zero microseconds. A recv that waits this long fails with EAGAIN, which
    // read_all reports as not closed.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Reaches the IPv4 loopback listener from an IPv6 socket through the v4-mapped address. The
    // early return skips the source bind, so `from` has no effect when v6_mapped is set.
    if (v6_mapped) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
      a.sin6_port = htons(port);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      return;
    }
    if (from != nullptr) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // errno is captured immediately, before another call can overwrite it. DroppedProviderRefuses
    // compares it with ECONNREFUSED.
    connect_errno_ = connected_ ? 0 : errno;
  }
  // Copying is deleted because the destructor closes fd_; two copies would close the same
  // descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  // Exposed so a test can poll or peek the socket without consuming data, as the ended lambda in
  // RequestsOnTheirWayKeepTheirPlace does.
  int fd() const { return fd_; }

  // Send failures are ignored: a peer that closes early resets the stream.
  void send(std::string_view bytes) {
    // Loops because send may accept only part of the buffer. A zero or negative result drops the
    // rest. MSG_NOSIGNAL turns a write to a reset connection into EPIPE instead of a SIGPIPE that
    // would end the test process.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One byte per send with a 1 ms pause, so the endpoint sees the request split across many reads,
  // including inside CR LF pairs and chunk size lines. A 60-byte request takes at least 60 ms.
  void send_slowly(std::string_view bytes) {
    for (char c : bytes) {
      send(std::string_view(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
  }
  // Half-closes the socket: the peer reads end of stream while this side can still receive the
  // answer. The tests use this to signal that an announced body will never be completed.
  void end_output() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the peer closes (true) or the wait runs out (false).
  std::pair<std::string, bool> read_all() {
    std::string got;
    // A 64 KiB stack buffer. Data accumulates in `got` until recv returns 0 or fails.
    char b[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n > 0) {
        got.append(b, static_cast<std::size_t>(n));
        continue;
      }
      // A signal that interrupts recv is retried rather than taken as the end of the stream.
      if (n < 0 && errno == EINTR) continue;
      // A reset counts as closed, because a peer that closes with unread input sends a reset
      // instead of an orderly end. Any other error, mainly EAGAIN after the ten-second timeout,
      // returns false with whatever arrived so far.
      const bool closed = n == 0 || errno == ECONNRESET;
      return {got, closed};
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Stays 0 after a successful connect; on the IPv4 path it holds the errno of a failed connect.
  int connect_errno_ = 0;
};

// A one-shot request on a fresh connection, returning the full answer. The two marker strings let
// a single EXPECT_EQ against an expected response also catch a failed connect, or an endpoint that
// kept the connection open past ten seconds.
std::string exchange(std::uint16_t port, std::string_view request) {
  Client c(port);
  if (!c.connected()) return "(not connected)";
  c.send(request);
  auto [got, closed] = c.read_all();
  return closed ? got : got + "(still open)";
}

// The exact bytes the preview endpoint answers with: a server-sent event stream describing one
// assistant message with the text local-ok, framed by Content-Length and Connection: close. The
// 1408 must equal the byte count of the event lines that follow, so editing any event means
// recounting it.
const std::string kPreviewResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Content-Length: 1408\r\n\r\n"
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
// Each error answer has an empty body and Connection: close, and the tests expect the endpoint to
// close the connection right after sending it.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Expected when the endpoint drops a connection without writing anything, as for a head over the
// size limit or a head that never ends.
const std::string kSilent;  // closed without a byte

// Each caller header must end with its own CR LF; the CR LF added here closes the head. post("")
// carries neither Content-Length nor Transfer-Encoding, which the framing table treats as Length
// 0.
std::string post(std::string_view headers, std::string_view body = "") {
  return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Builds one chunk in chunked transfer coding: the size in lower-case hex, CR LF, `size` fill
// bytes, CR LF. chunk(1048576) begins with 100000 followed by CR LF.
std::string chunk(std::size_t size, char fill = 'c') {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", size);
  return hex + std::string(size, fill) + "\r\n";
}

// A request whose head is exactly `size` bytes, CR LF CR LF included.
std::string head_of_size(std::size_t size) {
  const std::string start = "POST /v1/responses HTTP/1.1\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// A loopback peer that plays a chat server or the model broker: for each
// accepted connection it reads one request (head and Content-Length body),
// then answers with the next script, or holds the connection without an
// answer until the other side closes it.
class FakePeer {
 public:
  // One Script per accepted connection, used in order. With hold false, `response` is sent as it
  // is, even when empty, and then the connection is closed.
  struct Script {
    std::string response;
    bool hold = false;  // never answer; wait for the other side to close
  };

  explicit FakePeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ makes every wait() return false within about 10 ms, so the loop exits even while holding
  // a connection. The listening socket is closed only after the join, so the loop never polls a
  // closed descriptor.
  ~FakePeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Incremented after the request is stored in requests_. Once a test sees accepted() reach n,
  // requests() already holds n entries.
  int accepted() const { return accepted_; }
  // Counts held connections whose read returned end of stream or an error, which means the
  // endpoint abandoned its upstream exchange.
  int closed_by_other_side() const { return closed_by_other_side_; }
  // Returns a copy taken under the lock, because the loop thread may append at the same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `pred` holds, for at most 10 s.
  template <class Pred>
  static bool eventually(Pred pred) {
    // Checks pred every 2 ms. Returns true as soon as it holds, and false once a failed check
    // finds the 10 s deadline passed.
    const auto until = Clock::now() + 10s;
    while (!pred()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  // Polls in 10 ms slices so stop_ is noticed quickly, and gives up after 10 s in total. POLLIN
  // also fires at end of stream, so a closed peer reports ready and the following read returns 0.
  bool wait(int fd, short events) {
    const auto until = Clock::now() + 10s;
    while (!stop_ && Clock::now() < until) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }

  // Serves the scripts one connection at a time and in order: it reads a whole request, records
  // it, answers or holds, and only then accepts the next. A later connection waits in the listen
  // backlog while an earlier one is held. Once the scripts run out the thread ends, and later
  // connections are never answered.
  void loop() {
    for (const Script& script : scripts_) {
      if (!wait(fd_, POLLIN)) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char b[65536];
      // Stays npos until the head is complete. It then becomes the head length plus the body
      // length, and reading stops once that many bytes have arrived.
      std::size_t want = std::string::npos;
      while (got.size() < want && wait(c, POLLIN)) {
        const ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0) break;
        got.append(b, static_cast<std::size_t>(n));
        const std::size_t end = got.find("\r\n\r\n");
        // Computed once, at the first read that completes the head. For example, end = 100 with
        // Content-Length: 26 gives want = 100 + 4 + 26 = 130. The header counts only when it lies
        // inside the head and is spelled with this exact case and one space; otherwise the body is
        // taken as empty.
        if (end != std::string::npos && want == std::string::npos) {
          const std::size_t at = got.find("Content-Length: ");
          want = end + 4 + (at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0);
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      ++accepted_;
      // Reads and discards input until the endpoint closes (read returns 0 or fails) or wait()
      // gives up. Only the first outcome is counted.
      if (script.hold) {
        while (wait(c, POLLIN))
          if (::read(c, b, sizeof b) <= 0) {
            ++closed_by_other_side_;
            break;
          }
      } else {
        ::send(c, script.response.data(), script.response.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::vector<Script> scripts_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomics, because the test thread reads these while the loop thread writes them.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_other_side_{0};
  std::thread thread_;
  // Guards requests_ only; the counters are atomic.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// A minimal streamed chat answer: one event whose delta content is `text`, then the [DONE]
// terminator. `text` goes in without JSON escaping, so it must contain no quotes or backslashes.
// There is no Content-Length, so the answer ends when FakePeer closes the connection.
std::string chat_stream(std::string_view text) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"" +
         std::string(text) + "\"}}]}\n\ndata: [DONE]\n\n";
}

// What the endpoint is expected to send for a model answer of `text`: the headers used by
// kPreviewResponse around sse_preview_body(text), with Content-Length computed from that body.
std::string sse_response(std::string_view text) {
  const std::string body = sse_preview_body(text);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ------------------------------------------------------ request framing

TEST(LocalEndpoint, FindHeaderEnd) {
  // The offset counts through the blank line: "GET / HTTP/1.1" is 14 bytes, and with CR LF CR LF
  // that gives 18. A bare LF LF is not taken as an end here, and a trailing CR LF CR still lacks
  // its last LF.
  EXPECT_EQ(find_header_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(find_header_end("\r\n\r\n"), 4u);
  EXPECT_EQ(find_header_end("a\n\nb\r\n\r"), std::nullopt);
}

TEST(LocalEndpoint, RequestFramingTable) {
  using K = RequestFraming::Kind;
  struct Case {
    const char* head;
    RequestFraming want;
  };
  // The table encodes these rules. Header names match regardless of case, and values may be padded
  // with spaces or tabs and carry a leading +. Repeated Content-Length values must agree. The
  // largest 64-bit value is TooLarge, one more is BadRequest, and 2097152 is the largest accepted
  // length. Transfer-Encoding must be exactly chunked, and chunked together with Content-Length in
  // either order is BadRequest.
  const Case cases[] = {
      {"POST /v1/responses HTTP/1.1\r\n\r\n", {K::Length, 0}},
      {"POST /v1/responses HTTP/1.1\r\nContent-Length: 5\r\n\r\n", {K::Length, 5}},
      {"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:\t+5 \r\n\r\n", {K::Length, 5}},
      {"POST / HTTP/1.1\nContent-Length: 7\n\n", {K::Length, 7}},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 10\r\n\r\n", {K::Length, 10}},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: +\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", {K::TooLarge, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", {K::Length, 2097152}},
      {"POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", {K::TooLarge, 0}},
      // A bad line anywhere outranks a length that is too large.
      {"POST / HTTP/1.1\r\nContent-Length: 2097153\r\nno colon\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {K::Chunked, 0}},
      {"POST / HTTP/1.1\r\ntransfer-encoding:  CHUNKED \r\n\r\n", {K::Chunked, 0}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked,\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", {K::BadRequest, 0}},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {K::BadRequest, 0}},
      // Names are taken as they stand: white space before ":" hides them.
      {"POST / HTTP/1.1\r\nContent-Length : x\r\nTransfer-Encoding : gzip\r\n\r\n", {K::Length, 0}},
      {"POST / HTTP/1.1\r\nX-Other: anything: at all\r\n\r\n", {K::Length, 0}},
      {"POST / HTTP/1.1\r\nno colon\r\n\r\n", {K::BadRequest, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const RequestFraming got = request_framing(c.head);
    // The kind is compared as an int so that gtest can print it without a printer for the enum.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.want.kind));
    EXPECT_EQ(got.length, c.want.length);
  }
}

// ------------------------------------------------------- the endpoint

TEST(LocalEndpoint, PreviewRequestsOverRawSockets) {
  Runtime rt;
  LocalProvider provider = rt.start(Preview{});
  ASSERT_NE(provider.port(), 0);

  // want refers to one of the response constants declared above, which outlive the table.
  struct Case {
    const char* name;
    std::string request;
    const std::string& want;
    bool end_output = false;  // shut the client's sending side after the request
  };
  // As the cases show, the method must be POST in upper case, while paths such as /v1/responsesX
  // and /responses/extra (with no version) are served and /v1/chat/completions is not. Framing
  // faults get 400 and oversized bodies 413, even before the body arrives: 0x100001 after a 1 MiB
  // chunk makes 2097153 bytes. A chunk size line of up to 8192 bytes, CR LF included, passes. A
  // head of 65536 bytes is served, while a longer or unfinished head gets no answer at all.
  const Case cases[] = {
      {"plain", post(""), kPreviewResponse},
      {"responsesX", "POST /v1/responsesX HTTP/1.1\r\n\r\n", kPreviewResponse},
      {"short path, extra", "POST /responses/extra\r\n\r\n", kPreviewResponse},
      {"lower-case method", "post /v1/responses HTTP/1.1\r\n\r\n", kNotFound},
      {"GET", "GET /v1/responses HTTP/1.1\r\n\r\n", kNotFound},
      {"other path", "POST /v1/chat/completions HTTP/1.1\r\n\r\n", kNotFound},
      {"head not UTF-8", post("X-Bad: \xff\r\n"), kBad},
      {"header without colon", post("Nonsense\r\n"), kBad},
      {"length +5", post("Content-Length: +5\r\n", "abcde"), kPreviewResponse},
      {"length -5", post("Content-Length: -5\r\n", "abcde"), kBad},
      {"length empty", post("Content-Length:\r\n"), kBad},
      {"length 5 5", post("Content-Length: 5 5\r\n", "abcde"), kBad},
      {"length 10 twice", post("Content-Length: 10\r\nContent-Length: 10\r\n", "0123456789"), kPreviewResponse},
      {"length 10 and 11", post("Content-Length: 10\r\nContent-Length: 11\r\n"), kBad},
      {"length 2097152", post("Content-Length: 2097152\r\n", std::string(2097152, 'b')), kPreviewResponse},
      {"length 2097153", post("Content-Length: 2097153\r\n"), kTooLarge},
      {"body ends early", post("Content-Length: 10\r\n", "01234"), kBad, true},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), kBad},
      {"CHUNKED", post("Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n"), kPreviewResponse},
      {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), kBad},
      {"chunk 1a;x=y", post("Transfer-Encoding: chunked\r\n", "1a;x=y\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"),
       kPreviewResponse},
      {"chunk +1a", post("Transfer-Encoding: chunked\r\n", "+1A\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"),
       kPreviewResponse},
      {"chunk size then space",
       post("Transfer-Encoding: chunked\r\n", "1a \r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"), kBad},
      {"chunk size line empty", post("Transfer-Encoding: chunked\r\n", "\r\n"), kBad},
      {"chunk size only extension", post("Transfer-Encoding: chunked\r\n", ";x\r\n"), kBad},
      {"chunk size -1", post("Transfer-Encoding: chunked\r\n", "-1\r\n"), kBad},
      {"chunk data not followed by CR LF", post("Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n"), kBad},
      {"chunk size line too long", post("Transfer-Encoding: chunked\r\n", std::string(8191, '0') + "\r\n"), kBad},
      {"chunk size line at the limit", post("Transfer-Encoding: chunked\r\n", std::string(8190, '0') + "\r\n\r\n"),
       kPreviewResponse},
      {"chunks of 1 MiB then 1 MiB + 1", post("Transfer-Encoding: chunked\r\n", chunk(1048576) + "100001\r\n"),
       kTooLarge},
      {"chunks of exactly 2 MiB", post("Transfer-Encoding: chunked\r\n", chunk(1048576) + chunk(1048576) + "0\r\n\r\n"),
       kPreviewResponse},
      {"chunk size above 2 MiB", post("Transfer-Encoding: chunked\r\n", "200001\r\n"), kTooLarge},
      {"chunk size past 2^64", post("Transfer-Encoding: chunked\r\n", "10000000000000000\r\n"), kBad},
      {"trailer with colon", post("Transfer-Encoding: chunked\r\n", "1\r\na\r\n0\r\nX-T: 1\r\n\r\n"), kPreviewResponse},
      {"trailer without colon", post("Transfer-Encoding: chunked\r\n", "1\r\na\r\n0\r\nbad\r\n\r\n"), kBad},
      {"chunked body ends early", post("Transfer-Encoding: chunked\r\n", "5\r\nab"), kBad, true},
      {"head of 65,536 bytes", head_of_size(65536), kPreviewResponse},
      {"head of 65,537 bytes", head_of_size(65537), kSilent},
      {"no head at all", "POST /v1/responses HTTP/1.1\r\n", kSilent, true},
  };
  // Every case uses a fresh connection and expects the endpoint to close it after answering. In
  // the end_output cases, the half-close tells the endpoint the body will stay incomplete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(provider.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    if (c.end_output) client.end_output();
    auto [got, closed] = client.read_all();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, c.want);
  }
}

// Sends a chunked body with a chunk extension and a trailer, one byte per millisecond, so parsing
// must carry its state across reads at every position. The answer must still be exactly the
// preview.
TEST(LocalEndpoint, RequestArrivingInPieces) {
  Runtime rt;
  LocalProvider provider = rt.start(Preview{});
  Client client(provider.port());
  ASSERT_TRUE(client.connected());
  client.send_slowly(post("Transfer-Encoding: chunked\r\n", "3;e\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n"));
  auto [got, closed] = client.read_all();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, kPreviewResponse);
}

TEST(LocalEndpoint, LoopbackSourcesOfTheHostUser) {
  Runtime rt;
  LocalProvider provider = rt.start(Preview{});
  {
    Client from_other_loopback(provider.port(), "127.0.0.2");
    ASSERT_TRUE(from_other_loopback.connected());
    from_other_loopback.send(post(""));
    EXPECT_EQ(from_other_loopback.read_all().first, kPreviewResponse);
  }
  {
    Client v6_mapped(provider.port(), nullptr, true);
    ASSERT_TRUE(v6_mapped.connected());
    v6_mapped.send(post(""));
    EXPECT_EQ(v6_mapped.read_all().first, kPreviewResponse);
  }
}

// Run in a forked child so that it can drop to another user; the exit
// status tells what it read: 0 nothing, 1 the preview, 2 something else,
// 3 it could not get that far.
int request_as(uid_t uid, std::uint16_t port, const std::string& request) {
  const pid_t pid = ::fork();
  // The child leaves only through _exit, so it runs none of the atexit handlers or gtest state it
  // inherited from the parent.
  if (pid == 0) {
    // Groups and group id are changed before the user id, because after setuid the child can no
    // longer change them. The group id is set to the same number as the user id, and any failure
    // exits with 3.
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reading stops when this 4096-byte buffer is full, which is more than the preview's headers
    // plus its 1408-byte body.
    static char got[4096];
    std::size_t total = 0;
    // Reads until end of stream or a reset; both end the read normally. Any other error exits with
    // 3.
    for (ssize_t n; total < sizeof got && (n = ::recv(fd, got + total, sizeof got - total, 0)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != ECONNRESET) ::_exit(3);
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    // A connection closed without any data gives status 0.
    if (total == 0) ::_exit(0);
    ::_exit(total == kPreviewResponse.size() && std::memcmp(got, kPreviewResponse.data(), total) == 0 ? 1 : 2);
  }
  int status = 0;
  // waitpid is retried when interrupted by a signal. A child that did not exit normally maps to
  // -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalEndpoint, OtherUsersGetNothing) {
  // Changing to another user id needs root. The test's own uid must get the preview (1), while
  // user 65534 must see the connection closed without data (0).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Runtime rt;
  LocalProvider provider = rt.start(Preview{});
  const std::string request = post("");
  EXPECT_EQ(request_as(::geteuid(), provider.port(), request), 1);
  EXPECT_EQ(request_as(65534, provider.port(), request), 0);  // nobody
  // The endpoint goes on serving its own user.
  EXPECT_EQ(exchange(provider.port(), request), kPreviewResponse);
}

TEST(LocalEndpoint, ChatAndBrokerAnswers) {
  Runtime rt;
  {
    // The chat server answers one streamed delta, which the endpoint must turn into sse_response
    // of that same text.
    FakePeer chat({{chat_stream("from the model")}});
    LocalProvider provider = rt.start(Chat{"m", SocketAddress::ipv4({127, 0, 0, 1}, chat.port()), ChatVendor::Ollama});
    EXPECT_EQ(exchange(provider.port(), post("Content-Length: 13\r\n", R"({"input":"x"})")),
              sse_response("from the model"));
    ASSERT_EQ(chat.requests().size(), 1u);
    // The request body's input becomes a single user message in what the chat server receives.
    EXPECT_NE(chat.requests()[0].find(R"("messages":[{"content":"x","role":"user"}])"), std::string::npos);
  }
  {
    // An upstream 500 is not passed through; the runtime gets an ordinary event stream carrying
    // kNotRunningText.
    FakePeer chat({{"HTTP/1.1 500 Internal Server Error\r\n\r\n"}});
    LocalProvider provider = rt.start(Chat{"m", SocketAddress::ipv4({127, 0, 0, 1}, chat.port()), ChatVendor::Test});
    EXPECT_EQ(exchange(provider.port(), post("")), sse_response(kNotRunningText));
  }
  {
    // The broker's answer goes back unchanged, whatever it says; the body
    // it gets is the decoded chunked body.
    const std::string answer = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nslow";
    FakePeer broker({{answer}});
    const std::string token(64, 'a');
    // The token is only checked for being forwarded as a bearer header on the broker request.
    LocalProvider provider = rt.start(Broker{ModelBroker{broker.port(), token, "desk"}});
    // model_info exposes the broker kind and its label, but not the token.
    EXPECT_EQ(model_info(provider.kind()),
              (LocalModelInfo{LocalModelInfo::Kind::Broker, std::string("desk"), std::nullopt}));
    const std::string body(26, 'z');
    // The 26-byte body arrives as a chunk of size 1a with an extension. The broker must receive it
    // unchunked, with Content-Length: 26.
    EXPECT_EQ(exchange(provider.port(), post("Transfer-Encoding: chunked\r\n", "1a;x=y\r\n" + body + "\r\n0\r\n\r\n")),
              answer);
    ASSERT_EQ(broker.requests().size(), 1u);
    const std::string got = broker.requests()[0];
    EXPECT_NE(got.find("Authorization: Bearer " + token + "\r\n"), std::string::npos);
    EXPECT_NE(got.find("Content-Length: 26\r\n"), std::string::npos);
    // ends_with requires the decoded body to follow the head directly, with nothing after it.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + body));
  }
}

TEST(LocalEndpoint, ModelInfoLeavesTheTokenOut) {
  // Preview maps to a default LocalModelInfo, and a chat kind maps to its model name and vendor,
  // with no address.
  EXPECT_EQ(model_info(Preview{}), LocalModelInfo{});
  EXPECT_EQ(model_info(Chat{"llama", SocketAddress::ipv4({127, 0, 0, 1}, 1), ChatVendor::LmStudio}),
            (LocalModelInfo{LocalModelInfo::Kind::Chat, std::string("llama"), ChatVendor::LmStudio}));
}

TEST(LocalEndpoint, CancelRequestsAbortsOnlyWhatIsInFlight) {
  Runtime rt;
  // The first model request stalls at the chat server; the second is answered.
  FakePeer chat({{"", true}, {chat_stream("second")}, {"HTTP/1.1 503 Unavailable\r\n\r\n"}});
  LocalProvider provider = rt.start(Chat{"m", SocketAddress::ipv4({127, 0, 0, 1}, chat.port()), ChatVendor::Test});
  Client first(provider.port());
  ASSERT_TRUE(first.connected());
  first.send(post(""));
  // Waits until the chat server has read the first request, so the cancel finds a request in
  // flight.
  ASSERT_TRUE(FakePeer::eventually([&] { return chat.accepted() == 1; }));

  // The runtime's connection must close with no bytes, and the upstream connection must close too.
  // Closing upstream is also what frees FakePeer to accept the connection for the second script.
  provider.cancel_requests();
  auto [got, closed] = first.read_all();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");  // no response at all
  // The abort reached the chat exchange too.
  EXPECT_TRUE(FakePeer::eventually([&] { return chat.closed_by_other_side() == 1; }));

  EXPECT_EQ(exchange(provider.port(), post("")), sse_response("second"));
  provider.cancel_requests();  // nothing in flight: nothing happens
  EXPECT_EQ(exchange(provider.port(), post("")), sse_response(kNotRunningText));
}

// A runtime that closes its connection while the chat server has not
// answered ends the exchange: the chat server sees its connection closed.
TEST(LocalEndpoint, GivenUpRequestEndsItsChatExchange) {
  Runtime rt;
  FakePeer chat({{"", true}, {chat_stream("next")}});
  LocalProvider provider = rt.start(Chat{"m", SocketAddress::ipv4({127, 0, 0, 1}, chat.port()), ChatVendor::Test});
  {
    // Leaving this scope closes the client socket while the chat server is still holding the
    // request.
    Client gone(provider.port());
    ASSERT_TRUE(gone.connected());
    gone.send(post(""));
    ASSERT_TRUE(FakePeer::eventually([&] { return chat.accepted() == 1; }));
  }
  EXPECT_TRUE(FakePeer::eventually([&] { return chat.closed_by_other_side() == 1; }));
  // FakePeer serves connections one at a time, so this answer also shows that the held upstream
  // connection was released.
  EXPECT_EQ(exchange(provider.port(), post("")), sse_response("next"));
}

// Past its bound of live connections the endpoint ends the connection
// whose peer has owed its request in silence longest, once it has for
// kOwedSilence, to serve a new one; the others are served. With every slot
// holding a request in service, a new connection is closed at once.
TEST(LocalEndpoint, LiveConnectionsAreBounded) {
  {
    Runtime rt;
    // First part: every slot is filled by a connection that has sent only 'P', the first byte of a
    // request it still owes.
    LocalProvider provider = rt.start(Preview{});
    std::vector<std::unique_ptr<Client>> owing;
    std::chrono::steady_clock::time_point next_connected;
    for (std::size_t i = 0; i < kMaxEndpointConnections; ++i) {
      // Marks when the second owing connection started, to judge later whether finishing its
      // request still keeps the required pace.
      if (i == 1) next_connected = std::chrono::steady_clock::now();
      owing.push_back(std::make_unique<Client>(provider.port()));
      ASSERT_TRUE(owing.back()->connected());
      owing.back()->send("P");
    }
    // The connection beyond the bound is served.
    EXPECT_EQ(exchange(provider.port(), post("")), kPreviewResponse);
    // The oldest gave its place; the next in line is still served, as long
    // as its request comes at the pace owed: on a machine slow enough that
    // the rest comes after the grace, falling behind ends it all the same.
    EXPECT_EQ(owing[0]->read_all(), std::make_pair(std::string(), true));
    // Completes the request whose first byte, 'P', went earlier.
    owing[1]->send(std::string_view(post("")).substr(1));
    const bool in_time = std::chrono::steady_clock::now() - next_connected < kRequestPaceGrace;
    const auto [got, closed] = owing[1]->read_all();
    EXPECT_TRUE(closed);
    // Outside the grace, the connection may already have been ended without an answer, so an empty
    // result is then accepted.
    if (in_time || !got.empty()) EXPECT_EQ(got, kPreviewResponse);
  }
  // A chat server that takes connections into its queue and never answers:
  // each request it holds is in service.
  const int chat = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(chat, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(chat, 64), 0);
  ASSERT_EQ(::getsockname(chat, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // How many connections wait in its queue: every one is a request read whole.
  const auto queued = [chat] {
    tcp_info info{};
    socklen_t n = sizeof info;
    return ::getsockopt(chat, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 ? info.tcpi_unacked : 0u;
  };
  {
    Runtime rt;
    LocalProvider provider = rt.start(Chat{"m", SocketAddress::ipv4({127, 0, 0, 1}, ntohs(a.sin_port)), ChatVendor::Test});
    std::vector<std::unique_ptr<Client>> serving;
    for (std::size_t i = 0; i < kMaxEndpointConnections; ++i) {
      serving.push_back(std::make_unique<Client>(provider.port()));
      ASSERT_TRUE(serving.back()->connected());
      serving.back()->send(post(""));
    }
    // Waits until every slot has forwarded its request upstream, so all are in service and none
    // still owes bytes.
    ASSERT_TRUE(FakePeer::eventually([&] { return queued() == kMaxEndpointConnections; })) << queued();
    Client over(provider.port());
    ASSERT_TRUE(over.connected());
    over.send(post(""));
    // With no slot owing a request, the extra connection is closed at once and gets no answer.
    EXPECT_EQ(over.read_all(), std::make_pair(std::string(), true));
  }
  ::close(chat);
}

// A request whose bytes keep coming at the pace a request is owed at keeps
// its place however many newer connections owe theirs, and however long
// they keep coming; a connection whose peer has sent nothing for
// kOwedSilence gives its place to one that waits, well before its own
// deadline would end it; and one that sends a byte of its body every tenth
// of a second, never silent, is ended unanswered once it falls behind that
// pace, long before any deadline of a piece.
TEST(LocalEndpoint, RequestsOnTheirWayKeepTheirPlace) {
  Runtime rt;
  LocalProvider provider = rt.start(Preview{});
  // 40 pieces sent every 100 ms take about 4 s. That lets pacing act past its grace while staying
  // under the wait allowed for a single piece.
  constexpr int kPieces = 40;
  constexpr auto kEvery = 100ms;
  // Three times the pace owed, for well over its grace.
  constexpr std::size_t kPiece = 3 * kRequestMinPace / 10;
  static_assert(kPieces * kEvery < kRequestPieceWait && kPieces * kEvery > kRequestPaceGrace);
  // The whole announced body fits the body limit, so arriving is answered rather than refused as
  // too large.
  static_assert(kPieces * kPiece <= kRequestBodyLimit);
  Client arriving(provider.port());
  ASSERT_TRUE(arriving.connected());
  arriving.send(post("Content-Length: " + std::to_string(kPieces * kPiece) + "\r\n"));
  Client fallen_silent(provider.port());
  ASSERT_TRUE(fallen_silent.connected());
  // Sends half of a 10-byte body and then nothing more.
  fallen_silent.send(post("Content-Length: 10\r\n", "12345"));
  Client trickling(provider.port());
  ASSERT_TRUE(trickling.connected());
  // Announces 2000000 bytes but sends only one byte every 100 ms, about 10 bytes a second.
  trickling.send(post("Content-Length: 2000000\r\n"));
  std::vector<std::unique_ptr<Client>> newer;
  // Twice the bound in connections that send nothing, so the endpoint must pick which connections
  // to end.
  for (std::size_t i = 0; i < 2 * kMaxEndpointConnections; ++i) {
    newer.push_back(std::make_unique<Client>(provider.port()));
    ASSERT_TRUE(newer.back()->connected());
  }
  // True when the socket is readable and a non-consuming peek returns 0 or an error, meaning the
  // endpoint closed it. A pending answer would peek one byte and count as not ended.
  const auto ended = [](const Client& c) {
    pollfd p{c.fd(), POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(c.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  };
  bool silent_ended_in_time = false;
  bool trickle_ended_in_time = false;
  for (int i = 0; i < kPieces; ++i) {
    // Opens one more idle connection per round, so the slots stay under pressure for the whole
    // run.
    newer.push_back(std::make_unique<Client>(provider.port()));
    ASSERT_TRUE(newer.back()->connected());
    arriving.send(std::string(kPiece, 'b'));
    // Stops sending once trickling is seen ended, since the connection is already closed.
    if (!trickle_ended_in_time) trickling.send("b");
    std::this_thread::sleep_for(kEvery);
    silent_ended_in_time = silent_ended_in_time || ended(fallen_silent);
    trickle_ended_in_time = trickle_ended_in_time || ended(trickling);
  }
  // After 40 pieces the announced length is complete, and the full preview must arrive.
  EXPECT_EQ(arriving.read_all(), std::make_pair(kPreviewResponse, true));
  EXPECT_TRUE(silent_ended_in_time);
  EXPECT_EQ(fallen_silent.read_all(), std::make_pair(std::string(), true));
  EXPECT_TRUE(trickle_ended_in_time);
  EXPECT_EQ(trickling.read_all(), std::make_pair(std::string(), true));
}

TEST(LocalEndpoint, DroppedProviderRefuses) {
  Runtime rt;
  // The chat server holds the only request it will serve, so the in-flight client stays unanswered
  // until the provider goes away.
  FakePeer chat({{"", true}});
  std::uint16_t port = 0;
  std::optional<Client> in_flight;
  {
    LocalProvider provider = rt.start(Chat{"m", SocketAddress::ipv4({127, 0, 0, 1}, chat.port()), ChatVendor::Test});
    port = provider.port();
    // A GET gets 404 without reaching the chat server, which leaves its one script for the
    // in-flight request.
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), kNotFound);
    // A moved provider is the same endpoint; the moved-from one stops nothing.
    LocalProvider moved = std::move(provider);
    // Connects after the move, using the same port.
    in_flight.emplace(port);
    in_flight->send(post(""));
    ASSERT_TRUE(FakePeer::eventually([&] { return chat.accepted() == 1; }));
  }
  // Destroying the provider at the end of the scope ended the in-flight connection with no answer.
  auto [got, closed] = in_flight->read_all();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  // Polls until a connect is refused with ECONNREFUSED, meaning nothing listens on the port any
  // longer.
  EXPECT_TRUE(FakePeer::eventually([&] {
    Client c(port);
    return !c.connected() && c.connect_errno() == ECONNREFUSED;
  }));
}

TEST(LocalEndpoint, ManyRequestsAtOnce) {
  Runtime rt;
  LocalProvider provider = rt.start(Preview{});
  // Stalled connections do not hold up the others.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(provider.port()));
    // Each stalled request announces 5 body bytes and sends 2, so its connection waits for the
    // rest.
    stalled.back()->send("POST /v1/responses HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  }
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  // Eight concurrent exchanges must all get the preview while the four stalled connections stay
  // open.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (exchange(provider.port(), post("")) == kPreviewResponse) ++served;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 8);
  provider.cancel_requests();
  // After cancel_requests, each stalled connection is expected to close without an answer.
  for (auto& c : stalled) EXPECT_EQ(c->read_all(), std::make_pair(std::string(), true));
}

// ---------------------------------------------------- the runtime's start

struct TempDir {
  TempDir() {
    // mkdtemp replaces XXXXXX in place and creates a directory only the owner can use. The
    // template needs writable storage, so a local string's data() is passed.
    std::string templ = (fs::temp_directory_path() / "mirkel-endpoint-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // The error_code overload reports failures through ec instead of throwing from the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Reads the whole file as binary. A missing file yields an empty string, because the failed stream
// supplies no bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected start of every generated config.toml for port 4321. Tests either pass 4321 or
// substitute the endpoint's real port into base_url.
const std::string kMainBlock =
    "model = \"mirkel-local\"\n"
    "model_provider = \"mirkel_local\"\n"
    "approval_policy = \"on-request\"\n"
    "sandbox_mode = \"workspace-write\"\n"
    "[model_providers.mirkel_local]\n"
    "name = \"Mirkel Local\"\n"
    "base_url = \"http://127.0.0.1:4321/v1\"\n"
    "wire_api = \"responses\"\n"
    "request_max_retries = 0\n"
    "stream_max_retries = 0\n";

TEST(LocalEndpoint, StartLoopbackResponses) {
  Runtime rt;
  TempDir tmp;
  const fs::path home = tmp.path / "runtime" / "codex-home" / "s1";
  // No environment and no apps entry, so the file should hold only the main block.
  ProviderConfigInputs config{env_of({}), std::nullopt};
  auto provider =
      rt.await(start_loopback_responses(home, ChoiceInputs{env_of({{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}})}, config));
  ASSERT_TRUE(provider.has_value());
  EXPECT_TRUE(std::holds_alternative<Preview>(provider->kind()));
  std::string want = kMainBlock;
  want.replace(want.find("4321"), 4, std::to_string(provider->port()));
  EXPECT_EQ(slurp(home / "config.toml"), want);
  EXPECT_EQ(exchange(provider->port(), post("")), kPreviewResponse);

  // The choice's failure is the start's failure.
  auto cloud = rt.await(
      start_loopback_responses(tmp.path / "h2", ChoiceInputs{env_of({{"MIRKEL_DESKTOP_CLOUD", "1"}})}, config));
  ASSERT_FALSE(cloud.has_value());
  EXPECT_EQ(cloud.error(), boost::system::errc::not_connected);
  EXPECT_FALSE(fs::exists(tmp.path / "h2"));

  // So is the configuration's.
  std::ofstream(tmp.path / "file") << "x";
  auto blocked = rt.await(start_loopback_responses(
      tmp.path / "file" / "home", ChoiceInputs{env_of({{"MIRKEL_FORCE_LOCAL_PREVIEW", "1"}})}, config));
  EXPECT_FALSE(blocked.has_value());
}

// ------------------------------------------------ runtime configuration

TEST(LocalEndpoint, TomlQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {R"(C:\x"y)", R"("C:\\x\"y")"},
      {"tab\tstays", "\"tab\tstays\""},
      {"lf\ncr\rbs\bff\f", R"("lf\ncr\rbs\bff\f")"},
      {std::string("nul\0one\x01vt\x0b"
                   "esc\x1b"
                   "del\x7f",
                   19),
       R"("nul\u0000one\u0001vt\u000Besc\u001Bdel\u007F")"},
      {"é ü → 😀", "\"é ü → 😀\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(toml_quoted(in), want);
  }
}

TEST(LocalEndpoint, ProviderConfigGoldens) {
  const std::string browser_head = "\n[mcp_servers.mirkel_browser]\ntool_timeout_sec = 700\n";
  const std::string apps_required =
      "\n[mcp_servers.mirkel_apps]\nurl = \"http://127.0.0.1:8123/mcp\"\n"
      "bearer_token_env_var = \"MIRKEL_TASK_APPS_TOKEN\"\nrequired = true\nstartup_timeout_sec = 10\n"
      "tool_timeout_sec = 650\n";
  std::string apps_optional = apps_required;
  // apps_optional differs from apps_required only in required = false.
  apps_optional.replace(apps_optional.find("true"), 4, "false");

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<AppsEntry> apps;
    std::string sections;  // what follows the main block
  };
  // As the cases show, the command is trimmed. exec as a separate word in the command or its
  // arguments, or Runtime.evaluate in that exact case in an argument, removes the browser section
  // entirely. Arguments that are not a JSON array of strings are left out while the command stays.
  // A blank or non-UTF-8 command removes the section, and the browser section comes before the
  // apps section.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, ""},
      {"two-word command",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "  /usr/bin/node   /opt/shim.js \n"}},
       std::nullopt,
       browser_head + "command = \"/usr/bin/node   /opt/shim.js\"\n"},
      {"with arguments",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "/opt/mirkel-agent-host"},
        {"MIRKEL_BROWSER_MCP_ARGS", R"(["--browser-mcp","--control-sock","/run/x.sock"])"}},
       std::nullopt,
       browser_head + "command = \"/opt/mirkel-agent-host\"\n" +
           "args = [\"--browser-mcp\", \"--control-sock\", \"/run/x.sock\"]\n"},
      {"exec word", {{"MIRKEL_BROWSER_MCP_COMMAND", "a exec b"}}, std::nullopt, ""},
      {"exec after a tab", {{"MIRKEL_BROWSER_MCP_COMMAND", "a\texec"}}, std::nullopt, ""},
      {"exec as path segment",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "/bin/exec"}},
       std::nullopt,
       browser_head + "command = \"/bin/exec\"\n"},
      {"executor is no exec",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "executor"}},
       std::nullopt,
       browser_head + "command = \"executor\"\n"},
      {"exec argument",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}, {"MIRKEL_BROWSER_MCP_ARGS", R"(["exec"])"}},
       std::nullopt,
       ""},
      {"Runtime.evaluate argument",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}, {"MIRKEL_BROWSER_MCP_ARGS", R"(["--allow=Runtime.evaluate"])"}},
       std::nullopt,
       ""},
      {"runtime.evaluate in lower case",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}, {"MIRKEL_BROWSER_MCP_ARGS", R"(["--allow=runtime.evaluate"])"}},
       std::nullopt,
       browser_head + "command = \"shim\"\nargs = [\"--allow=runtime.evaluate\"]\n"},
      {"arguments with a number",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}, {"MIRKEL_BROWSER_MCP_ARGS", R"(["a",1])"}},
       std::nullopt,
       browser_head + "command = \"shim\"\n"},
      {"arguments not JSON",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}, {"MIRKEL_BROWSER_MCP_ARGS", "a b"}},
       std::nullopt,
       browser_head + "command = \"shim\"\n"},
      {"empty arguments",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}, {"MIRKEL_BROWSER_MCP_ARGS", "[]"}},
       std::nullopt,
       browser_head + "command = \"shim\"\n"},
      {"backslashes and quotes",
       {{"MIRKEL_BROWSER_MCP_COMMAND", R"(C:\x"y)"}, {"MIRKEL_BROWSER_MCP_ARGS", R"(["say \"hi\"","C:\\dir"])"}},
       std::nullopt,
       browser_head + R"(command = "C:\\x\"y")" + "\n" + R"(args = ["say \"hi\"", "C:\\dir"])" + "\n"},
      {"blank command", {{"MIRKEL_BROWSER_MCP_COMMAND", " \t "}}, std::nullopt, ""},
      {"command not UTF-8", {{"MIRKEL_BROWSER_MCP_COMMAND", "shim\xff"}}, std::nullopt, ""},
      {"apps required", {}, AppsEntry{8123, true}, apps_required},
      {"apps optional", {}, AppsEntry{8123, false}, apps_optional},
      {"both, in order",
       {{"MIRKEL_BROWSER_MCP_COMMAND", "shim"}},
       AppsEntry{8123, true},
       browser_head + "command = \"shim\"\n" + apps_required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case expects the main block for port 4321 followed by that case's sections.
    EXPECT_EQ(isolated_provider_config(4321, ProviderConfigInputs{env_of(c.env), c.apps}), kMainBlock + c.sections);
  }
}

std::optional<std::string> python3() {
  // Tries three fixed paths rather than searching PATH; the first executable one is returned.
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

TEST(LocalEndpoint, ConfigReadsBackAsToml) {
  // Reads the written file back with python's tomllib, so a separate TOML reader checks the
  // escaping. The round trip through JSON must return the inputs byte for byte, with the injected
  // table header kept inside a string.
  const auto py = python3();
  if (!py) GTEST_SKIP() << "python3 is not installed";
  TempDir tmp;
  const std::string command = "/opt/shim\nlf\"q\\b\rcr\x01\x7f\ttab end";
  // The first argument holds newlines, quotes and a table header; the second decodes from JSON to
  // a NUL and a backspace.
  const std::string args_json = R"(["--flag\n= \"x\"\n[mcp_servers.evil]\ncommand = \"sh\"","\u0000\b"])";
  const ProviderConfigInputs inputs{
      env_of({{"MIRKEL_BROWSER_MCP_COMMAND", command}, {"MIRKEL_BROWSER_MCP_ARGS", args_json}}), AppsEntry{9, false}};
  ASSERT_TRUE(write_isolated_provider_config(tmp.path, 4321, inputs).has_value());

  const auto out = test_support::run_child({*py, "-c",
                                            "import json,sys,tomllib\n"
                                            "print(json.dumps(tomllib.load(open(sys.argv[1],'rb')),sort_keys=True))",
                                            (tmp.path / "config.toml").string()},
                                           "");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto doc = nlohmann::json::parse(out.out);
  const auto want = nlohmann::json::parse(R"({
    "approval_policy": "on-request",
    "model": "mirkel-local",
    "model_provider": "mirkel_local",
    "sandbox_mode": "workspace-write",
    "model_providers": {"mirkel_local": {"name": "Mirkel Local", "base_url": "http://127.0.0.1:4321/v1",
      "wire_api": "responses", "request_max_retries": 0, "stream_max_retries": 0}},
    "mcp_servers": {
      "mirkel_browser": {"tool_timeout_sec": 700, "command": "", "args": []},
      "mirkel_apps": {"url": "http://127.0.0.1:9/mcp", "bearer_token_env_var": "MIRKEL_TASK_APPS_TOKEN",
        "required": false, "startup_timeout_sec": 10, "tool_timeout_sec": 650}}
  })");
  // The command and args placeholders are replaced with the raw inputs, so the comparison is
  // against the original strings rather than their escaped forms.
  nlohmann::json expected = want;
  expected["mcp_servers"]["mirkel_browser"]["command"] = command;
  expected["mcp_servers"]["mirkel_browser"]["args"] = nlohmann::json::parse(args_json);
  EXPECT_EQ(doc, expected);
}

TEST(LocalEndpoint, ConfigFileWrite) {
  TempDir tmp;
  const ProviderConfigInputs none{env_of({}), std::nullopt};
  const fs::path home = tmp.path / "a" / "b";
  // The missing parent directories a and b are created as well.
  ASSERT_TRUE(write_isolated_provider_config(home, 4321, none).has_value());
  EXPECT_EQ(slurp(home / "config.toml"), kMainBlock);
  EXPECT_FALSE(fs::exists(home / "config.toml.tmp"));

  // A second start replaces the file, and a leftover temporary file with it.
  std::ofstream(home / "config.toml.tmp") << "half written";
  ASSERT_TRUE(write_isolated_provider_config(home, 1, none).has_value());
  EXPECT_NE(slurp(home / "config.toml").find("http://127.0.0.1:1/v1"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "config.toml.tmp"));

  // A link at the temporary name is replaced, never written through.
  const fs::path target = tmp.path / "target";
  std::ofstream(target) << "keep";
  // A symlink at the temporary name must not redirect the write. target keeps its content,
  // config.toml ends up a regular file, and the link is gone.
  fs::create_symlink(target, home / "config.toml.tmp");
  ASSERT_TRUE(write_isolated_provider_config(home, 4321, none).has_value());
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "config.toml")));
  EXPECT_EQ(slurp(home / "config.toml"), kMainBlock);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "config.toml.tmp")));

  // A link at the final name is replaced as well.
  fs::remove(home / "config.toml");
  // The same holds for a symlink at the final name: it is replaced by a regular file and target is
  // untouched.
  fs::create_symlink(target, home / "config.toml");
  ASSERT_TRUE(write_isolated_provider_config(home, 4321, none).has_value());
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "config.toml")));

  // What cannot be removed stops the write, and the file in place stays.
  fs::create_directory(home / "config.toml.tmp");
  auto blocked = write_isolated_provider_config(home, 1, none);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(slurp(home / "config.toml"), kMainBlock);
  fs::remove(home / "config.toml.tmp");

  // A home that cannot be made.
  auto not_dir = write_isolated_provider_config(tmp.path / "target" / "home", 1, none);
  ASSERT_FALSE(not_dir.has_value());
}

// ------------------------------------------------- saved-subagent entry

// `count` profiles named a0, a1, ..., as the host writes them.
std::string profile_list(int count, std::string_view extra = "") {
  // Every profile is followed by a comma, extra goes after the last one, and then one trailing
  // comma is dropped. profile_list(2) gives two objects a0 and a1, and profile_list(0) gives [].
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += R"({"name":"a)" + std::to_string(i) + R"(","role":"r"},)";
  text += extra;
  if (text.back() == ',') text.pop_back();
  return text + "]";
}

// The entry for `profiles` under the command "node" with no arguments.
std::string node_entry(const std::string& profiles) {
  // nlohmann::json keeps object keys in a std::map, so dump() lists them sorted, matching the
  // table's compact want strings.
  return nlohmann::json{{"args", nlohmann::json::array()},
                        {"command", "node"},
                        {"enabled", true},
                        {"env", {{"MIRKEL_DESKTOP_CLOUD", "1"}, {"MIRKEL_SUBAGENT_PROFILES", profiles}}},
                        {"tool_timeout_sec", 610}}
      .dump();
}

TEST(LocalEndpoint, SubagentMcpConfigTable) {
  const std::string profiles = R"([{"name":"reviewer","role":"Reviews"}])";
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string profiles;
    std::optional<std::string> want;  // compact JSON, keys sorted
  };
  // As the cases show, the command is kept as given. A blank command, exec as a path segment after
  // / or a backslash, exec as a word in the command or arguments, or Runtime.evaluate in an
  // argument gives no entry, while /bin/execs passes. Profiles must be a JSON array of at most 24
  // objects with only name and role, or [name, role] pairs, with unique valid names and non-blank
  // roles. An empty list gives enabled false.
  const Case cases[] = {
      {"plain",
       "/opt/mirkel-agent-host",
       {"--subagent-mcp"},
       profiles,
       R"({"args":["--subagent-mcp"],"command":"/opt/mirkel-agent-host","enabled":true,"env":{"MIRKEL_DESKTOP_CLOUD":"1",)"
       R"("MIRKEL_SUBAGENT_PROFILES":"[{\"name\":\"reviewer\",\"role\":\"Reviews\"}]"},"tool_timeout_sec":610})"},
      {"command kept untrimmed",
       "  node shim.js ",
       {},
       "[]",
       R"({"args":[],"command":"  node shim.js ","enabled":false,"env":{"MIRKEL_DESKTOP_CLOUD":"1","MIRKEL_SUBAGENT_PROFILES":"[]"},)"
       R"("tool_timeout_sec":610})"},
      {"exec as last path segment", "/bin/exec", {}, profiles, std::nullopt},
      {"exec after a backslash", R"(C:\tools\exec)", {}, profiles, std::nullopt},
      {"exec word", "node exec shim.js", {}, profiles, std::nullopt},
      {"exec argument", "node", {"shim.js", "exec"}, profiles, std::nullopt},
      {"Runtime.evaluate argument", "node", {"--allow=Runtime.evaluate"}, profiles, std::nullopt},
      {"blank command", " \n", {}, profiles, std::nullopt},
      {"invalid profiles", "node", {}, R"({"name":"x"})", std::nullopt},
      // The list rule is the one the server applies to the same text.
      {"short form of a profile",
       "node",
       {},
       R"([["reviewer","Reviews"]])",
       R"({"args":[],"command":"node","enabled":true,"env":{"MIRKEL_DESKTOP_CLOUD":"1",)"
       R"("MIRKEL_SUBAGENT_PROFILES":"[[\"reviewer\",\"Reviews\"]]"},"tool_timeout_sec":610})"},
      {"24 profiles", "node", {}, profile_list(24), node_entry(profile_list(24))},
      {"25 profiles", "node", {}, profile_list(25), std::nullopt},
      {"repeated name", "node", {}, profile_list(2, R"({"name":"a1","role":"s"})"), std::nullopt},
      {"member beside name and role", "node", {}, R"([{"name":"a","role":"r","model":"m"}])", std::nullopt},
      {"invalid name", "node", {}, R"([{"name":"A","role":"r"}])", std::nullopt},
      {"blank role", "node", {}, R"([["a"," "]])", std::nullopt},
      {"null", "node", {}, "null", std::nullopt},
      {"empty text", "node", {}, "", std::nullopt},
      {"execs is no exec",
       "/bin/execs",
       {},
       profiles,
       R"({"args":[],"command":"/bin/execs","enabled":true,"env":{"MIRKEL_DESKTOP_CLOUD":"1",)"
       R"("MIRKEL_SUBAGENT_PROFILES":"[{\"name\":\"reviewer\",\"role\":\"Reviews\"}]"},"tool_timeout_sec":610})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = subagent_mcp_config(c.command, c.args, c.profiles);
    // has_value must match before any dump is compared, so a case expecting nullopt fails at once
    // if an entry is produced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->dump(), *c.want);
    }
  }
}

}  // namespace
