// What a runtime's own work costs the host, through the built test host
// that pins the scripted runtime: a turn's command runs with /bin/sh -c in
// the runtime, as a tool's command does.
//
// BM_OrphansOfATurnsCommand: 1,000 orphans (`( /bin/true & )`, each adopted
// by the host and reaped there) against the plain-children loop of the same
// size (`/bin/true`, reaped by the shell), with 100 or 1,000 extra
// processes on the machine. Reports the host's CPU per orphan and per plain
// child in milliseconds, and per orphan once what the host spends anyway
// over that time (at the plain loop's rate) is left out; the goals are
// 0.5 ms per orphan, and no more with 1,000 extra processes than with 100.
//
// BM_StderrFloodAgainstCat: a command of the runtime writes 1 GiB to the
// runtime's standard error, which the host drains; the same writer into a
// pipe read by `cat` in the same run is the reference. Reports the time
// ratio (goal 3) and the host's CPU over 3 times cat's plus 0.5 s (goal 1).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench_support::connect_to;
using bench_support::frame;
using bench_support::payload_text;
using bench_support::read_frame;
using bench_support::write_all;
using Clock = std::chrono::steady_clock;

constexpr int kChildren = 1000;
constexpr std::string_view kFloodWriter = "dd if=/dev/zero bs=64K count=16384 status=none >&2";  // 1 GiB

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CPU time a process has used, all its threads, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields 3 to 13 come first; utime and stime are 14 and 15.
  for (int i = 3; i <= 13; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int processes_on_machine() {
  int n = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
  ::closedir(dir);
  return n;
}

// The children of `pid`, from its threads' own lists.
int children_of(pid_t pid) {
  int n = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream ids(read_file(it->path() / "children"));
    for (std::string id; ids >> id;) ++n;
  }
  return n;
}

