// What the start of a host costs when a killed host of its data directory
// left its runtimes' processes running: the start ends them before it binds
// its socket. Each is a sleeper that ends at SIGTERM, as most do; the
// reference is a start on the same directory with nothing recorded.
//
// BM_StartToBind/<leftovers>/<grouped>: that many records of a host that
// has ended, each with one live process carrying its tag; grouped (1),
// each process leads a group of its own that its record names, as a
// runtime's does. With 2, one record whose group holds that many processes
// carrying its tag. Reports the milliseconds from the spawn to the bound
// socket (goal: no more than 40 ms above the reference for one leftover,
// where the whole grace of 80 ms used to be waited).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "child_reaper.hpp"
#include "process_tree.hpp"
#include "left_behind.hpp"
#include "runtime_tags.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A sleeper carrying `tag`, as a runtime's leftover would, leading a group
// of its own with `own_group`, or else in the group `join` when one is given.
pid_t start_carrier(const std::string& tag, bool own_group, pid_t join = 0) {
  std::vector<std::string> env{std::string(process_tree::kTagVariable) + "=" + tag};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char sleep[] = "sleep", seconds[] = "600";
  char* argv[] = {sleep, seconds, nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group || join > 0) {
    posix_spawnattr_setpgroup(&attr, own_group ? 0 : join);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, &attr, argv, envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A record of `data`'s host that has ended: this process's id, started at
// another moment, as a host whose id went to this process would be.
// With `group`, the record names the group the carrier leads.
bool record_ended_host(const fs::path& data, const std::string& tag,
                       const std::optional<process_tree::LeftGroup>& group) {
  const int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto writer = runtime_tags::writer_for(fd);
  ::close(fd);
  if (!writer) return false;
  writer->started += 1;
  std::ofstream(data / runtime_tags::kFolder / tag) << runtime_tags::record_text(tag, *writer, group);
  return true;
}

// The group `pid` leads, as a host records it.
std::optional<process_tree::LeftGroup> group_of(pid_t pid) {
  const int proc = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  const auto stat = process_tree::stat_at(proc);
  ::close(proc);
  if (!stat) return std::nullopt;
  return process_tree::LeftGroup{static_cast<std::uint32_t>(pid), stat->started};
}

void BM_StartToBind(benchmark::State& state) {
  const auto leftovers = static_cast<int>(state.range(0));
  const bool grouped = state.range(1) != 0;
  const bool one_group = state.range(1) == 2;
  bench_support::TempDir dir("start-bench");
  const fs::path data = dir.path / "data";
  const fs::path socket = dir.path / "host.sock";
  {
    // The directory as a host that ran before leaves it.
    bench_support::Host first(socket, data, bench_support::Host::kDefaultKeyHex);
    if (!first.listening()) return state.SkipWithError("the host did not start");
  }
  for (auto _ : state) {
    std::vector<pid_t> carriers;
    if (one_group) {
      const std::string tag = process_tree::new_tag();
      for (int i = 0; i < leftovers; ++i) {
        const pid_t carrier = start_carrier(tag, i == 0, i == 0 ? 0 : carriers.front());
        if (carrier <= 0) return state.SkipWithError("the carrier did not start");
        carriers.push_back(carrier);
      }
      const auto group = group_of(carriers.front());
      if (!group) return state.SkipWithError("the carriers' group could not be read");
      if (!record_ended_host(data, tag, group)) return state.SkipWithError("no record could be written");
    }
    for (int i = 0; i < (one_group ? 0 : leftovers); ++i) {
      const std::string tag = process_tree::new_tag();
      const pid_t carrier = start_carrier(tag, grouped);
      if (carrier <= 0) return state.SkipWithError("the carrier did not start");
      carriers.push_back(carrier);
      const auto group = grouped ? group_of(carrier) : std::nullopt;
      if (grouped && !group) return state.SkipWithError("the carrier's group could not be read");
      if (!record_ended_host(data, tag, group)) return state.SkipWithError("no record could be written");
    }
    // The socket the last host left would read as bound at once.
    fs::remove(socket);
    const auto started = Clock::now();
    bench_support::Host host(socket, data, bench_support::Host::kDefaultKeyHex);
    const auto bound = Clock::now();
    if (!host.listening()) return state.SkipWithError("the host did not start");
    state.SetIterationTime(std::chrono::duration<double>(bound - started).count());
    host.stop();
    // The carrier a start holds stopped to prove its group by ends with the
    // group's SIGKILL; every other at its SIGTERM.
    for (const pid_t carrier : carriers) {
      int status = 0;
      ::waitpid(carrier, &status, 0);
      const bool ended = WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL);
      if (!ended) return state.SkipWithError("a carrier was not ended");
    }
  }
}

}  // namespace

BENCHMARK(BM_StartToBind)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({20, 1})
    ->Args({200, 1})
    ->Args({1000, 2})
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_support::run_ignoring_sigpipe(argc, argv); }
