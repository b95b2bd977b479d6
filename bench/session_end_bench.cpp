// Sessions ending in bursts, through the built host (mock runtime, its own
// socket): how long the worst "health.check" round trip on a connection of
// its own takes while 100 clients say "client.hello" at once and hang up
// (each ending the session it opened, and so its runtime's process tree),
// and how long SIGTERM takes with 50 sessions whose clients stopped reading.
// Both are reported as counters in milliseconds; the goals are 100 ms and
// 1 s.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TempDir {
  fs::path path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/session-end-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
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

bool read_exact(int fd, char* out, std::size_t n) {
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

// One frame's body; empty at the end of the stream.
std::string read_frame(int fd) {
  unsigned char p[4];
  if (!read_exact(fd, reinterpret_cast<char*>(p), 4)) return {};
  const std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return {};
  return body;
}

std::string frame(const std::string& type, const std::string& id, const std::string& payload) {
  const std::string body = R"({"protocol":"zark","version":"1.1","messageId":")" + id + R"(","kind":"command","type":")" +
                           type + R"(","timestamp":"2026-01-01T00:00:00Z","sessionId":"","payload":)" + payload + "}";
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + body;
}

std::string hello_frame(int n) {
  return frame("client.hello", "hello-" + std::to_string(n),
               R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})");
}

int connect_to(const fs::path& path) {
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

// Processes whose parent is `pid`, read from /proc.
int children_of(pid_t pid) {
  int count = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) ++count;
  }
  ::closedir(dir);
  return count;
}

// The host in its ordinary mode with the mock runtime, started and stopped
// by its pid.
class Host {
 public:
  Host() {
    socket_ = dir_.path / "host.sock";
    const fs::path data = dir_.path / "data";
    std::vector<std::string> args = {MIRKEL_HOST_EXE, "--socket", socket_.string(), "--data-dir", data.string(),
                                     "--force-mock"};
    std::vector<std::string> env = {"MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(64, 'b')};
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
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Host() { stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  const fs::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then the time until the host has exited; its exit status in
  // `status`.
  double stop(int* status = nullptr) {
    if (pid_ <= 0) return 0;
    const auto start = Clock::now();
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (status != nullptr) *status = st;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  TempDir dir_;
  fs::path socket_;
  pid_t pid_ = -1;
};

// Round trips of "health.check" on one connection until told to stop; the
// worst in milliseconds.
class Prober {
 public:
  explicit Prober(const fs::path& socket) : fd_(connect_to(socket)) {
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Prober() {
    finish();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !failed_.load(); }
  double finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return worst_ms_;
  }
  int count() const { return count_; }

 private:
  void run() {
    for (int n = 0; !stop_.load(); ++n) {
      const auto start = Clock::now();
      if (!write_all(fd_, frame("health.check", "probe-" + std::to_string(n), "{}")) || read_frame(fd_).empty()) {
        failed_.store(true);
        return;
      }
      worst_ms_ = std::max(worst_ms_, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++count_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false}, failed_{false};
  double worst_ms_ = 0;
  int count_ = 0;
  std::thread thread_;
};

// 100 clients say hello at once, wait for the answer and hang up; the probe
// runs until the host has no child left.
void BM_HealthCheckWhileHellosEnd(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  double worst = 0;
  for (auto _ : state) {
    Host host;
    Prober probe(host.socket());
    if (host.pid() <= 0 || !probe.ok()) {
      state.SkipWithError("the host could not be started");
      return;
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        const int fd = connect_to(host.socket());
        if (fd < 0) return;
        if (write_all(fd, hello_frame(i)) && read_frame(fd).find("\"client.hello\"") != std::string::npos)
          answered.fetch_add(1);
        ::close(fd);
      });
    for (auto& t : threads) t.join();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (children_of(host.pid()) > 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    worst = std::max(worst, probe.finish());
    if (!probe.ok()) state.SkipWithError("the probe's connection failed");
    if (answered.load() != clients) state.SkipWithError("not every hello was answered");
  }
  state.counters["worst_health_check_ms"] = worst;
}

// 50 clients say hello and then keep sending "health.check" without reading
// a byte, until the host's writes to them block; then SIGTERM.
void BM_ShutdownWithStuckSessions(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  double worst = 0;
  for (auto _ : state) {
    Host host;
    if (host.pid() <= 0) {
      state.SkipWithError("the host could not be started");
      return;
    }
    std::vector<int> fds;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      const int fd = connect_to(host.socket());
      if (fd < 0) continue;
      fds.push_back(fd);
      threads.emplace_back([fd, i] {
        if (!write_all(fd, hello_frame(i))) return;
        // Non-blocking from here: the flood stops once the host stops
        // reading, which it does once its own writes are stuck.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string batch;
        for (int n = 0; n < 64; ++n) {
          std::string id = "c";
          id += std::to_string(i);
          id += '-';
          id += std::to_string(n);
          batch += frame("health.check", id, "{}");
        }
        const auto until = Clock::now() + std::chrono::seconds(5);
        std::size_t off = 0;
        while (Clock::now() < until) {
          const ssize_t w = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (w > 0) {
            off = (off + static_cast<std::size_t>(w)) % batch.size();
            continue;
          }
          if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, 300) == 0) return;  // the host has stopped reading
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (children_of(host.pid()) < clients && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    const double took = host.stop(&status);
    for (int fd : fds) ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the host did not exit with 0");
    worst = std::max(worst, took);
  }
  state.counters["sigterm_ms"] = worst;
}

BENCHMARK(BM_HealthCheckWhileHellosEnd)->Arg(100)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShutdownWithStuckSessions)->Arg(50)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