// Processes that only wait, as a busy desktop has them; killed and reaped
// when this goes.
class ExtraProcesses {
 public:
  explicit ExtraProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ExtraProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ExtraProcesses(const ExtraProcesses&) = delete;
  ExtraProcesses& operator=(const ExtraProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// One client session of the host: hello, a chat, turns.
class Session {
 public:
  explicit Session(const fs::path& socket) : fd_(connect_to(socket)) {
    if (fd_ < 0) return;
    const timeval limit{600, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string hello = R"({"supportedVersions":["1.1"],"appVersion":"1","platform":"linux","requestedProfile":"local","nonce":"n"})";
    if (!write_all(fd_, frame("client.hello", "hello", hello))) return;
    for (std::string body; !(body = read_frame(fd_)).empty();) {
      if (body.find(R"("type":"client.hello")") != std::string::npos) sid_ = payload_text(body, "sessionId");
      if (body.find(R"("type":"runtime.status")") != std::string::npos) break;
    }
    if (sid_.empty()) return;
    const std::string created = call("thread.create", "{}");
    thread_ = payload_text(created, "threadId");
  }
  ~Session() {
    if (fd_ >= 0) ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ready() const { return !thread_.empty(); }

  // Runs one turn to its end: whether it completed having said `said`.
  bool turn(std::string_view input, std::string_view said) {
    const std::string payload = R"({"threadId":")" + thread_ + R"(","input":)" + quoted(input) + "}";
    if (call("turn.create", payload).empty()) return false;
    bool heard = false;
    for (std::string body; !(body = read_frame(fd_)).empty();) {
      if (body.find(said) != std::string::npos) heard = true;
      if (body.find(R"("type":"turn.completed")") != std::string::npos) return heard;
    }
    return false;
  }

 private:
  // The response to a command; empty when none came.
  std::string call(std::string_view type, const std::string& payload) {
    std::string id = "m";
    id += std::to_string(++counter_);
    if (!write_all(fd_, frame(type, id, payload, sid_))) return {};
    for (std::string body; !(body = read_frame(fd_)).empty();)
      if (body.find(R"("correlationId":")" + id + "\"") != std::string::npos) return body;
    return {};
  }

  int fd_ = -1;
  std::string sid_, thread_;
  int counter_ = 0;
};

bool wait_for(pid_t host, int children) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (children_of(host) != children)
    if (Clock::now() > until) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

void BM_OrphansOfATurnsCommand(benchmark::State& state) {
  const int extra = static_cast<int>(state.range(0));
  double orphan_ms = 0, orphan_over_idle_ms = 0, plain_ms = 0, plain_s = 0, orphan_s = 0, reap_s = 0;
  int machine = 0;
  for (auto _ : state) {
    ExtraProcesses waiting(extra);
    bench_support::Host host("runtime-child-bench", bench_support::Host::kPinned);
    Session session(host.socket());
    if (!session.ready() || !session.turn("run-command true", "exit 0")) {
      state.SkipWithError("the pinned runtime did not run a command");
      return;
    }
    machine = processes_on_machine();
    const std::string loop = "for i in $(seq " + std::to_string(kChildren) + "); do ";
    const double before = cpu_seconds(host.pid());
    const auto t0 = Clock::now();
    const bool plain = session.turn("run-command " + loop + "/bin/true; done", "exit 0");
    const double between = cpu_seconds(host.pid());
    const auto t1 = Clock::now();
    const bool orphans = session.turn("run-command " + loop + "( /bin/true & ); done", "exit 0");
    const auto t2 = Clock::now();
    // The last orphans may still be on their way out: reaped, the host has
    // its runtime left as its one child.
    const bool reaped = wait_for(host.pid(), 1);
    const double after = cpu_seconds(host.pid());
    plain_s = std::chrono::duration<double>(t1 - t0).count();
    orphan_s = std::chrono::duration<double>(t2 - t1).count();
    reap_s = std::chrono::duration<double>(Clock::now() - t2).count();
    if (!plain || !orphans || !reaped) {
      state.SkipWithError("a loop did not complete, or orphans were left unreaped");
      return;
    }
    plain_ms = (between - before) * 1000 / kChildren;
    orphan_ms = (after - between) * 1000 / kChildren;
    // What the host spends anyway over that time (its timers), at the rate
    // of the plain loop, left out.
    const double idle_per_s = plain_s > 0 ? (between - before) / plain_s : 0;
    orphan_over_idle_ms = std::max(0.0, (after - between) - idle_per_s * (orphan_s + reap_s)) * 1000 / kChildren;
  }
  state.counters["host_cpu_ms_per_orphan"] = orphan_ms;
  state.counters["host_cpu_ms_per_orphan_over_idle"] = orphan_over_idle_ms;
  state.counters["host_cpu_ms_per_plain_child"] = plain_ms;
  state.counters["processes_on_machine"] = machine;
  state.counters["plain_loop_s"] = plain_s;
  state.counters["orphan_loop_s"] = orphan_s;
  state.counters["last_reaped_after_s"] = reap_s;
}

struct Ran {
  double seconds = 0;
  double cpu_seconds = 0;  // of the reader
};

// The flood's writer with its error output on a pipe that `cat` reads.
std::optional<Ran> flood_into_cat() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const auto start = Clock::now();
  posix_spawn_file_actions_t writer_actions, cat_actions;
  ::posix_spawn_file_actions_init(&writer_actions);
  ::posix_spawn_file_actions_adddup2(&writer_actions, p[1], STDERR_FILENO);
  ::posix_spawn_file_actions_init(&cat_actions);
  ::posix_spawn_file_actions_adddup2(&cat_actions, p[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&cat_actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string command(kFloodWriter);
  char sh[] = "sh", dash_c[] = "-c", cat[] = "cat";
  char* writer_argv[] = {sh, dash_c, command.data(), nullptr};
  char* cat_argv[] = {cat, nullptr};
  pid_t writer = -1, reader = -1;
  const bool started =
      ::posix_spawn(&writer, "/bin/sh", &writer_actions, nullptr, writer_argv, environ) == 0 &&
      ::posix_spawn(&reader, "/bin/cat", &cat_actions, nullptr, cat_argv, environ) == 0;
  ::posix_spawn_file_actions_destroy(&writer_actions);
  ::posix_spawn_file_actions_destroy(&cat_actions);
  ::close(p[0]);
  ::close(p[1]);
  int status = 0;
  rusage used{};
  if (writer > 0) ::waitpid(writer, &status, 0);
  if (reader > 0) ::wait4(reader, &status, 0, &used);
  if (!started) return std::nullopt;
  Ran ran;
  ran.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ran.cpu_seconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                    static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  return ran;
}

void BM_StderrFloodAgainstCat(benchmark::State& state) {
  Ran cat, host_side;
  for (auto _ : state) {
    bench_support::Host host("runtime-child-bench", bench_support::Host::kPinned);
    Session session(host.socket());
    if (!session.ready() || !session.turn("run-command true", "exit 0")) {
      state.SkipWithError("the pinned runtime did not run a command");
      return;
    }
    const auto reference = flood_into_cat();
    if (!reference) {
      state.SkipWithError("the writer or cat could not be started");
      return;
    }
    cat = *reference;
    const double cpu_before = cpu_seconds(host.pid());
    const auto start = Clock::now();
    if (!session.turn("run-command " + std::string(kFloodWriter), "exit 0")) {
      state.SkipWithError("the flood's turn did not complete");
      return;
    }
    host_side.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    host_side.cpu_seconds = cpu_seconds(host.pid()) - cpu_before;
  }
  state.counters["cat_s"] = cat.seconds;
  state.counters["host_s"] = host_side.seconds;
  state.counters["time_vs_cat"] = host_side.seconds / cat.seconds;
  state.counters["cat_cpu_s"] = cat.cpu_seconds;
  state.counters["host_cpu_s"] = host_side.cpu_seconds;
  state.counters["host_cpu_vs_3cat_plus_half_s"] = host_side.cpu_seconds / (3 * cat.cpu_seconds + 0.5);
}

BENCHMARK(BM_OrphansOfATurnsCommand)->Arg(100)->Arg(1000)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StderrFloodAgainstCat)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_ignoring_sigpipe(argc, argv); }
