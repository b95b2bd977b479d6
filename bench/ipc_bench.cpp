// "health.check" round trips through the host (its real executable, mock
// runtime, over its own socket) beside a plain echo of the same frames over
// a Unix socket, measured in one run. The ratio of the two round-trip times
// is the host's cost per frame over the socket's own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::connect_to;
using bench_support::write_all;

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

// One "health.check" command frame; every round trip gets its own message
// id (the host refuses a repeated one), written in place over a fixed width.
class HealthCheckFrames {
 public:
  HealthCheckFrames() : frame_(bench_support::frame("health.check", kIdTemplate, "{}")) {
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
  bench_support::TempDir dir("ipc-bench");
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

void BM_HostHealthCheckRoundTrip(benchmark::State& state) {
  bench_support::Host host("ipc-bench");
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
