// "health.check" round trips through the host (its real executable, mock
// runtime, over its own socket) beside a plain echo of the same frames over
// a Unix socket, measured in one run. The ratio of the two round-trip times
// is the host's cost per frame over the socket's own.
//
// Then the host's CPU time for one large frame that comes three bytes at a
// time, each piece read by the host before the next is sent, set against a
// frame a sixteenth as large sent the same way: a host that reads in
// constant time per byte spends about sixteen times as much on the large one.
#include <benchmark/benchmark.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// The CPU time the process has spent, its ended threads' included, in
// seconds; negative once it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is the third field, utime and stime the 14th and 15th.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "health.check" frame whose body is exactly `body_size` bytes, padded
// with a member of the envelope that the host reads past.
std::string padded_health_check(std::size_t body_size, std::string_view id) {
  const std::string bare = bench_support::frame("health.check", id, "{}");
  const std::string member = R"("padding":"",)";
  const std::size_t at = bare.find(R"("payload":)");
  const std::size_t bare_body = bare.size() - 4 + member.size();
  if (body_size < bare_body) return {};
  std::string body = bare.substr(4, at - 4) + member + bare.substr(at);
  body.insert(at - 4 + member.size() - 2, body_size - bare_body, 'p');
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + body;
}

// Sends `bytes` three at a time, each piece taken by the peer before the
// next is sent, so that every piece is a read of its own.
bool send_in_pieces(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    if (!write_all(fd, bytes.data() + at, std::min<std::size_t>(3, bytes.size() - at))) return false;
    int unread = 0;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) ::sched_yield();
  }
  return true;
}

constexpr std::size_t kPiecesBytes = std::size_t{1} << 20;

// The host's CPU time per frame of `state.range(0)` bytes; a mebibyte of
// frames an iteration, so that the small frames' time is read over as many
// clock ticks as the large one's.
void BM_HostCpuFrameInPieces(benchmark::State& state) {
  const auto body_size = static_cast<std::size_t>(state.range(0));
  const std::size_t per_iteration = kPiecesBytes / body_size;
  bench_support::Host host("frame-bench");
  const int fd = host.pid() > 0 ? connect_to(host.socket()) : -1;
  if (fd < 0) {
    state.SkipWithError("the host could not be started");
    return;
  }
  std::vector<char> reply;
  double cpu = 0;
  std::uint64_t frames = 0, id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < per_iteration; ++i)
      batch.push_back(padded_health_check(body_size, "pieces-" + std::to_string(++id)));
    state.ResumeTiming();
    const double before = cpu_seconds(host.pid());
    for (const std::string& frame : batch) {
      if (!send_in_pieces(fd, frame) || !read_frame(fd, reply)) {
        state.SkipWithError("the host closed the connection");
        break;
      }
      if (std::string_view(reply.data(), reply.size()).find(R"("kind":"response")") == std::string_view::npos) {
        state.SkipWithError("the host did not answer the frame");
        break;
      }
    }
    const double after = cpu_seconds(host.pid());
    if (before < 0 || after < 0) {
      state.SkipWithError("the host's CPU time could not be read");
      break;
    }
    cpu += after - before;
    frames += batch.size();
  }
  ::close(fd);
  if (frames > 0) state.counters["host_cpu_ms"] = 1000 * cpu / static_cast<double>(frames);
}

// Repetitions of the two run interleaved in random order, so that both see
// the same machine; the ratio is taken between their medians.
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(8);
BENCHMARK(BM_HostHealthCheckRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(8);
BENCHMARK(BM_HostCpuFrameInPieces)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

// Keeps each benchmark's median time per round trip, and the host's median
// CPU time per frame sent in pieces, for the closing lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      const auto cpu = r.counters.find("host_cpu_ms");
      if (cpu != r.counters.end()) host_cpu_[r.run_name.args] = cpu->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto echo = medians_.find("BM_RawEchoRoundTrip");
    const auto host = medians_.find("BM_HostHealthCheckRoundTrip");
    if (echo != medians_.end() && host != medians_.end() && echo->second > 0)
      std::printf("health.check round trip (median): host %.1f us, raw echo %.1f us, ratio %.2fx\n", host->second,
                  echo->second, host->second / echo->second);
    const auto small = host_cpu_.find(std::to_string(64 << 10));
    const auto large = host_cpu_.find(std::to_string(1 << 20));
    if (small != host_cpu_.end() && large != host_cpu_.end() && small->second > 0)
      std::printf(
          "host CPU for one frame sent 3 bytes at a time (median): 1 MiB %.0f ms, 64 KiB %.1f ms, ratio %.1fx "
          "(16x is linear, 22x at most)\n",
          large->second, small->second, large->second / small->second);
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> host_cpu_;  // by frame size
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
