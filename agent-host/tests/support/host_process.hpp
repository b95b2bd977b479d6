// A private host started from the built executable for one test, and a
// client that speaks frames to it over the real socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "sanitized.hpp"

namespace test_support {

using namespace std::chrono_literals;

// How long a test waits for a host to bind, for a frame, or for a host to
// end. A sanitized host beside other sanitized tests on a loaded machine
// can take several times as long as a plain one to start a runtime or
// rebuild a journal.
inline constexpr std::chrono::milliseconds kHostWait = sanitized_or<std::chrono::milliseconds>(10s, 30s);

// Polls `ok` every 10 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// A whole file's bytes; empty when it cannot be read. A /proc entry can
// vanish between the open and the read, and the stream's buffer throws for
// that read error rather than ending.
inline std::string read_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The loopback model endpoint's port, as a runtime home's config.toml names
// it; 0 when it names none.
inline std::uint16_t endpoint_port(const std::filesystem::path& home) {
  static const std::regex kBaseUrl(R"(base_url = "http://127\.0\.0\.1:(\d+)/v1")");
  const std::string text = read_file(home / "config.toml");
  std::smatch m;
  if (!std::regex_search(text, m, kBaseUrl)) return 0;
  return static_cast<std::uint16_t>(std::stoul(m[1]));
}

// Whether something accepts connections on a loopback port.
inline bool loopback_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The most memory a process has held so far (VmHWM in /proc/<pid>/status),
// in bytes; 0 when it cannot be read (the process is gone, say).
inline std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The bytes a process has handed to write calls so far (wchar in
// /proc/<pid>/io), whatever they went to; 0 when it cannot be read.
inline std::uint64_t written_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The record lock on "host.lock" in `dir` alone, as a host on another
// machine sharing the folder over a network file system holds it: the
// server knows it, this machine's lock on the folder does not. The held
// descriptor, which the caller closes to let go; -1 when it cannot be had.
inline int lock_host_file(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "host.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return fd;
  ::close(fd);
  return -1;
}

// A socket file with no listener behind it, as a crashed host leaves one.
inline bool stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// A socket of `type` bound at `path` and held by the caller, who closes the
// descriptor; a stream or seqpacket socket also listens. -1 when it cannot
// be made.
inline int held_socket(const std::filesystem::path& path, int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type != SOCK_DGRAM && ::listen(fd, 8) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the socket of `type` held on `held` at `path` still works: one
// message sent to the path from a fresh socket arrives on it.
inline bool held_socket_works(const std::filesystem::path& path, int type, int held) {
  const int client = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const std::string message = "still here";
  bool ok = false;
  if (type == SOCK_DGRAM) {
    ok = ::sendto(client, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
         static_cast<ssize_t>(message.size());
  } else if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = ::send(client, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  }
  int reader = held;
  if (ok && type != SOCK_DGRAM) reader = ::accept4(held, nullptr, nullptr, SOCK_CLOEXEC);
  char buf[64] = {};
  pollfd p{reader, POLLIN, 0};
  ok = ok && reader >= 0 && ::poll(&p, 1, 5000) == 1 &&
       ::recv(reader, buf, sizeof buf, 0) == static_cast<ssize_t>(message.size()) && message == buf;
  if (reader >= 0 && reader != held) ::close(reader);
  ::close(client);
  return ok;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "mirkel-host-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The host on a socket and data directory of its own, with the mock runtime
// forced and a test key. Stopped by SIGTERM (and reaped) when destroyed.
// A cloud host (`cloud`) runs as a cloud desktop instead, without the test
// key: its master key comes on descriptor 3, as the desktop passes it, and a
// model broker's descriptor text (`model_broker`), when given, on 4.
class HostProcess {
 public:
  // `before_start` may fill the data directory (a journal, say) first.
  // `executable` is the host build to start.
  explicit HostProcess(std::vector<std::string> env = {}, std::vector<std::string> extra_args = {},
                       const std::function<void(const std::filesystem::path&)>& before_start = {},
                       bool force_mock = true, bool cloud = false, std::string executable = MIRKEL_HOST_EXE,
                       std::optional<std::string> model_broker = std::nullopt) {
    socket_ = dir_.path / "host.sock";
    data_ = dir_.path / "data";
    if (before_start) {
      std::filesystem::create_directories(data_);
      before_start(data_);
    }
    std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_DESKTOP_CLOUD", "MIRKEL_AGENT_HOST_TEST_KEY=" + key()};
    if (cloud) {
      const std::filesystem::path key_file = dir_.path / "wrap.key";
      {
        std::FILE* f = std::fopen(key_file.c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(std::string(32, 'k').data(), 1, 32, f);
          std::fclose(f);
        }
      }
      // Child closes every inherited descriptor above 2, so the shell opens
      // the key on 3 just before it becomes the host.
      std::string redirects = " 3<'" + key_file.string() + "'";
      if (model_broker) {
        const std::filesystem::path broker_file = dir_.path / "broker.json";
        std::FILE* f = std::fopen(broker_file.c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(model_broker->data(), 1, model_broker->size(), f);
          std::fclose(f);
        }
        redirects += " 4<'" + broker_file.string() + "'";
        extra_args.insert(extra_args.begin(), {"--model-broker-fd", "4"});
      }
      cmd = {"/usr/bin/env", "-u", "MIRKEL_AGENT_HOST_TEST_KEY", "MIRKEL_DESKTOP_CLOUD=1"};
      cmd.insert(cmd.end(), env.begin(), env.end());
      cmd.insert(cmd.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\"" + redirects});
      extra_args.insert(extra_args.begin(), {"--wrap-fd", "3"});
    } else {
      cmd.insert(cmd.end(), env.begin(), env.end());
    }
    cmd.push_back(executable);
    for (const char* a : {"--socket"}) cmd.push_back(a);
    cmd.push_back(socket_.string());
    cmd.push_back("--data-dir");
    cmd.push_back(data_.string());
    if (force_mock) cmd.push_back("--force-mock");
    cmd.insert(cmd.end(), extra_args.begin(), extra_args.end());
    child_.emplace(cmd);
    const auto until = std::chrono::steady_clock::now() + kHostWait;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (std::filesystem::is_socket(std::filesystem::symlink_status(socket_, ec))) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~HostProcess() { stop(); }

  static std::string key() { return std::string(64, 'a'); }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& data_dir() const { return data_; }
  // Whether the host has not ended yet; an ended host stays unreaped for `stop`.
  bool running() const {
    if (!child_ || child_->pid() <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }
  ChildOutcome stop() {
    if (!child_) return {};
    if (child_->pid() > 0) ::kill(child_->pid(), SIGTERM);
    ChildOutcome out = child_->finish(kHostWait);
    child_.reset();
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_, data_;
  std::optional<Child> child_;
  bool ready_ = false;
};

#if defined(MIRKEL_FAKE_PIN_HOST_EXE) && defined(FAKE_PINNED_RUNTIME)
// The test build of the host that pins the tests' scripted runtime, with
// that runtime at the path it looks for, and `env` added.
inline HostProcess pinned_host(std::vector<std::string> env = {}) {
  env.push_back(std::string("MIRKEL_CODEX_APP_SERVER=") + FAKE_PINNED_RUNTIME);
  return HostProcess(std::move(env), {}, {}, /*force_mock=*/false, /*cloud=*/false, MIRKEL_FAKE_PIN_HOST_EXE);
}
#endif

// How many descriptors process `pid` holds open; 0 once it is gone.
inline std::size_t descriptor_count(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// A host on a data directory of the caller's that outlives it, so that it
// can be killed and started again on the same journal and the same restore
// slots, or another host started on the same path.
class KillableHost {
 public:
  KillableHost(const std::filesystem::path& data, const std::filesystem::path& socket)
      : KillableHost(data, socket, {}, MIRKEL_HOST_EXE, true) {}
  // `executable` with `env` added, the mock runtime forced or not.
  // Without `wait`, the start is left under way: ready() stays false.
  KillableHost(const std::filesystem::path& data, const std::filesystem::path& socket, std::vector<std::string> env,
               std::string executable, bool force_mock, bool wait = true) {
    std::error_code ec;
    std::filesystem::remove(socket, ec);  // a killed host leaves its socket file behind
    std::vector<std::string> cmd{"/usr/bin/env", "-u", "MIRKEL_DESKTOP_CLOUD",
                                 "MIRKEL_AGENT_HOST_TEST_KEY=" + HostProcess::key()};
    cmd.insert(cmd.end(), env.begin(), env.end());
    for (std::string a : {std::move(executable), std::string("--socket"), socket.string(), std::string("--data-dir"),
                          data.string()})
      cmd.push_back(std::move(a));
    if (force_mock) cmd.push_back("--force-mock");
    child_.emplace(cmd);
    if (wait)
      ready_ = wait_until([&] { return std::filesystem::is_socket(std::filesystem::symlink_status(socket, ec)); },
                          kHostWait);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // SIGKILL by its pid, then reaped.
  void kill() {
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    const ChildOutcome out = child_->finish(kHostWait);
    EXPECT_EQ(out.term_signal, SIGKILL) << out.err;
  }
  ChildOutcome stop() {
    ::kill(child_->pid(), SIGTERM);
    ChildOutcome out = child_->finish(kHostWait);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out;
  }

 private:
  std::optional<Child> child_;
  bool ready_ = false;
};

#if defined(MIRKEL_FAKE_PIN_HOST_EXE) && defined(FAKE_PINNED_RUNTIME)
// The test build of the host that pins the tests' scripted runtime, on the
// canned model, on a data directory of the caller's.
inline KillableHost pinned_killable_host(const std::filesystem::path& data, const std::filesystem::path& socket,
                                        bool wait = true) {
  return KillableHost(data, socket,
                      {std::string("MIRKEL_CODEX_APP_SERVER=") + FAKE_PINNED_RUNTIME, "MIRKEL_FORCE_LOCAL_PREVIEW=1"},
                      MIRKEL_FAKE_PIN_HOST_EXE, /*force_mock=*/false, wait);
}
#endif

// A connection to the host that writes and reads frames by hand.
class FramedClient {
 public:
  explicit FramedClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Takes over an already connected socket (one end of a socket pair, say).
  explicit FramedClient(int fd) : fd_(fd) {}
  ~FramedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  FramedClient(const FramedClient&) = delete;
  FramedClient& operator=(const FramedClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string prefix(std::uint32_t n) {
    std::string p(4, '\0');
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return p;
  }
  bool send_frame(std::string_view body) {
    return send_raw(prefix(static_cast<std::uint32_t>(body.size())) + std::string(body));
  }

  // One frame body; none when the host closed the connection or nothing
  // came in time.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = kHostWait) {
    std::string p;
    if (!read_exact(p, 4, limit)) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    std::string body;
    if (!read_exact(body, n, limit)) return std::nullopt;
    return body;
  }

  // True when the host closed the connection (end of stream) within the limit.
  bool closed_by_host(std::chrono::milliseconds limit = kHostWait) {
    std::string b;
    return !read_exact(b, 1, limit) && eof_;
  }

 private:
  bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    out.clear();
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
  bool eof_ = false;
};

// A command envelope as the desktop writes it.
// A zark envelope of any kind, as a peer writes it.
inline std::string envelope_body(std::string_view kind, std::string_view type, std::string_view message_id,
                                 std::string_view payload, std::string_view session_id = "",
                                 std::string_view extra = "") {
  std::string s = R"({"protocol":"zark","version":"1.1","messageId":")";
  s += message_id;
  s += R"(","kind":")";
  s += kind;
  s += R"(","type":")";
  s += type;
  s += R"(","timestamp":"2026-01-01T00:00:00Z","sessionId":")";
  s += session_id;
  s += "\"";
  s += extra;
  s += R"(,"payload":)";
  s += payload;
  s += "}";
  return s;
}

inline std::string command_body(std::string_view type, std::string_view message_id, std::string_view payload,
                                std::string_view session_id = "", std::string_view extra = "") {
  return envelope_body("command", type, message_id, payload, session_id, extra);
}

// A zark conversation with the host over the real socket: the hello, then
// commands whose responses are returned and whose preceding events are kept.
class ZarkSession {
 public:
  struct Options {
    // The hello's message id; empty numbers it like the commands ("h1", "h2", ...).
    std::string hello_id = "h1";
    // The session the hello asks to resume, if any.
    std::string session_id;
    // Command ids are this prefix and a counter.
    std::string id_prefix = "m";
    // Whether `events` starts empty at every call.
    bool clear_events = false;
    // Frames read before a call gives up on its response.
    int max_frames = 50;
    // Whether every frame body read is kept in `frames`.
    bool keep_frames = false;
    // Whether a refused hello fails the test; when false the caller checks
    // `sid()` (empty when refused), to try again.
    bool expect_hello = true;
  };

  explicit ZarkSession(const std::filesystem::path& socket) : ZarkSession(socket, Options{}) {}
  ZarkSession(const std::filesystem::path& socket, Options options)
      : client_(socket), options_(std::move(options)) {
    hello();
  }
  ZarkSession(const ZarkSession&) = delete;
  ZarkSession& operator=(const ZarkSession&) = delete;

  // Opens (or, after session.close, reopens) the session on this connection.
  void hello() {
    const std::string id = options_.hello_id.empty() ? "h" + std::to_string(++counter_) : options_.hello_id;
    EXPECT_TRUE(client_.send_frame(command_body(
        "client.hello", id,
        R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})",
        options_.session_id)));
    if (!options_.expect_hello) {
      auto body = client_.read_frame();
      if (!body) return;
      nlohmann::json r = nlohmann::json::parse(*body);
      if (r["type"] != "client.hello") return;
      sid_ = r["payload"].value("sessionId", "");
    } else {
      nlohmann::json r = next();
      EXPECT_EQ(r["type"], "client.hello") << r.dump();
      sid_ = r["payload"].value("sessionId", "");
    }
    for (const char* type : {"host.hello", "session.ready", "runtime.status"}) EXPECT_EQ(next()["type"], type);
  }
  // The next frame, parsed; null when none came.
  nlohmann::json next() {
    auto body = client_.read_frame();
    EXPECT_TRUE(body.has_value());
    if (!body) return nlohmann::json();
    if (options_.keep_frames) frames.push_back(*body);
    return nlohmann::json::parse(*body);
  }
  // The response (or error reply) to one command; the events before it are
  // kept in `events`. `extra` is spliced into the envelope as more members;
  // an empty `id` takes the next fresh one.
  nlohmann::json call(std::string_view type, const nlohmann::json& payload, std::string_view extra = "",
                      std::string id = "") {
    if (options_.clear_events) events.clear();
    if (id.empty()) id = options_.id_prefix + std::to_string(++counter_);
    EXPECT_TRUE(client_.send_frame(command_body(type, id, payload.dump(), sid_, extra)));
    for (int i = 0; i < options_.max_frames; ++i) {
      nlohmann::json r = next();
      if (r.is_null()) return r;
      if (r["kind"] == "response") {
        EXPECT_EQ(r["correlationId"], id);
        return r;
      }
      events.push_back(r);
    }
    return nlohmann::json();
  }
  std::string new_thread() { return call("thread.create", nlohmann::json::object())["payload"].value("threadId", ""); }
  // Frames up to and including the first of `type`, that one returned (null
  // when none came); the type of each frame read is added to `seen`.
  nlohmann::json until(std::string_view type) {
    for (int i = 0; i < options_.max_frames; ++i) {
      nlohmann::json r = next();
      if (r.is_null()) return r;
      seen.push_back(r.value("type", ""));
      if (r["type"] == type) return r;
    }
    return nlohmann::json();
  }

  const std::string& sid() const { return sid_; }
  FramedClient& client() { return client_; }

  std::vector<nlohmann::json> events;
  std::vector<std::string> frames;  // every frame body as it came, with `keep_frames`
  std::vector<std::string> seen;    // the types `until` read

 private:
  FramedClient client_;
  Options options_;
  std::string sid_;
  int counter_ = 0;
};

// The answer to a command whose write the journal's disk refused: its own
// code, retryable, never unreadable history.
inline void expect_journal_not_saved(const nlohmann::json& answer) {
  EXPECT_EQ(answer.value("type", ""), "error") << answer.dump();
  const nlohmann::json payload = answer.value("payload", nlohmann::json::object());
  EXPECT_EQ(payload.value("code", ""), "JOURNAL_WRITE_FAILED") << answer.dump();
  EXPECT_EQ(payload.value("category", ""), "storage") << answer.dump();
  EXPECT_EQ(payload.value("retryable", false), true) << answer.dump();
  EXPECT_EQ(payload.value("safeMessage", ""), "the chat history could not be saved") << answer.dump();
}

// The answer to a command whose write reached the journal's log but whose
// sync failed: kept or not is not known, so it is not retryable.
inline void expect_journal_save_unconfirmed(const nlohmann::json& answer) {
  EXPECT_EQ(answer.value("type", ""), "error") << answer.dump();
  const nlohmann::json payload = answer.value("payload", nlohmann::json::object());
  EXPECT_EQ(payload.value("code", ""), "JOURNAL_WRITE_UNCONFIRMED") << answer.dump();
  EXPECT_EQ(payload.value("category", ""), "storage") << answer.dump();
  EXPECT_EQ(payload.value("retryable", true), false) << answer.dump();
  EXPECT_EQ(payload.value("safeMessage", ""), "saving the chat history could not be confirmed") << answer.dump();
}

}  // namespace test_support

