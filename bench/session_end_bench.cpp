// Sessions ending in bursts, through the built host (mock runtime, its own
// socket): how long the worst "health.check" round trip on a fresh
// connection takes while 100 clients say "client.hello" at once (each ending
// the session before it, and so its runtime's process tree), and how long
// SIGTERM takes with 50 sessions waiting on runtimes that answer nothing.
// Both are reported as counters in milliseconds; the goals are 100 ms and
// 1 s.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::connect_to;
using bench_support::frame;
using bench_support::read_frame;
using bench_support::write_all;
using Clock = std::chrono::steady_clock;

std::string hello_frame(int n) {
  return frame("client.hello", "hello-" + std::to_string(n),
               R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})");
}

// Processes whose parent is `pid`, read from /proc.
std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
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
    if (parent == pid) found.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(dir);
  return found;
}

int children_of(pid_t pid) { return static_cast<int>(child_pids(pid).size()); }

// Round trips of "health.check", each on a fresh connection, until told to
// stop; the worst in milliseconds. Every new connection takes the host's one
// local session over, so a probe whose connection a hello took over in turn
// is tried again and not counted.
class Prober {
 public:
  explicit Prober(fs::path socket) : socket_(std::move(socket)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { finish(); }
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
      const int fd = connect_to(socket_);
      if (fd < 0) continue;
      const bool answered = write_all(fd, frame("health.check", "probe-" + std::to_string(n), "{}")) &&
                            read_frame(fd).find("\"probe-") != std::string::npos;
      ::close(fd);
      if (answered) {
        worst_ms_ = std::max(worst_ms_, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++count_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  fs::path socket_;
  std::atomic<bool> stop_{false};
  double worst_ms_ = 0;
  int count_ = 0;
  std::thread thread_;
};

// 100 clients say hello at once, each taking over the session of the one
// before it, and hang up once answered; the probe runs until the host has no
// child left.
void BM_HealthCheckWhileHellosEnd(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  double worst = 0;
  int probes = 0;
  for (auto _ : state) {
    bench_support::Host host("session-end-bench");
    if (host.pid() <= 0) {
      state.SkipWithError("the host could not be started");
      return;
    }
    Prober probe(host.socket());
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        const int fd = connect_to(host.socket());
        if (fd < 0) return;
        if (write_all(fd, hello_frame(i))) read_frame(fd);
        ::close(fd);
      });
    for (auto& t : threads) t.join();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (children_of(host.pid()) > 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    worst = std::max(worst, probe.finish());
    probes += probe.count();
  }
  state.counters["worst_health_check_ms"] = worst;
  state.counters["probes"] = probes;
}

// 50 clients one after another say hello; each session's runtime is then
// stopped and asked for a thread, which it never answers. Each new
// connection takes the session before it over, but that session's loop stays
// in its call to the runtime, so all 50 and their runtimes are there. Then
// SIGTERM.
void BM_ShutdownWithStuckSessions(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  double worst = 0;
  for (auto _ : state) {
    bench_support::Host host("session-end-bench");
    if (host.pid() <= 0) {
      state.SkipWithError("the host could not be started");
      return;
    }
    std::vector<int> fds;
    std::vector<pid_t> stopped;
    for (int i = 0; i < clients; ++i) {
      const int fd = connect_to(host.socket());
      if (fd < 0) continue;
      fds.push_back(fd);
      if (!write_all(fd, hello_frame(i))) continue;
      const std::string sid = bench_support::payload_text(read_frame(fd), "sessionId");
      for (pid_t pid : child_pids(host.pid())) {
        if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
        ::kill(pid, SIGSTOP);
        stopped.push_back(pid);
      }
      write_all(fd, frame("thread.create", "stalled-" + std::to_string(i), "{}", sid));
    }
    const int stuck = children_of(host.pid());
    int status = 0;
    const double took = host.stop(&status);
    for (int fd : fds) ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the host did not exit with 0");
    worst = std::max(worst, took);
    state.counters["sessions_at_sigterm"] = stuck;
  }
  state.counters["sigterm_ms"] = worst;
}

BENCHMARK(BM_HealthCheckWhileHellosEnd)->Arg(100)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShutdownWithStuckSessions)->Arg(50)->Iterations(1)->Repetitions(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_ignoring_sigpipe(argc, argv); }
