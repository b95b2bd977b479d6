// "health.check" round trips through the host (its real executable, mock
// runtime, over its own socket) beside a plain echo of the same frames over
// a Unix socket, measured in one run. The ratio of the two round-trip times
// is the host's cost per frame over the socket's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ipc-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool write_all(int fd, const char* p, std::size_t n) {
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

// Reads one whole frame into `buf` (length prefix included); false at the
// end of the stream.
bool read_frame(int fd, std::vector<char>& buf) {
  std::size_t have = 0;
  std::size_t want = 4;
  buf.resize(65536);
  while (have < want) {
    const ssize_t r = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    have += static_cast<std::size_t>(r);
    if (want == 4 && have >= 4) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
      want = 4 + n;
      if (buf.size() < want) buf.resize(want);
    }
  }
  buf.resize(have);
  return true;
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

// One "health.check" command frame; every round trip gets its own message
// id (the host refuses a repeated one), written in place over a fixed width.
class HealthCheckFrames {
 public:
  HealthCheckFrames() {
    const std::string body = std::string(R"({"protocol":"zark","version":"1.1","messageId":")") + kIdTemplate +
                             R"(","kind":"command","type":"health.check","timestamp":"2026-01-01T00:00:00Z",)"
                             R"("sessionId":"","payload":{}})";
    frame_.resize(4);
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame_[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    frame_ += body;
    id_at_ = frame_.find(kIdTemplate);
  }
  const std::string& next() {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(++counter_));
    std::memcpy(frame_.data() + id_at_ + kIdPrefix, digits, 16);
    return frame_;
  }

 private:
  static constexpr const char* kIdTemplate = "bench-0000000000000000";
  static constexpr std::size_t kIdPrefix = 6;
  std::string frame_;
  std::size_t id_at_ = 0;
  std::uint64_t counter_ = 0;
};

void round_trips(benchmark::State& state, int fd) {
  HealthCheckFrames frames;
  std::vector<char> reply;
  for (auto _ : state) {
    const std::string& frame = frames.next();
    if (!write_all(fd, frame.data(), frame.size()) || !read_frame(fd, reply)) {
      state.SkipWithError("the peer closed the connection");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The reference: a child process that reads each frame whole and writes it
// back with plain system calls.
void BM_RawEchoRoundTrip(benchmark::State& state) {
  TempDir dir;
  const fs::path path = dir.path / "echo.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
    state.SkipWithError("echo socket could not be bound");
    ::close(listener);
    return;
  }
  const pid_t echo = ::fork();
  if (echo == 0) {
    const int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf;
    while (c >= 0 && read_frame(c, buf) && write_all(c, buf.data(), buf.size())) {
    }
    ::_exit(0);
  }
  ::close(listener);
  const int fd = echo > 0 ? connect_to(path) : -1;
  if (fd < 0) {
    state.SkipWithError("echo peer could not be started");
  } else {
    round_trips(state, fd);
    ::close(fd);
  }
  if (echo > 0) {
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
  }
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Host() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  const fs::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  fs::path socket_;
  pid_t pid_ = -1;
};

void BM_HostHealthCheckRoundTrip(benchmark::State& state) {
  Host host;
  const int fd = host.pid() > 0 ? connect_to(host.socket()) : -1;
  if (fd < 0) {
    state.SkipWithError("the host could not be started");
    return;
  }
  round_trips(state, fd);
  ::close(fd);
}

// Repetitions of the two run interleaved in random order, so that both see
// the same machine; the ratio is taken between their medians.
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(8);
BENCHMARK(BM_HostHealthCheckRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(8);

// Keeps each benchmark's median time per round trip for the closing line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto echo = medians_.find("BM_RawEchoRoundTrip");
    const auto host = medians_.find("BM_HostHealthCheckRoundTrip");
    if (echo == medians_.end() || host == medians_.end() || echo->second <= 0) return;
    std::printf("health.check round trip (median): host %.1f us, raw echo %.1f us, ratio %.2fx\n", host->second,
                echo->second, host->second / echo->second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Interleaved unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
