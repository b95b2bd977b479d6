// What the benchmarks share: a scratch directory, the frames of the host's
// socket written with plain system calls, and the built host started and
// stopped by its pid.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_support {

namespace fs = std::filesystem;

inline fs::path temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A fresh directory under `base`, removed with all it holds.
struct TempDir {
  fs::path path;
  explicit TempDir(std::string_view prefix, const fs::path& base = temp_base()) {
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "cannot create a directory under %s: %s\n", base.c_str(), std::strerror(errno));
      std::abort();
    }
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

inline bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One frame's body, read to its last byte and not beyond; empty at the end
// of the stream.
inline std::string read_frame(int fd) {
  unsigned char p[4];
  if (!read_exact(fd, reinterpret_cast<char*>(p), 4)) return {};
  const std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return {};
  return body;
}

// A command frame, length prefix included.
inline std::string frame(std::string_view type, std::string_view id, std::string_view payload,
                         std::string_view session_id = "") {
  std::string body = R"({"protocol":"zark","version":"1.1","messageId":")";
  body += id;
  body += R"(","kind":"command","type":")";
  body += type;
  body += R"(","timestamp":"2026-01-01T00:00:00Z","sessionId":")";
  body += session_id;
  body += R"(","payload":)";
  body += payload;
  body += '}';
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + body;
}

// The text of `key` in a frame's payload (`"key":"..."`), taken as it is
// written: ids and names, which need no unescaping. Empty when there is none.
inline std::string payload_text(const std::string& body, std::string_view key) {
  std::string marker = "\"";
  marker.append(key).append("\":\"");
  const auto payload = body.find(R"("payload")");
  const auto at = body.find(marker, payload == std::string::npos ? 0 : payload);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  const auto to = body.find('"', from);
  return to == std::string::npos ? std::string() : body.substr(from, to - from);
}

// A benchmark binary's whole run, with SIGPIPE ignored as the host ignores
// it: a peer that hangs up fails a write instead of ending the run.
inline int run_ignoring_sigpipe(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A connected stream socket, or -1.
inline int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Benches that start the host are built with the path of the built one.
#ifdef MIRKEL_HOST_EXE

// The host in its ordinary mode with the mock runtime, started and stopped
// by its pid. It sees none of the caller's MIRKEL_ variables, only the key
// it is given. MIRKEL_BENCH_HOST names another build of the host, to set one
// against the other on the same machine.
class Host {
 public:
  static constexpr std::string_view kDefaultKeyHex = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

  // On a data directory of its own, removed when the host has stopped.
  explicit Host(std::string_view dir_prefix) : dir_(std::in_place, dir_prefix) {
    start(dir_->path / "host.sock", dir_->path / "data", kDefaultKeyHex);
  }
#if defined(MIRKEL_FAKE_PIN_HOST_EXE) && defined(FAKE_PINNED_RUNTIME)
  // The test build of the host that pins the tests' scripted runtime, with
  // that runtime where it looks and the canned model behind it.
  enum Pinned { kPinned };
  Host(std::string_view dir_prefix, Pinned) : dir_(std::in_place, dir_prefix) {
    start(dir_->path / "host.sock", dir_->path / "data", kDefaultKeyHex, true);
  }
#endif
  // On a data directory the caller keeps.
  Host(const fs::path& socket, const fs::path& data_dir, std::string_view key_hex) { start(socket, data_dir, key_hex); }
  ~Host() { stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const fs::path& socket() const { return socket_; }
  // -1 when it could not be started, and once stopped.
  pid_t pid() const { return pid_; }
  // Whether its socket appeared in time.
  bool listening() const { return listening_; }

  // SIGTERM, then the time in milliseconds until the host has exited; its
  // exit status in `status`.
  double stop(int* status = nullptr) {
    if (pid_ <= 0) return 0;
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (status != nullptr) *status = st;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void start(const fs::path& socket, const fs::path& data_dir, std::string_view key_hex, bool pinned = false) {
    socket_ = socket;
    const char* other = std::getenv("MIRKEL_BENCH_HOST");
    std::vector<std::string> args = {other != nullptr && *other != '\0' ? other : MIRKEL_HOST_EXE,
                                     "--socket",
                                     socket_.string(),
                                     "--data-dir",
                                     data_dir.string(),
                                     "--force-mock"};
    std::vector<std::string> env = {"MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(key_hex)};
#if defined(MIRKEL_FAKE_PIN_HOST_EXE) && defined(FAKE_PINNED_RUNTIME)
    if (pinned) {
      args.front() = MIRKEL_FAKE_PIN_HOST_EXE;
      args.pop_back();
      env.push_back("MIRKEL_CODEX_APP_SERVER=" FAKE_PINNED_RUNTIME);
      env.push_back("MIRKEL_FORCE_LOCAL_PREVIEW=1");
    }
#else
    (void)pinned;
#endif
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "MIRKEL_", 7) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        listening_ = true;
        return;
      }
      // Fine enough that a start's own time can be measured by it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::optional<TempDir> dir_;
  fs::path socket_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

#endif  // MIRKEL_HOST_EXE

}  // namespace bench_support
