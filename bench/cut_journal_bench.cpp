// The start of a host on a journal cut short (four pages) whose salvage
// cannot be made, on a file system that refuses hard links, beside the
// start of the same host on the same journal whole, the reference; and the
// start that rebuilds it once the file has grown back over the cut. For a
// journal of a few MB and one of about 90 MB. Reports the milliseconds from
// the spawn to the bound socket and, as `written`, the bytes the host
// handed to write calls by then (wchar of /proc/<pid>/io): a start that
// cannot salvage is to cost little more than reading the journal's header.
// MIRKEL_BENCH_HOST names another build of the host to set against this one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "refused_call.hpp"
#include "secure_store/secure_store.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::TempDir;

constexpr std::string_view kKeyHex = bench_support::Host::kDefaultKeyHex;

// A journal of about `megabytes`, built once a run through the store on
// tmpfs (where its commits cost no sync), then copied to the disk.
const fs::path& journal_of(int megabytes) {
  static std::map<int, std::unique_ptr<TempDir>> built;
  auto& dir = built[megabytes];
  if (!dir) {
    dir = std::make_unique<TempDir>("cut-journal-bench");
    TempDir scratch("cut-journal-build", fs::exists("/dev/shm") ? fs::path("/dev/shm") : bench_support::temp_base());
    auto key = secure_store::MasterKey::from_hex(std::string(kKeyHex));
    {
      auto store = secure_store::SecureStore::open_in_data_dir(scratch.path, *key);
      const std::string text(1800, 'x');
      const std::string payload = R"({"itemId":"item-1","delta":")" + text + R"("})";
      bool ok = store && store->insert_thread("chat", "A chat", std::nullopt) &&
                store->insert_turn("turn", "chat", std::nullopt);
      const std::int64_t events = std::int64_t{megabytes} * 1024 * 1024 / 2100;
      for (std::int64_t e = 0; ok && e < events; ++e)
        ok = store->append_event("turn", "m-" + std::to_string(e), "message.delta", payload).has_value();
      if (!ok) std::abort();
    }
    fs::copy_file(scratch.path / "journal.sqlite", dir->path / "journal.sqlite");
  }
  return dir->path;
}

// The host on `data`, with hard links refused or not; the milliseconds to
// its bound socket and the bytes it wrote by then.
struct Start {
  double ms = 0;
  std::uint64_t written = 0;
};
Start start_host(const fs::path& data, const fs::path& socket, bool links_refused) {
  const char* other = std::getenv("MIRKEL_BENCH_HOST");
  const std::string exe = other != nullptr && *other != '\0' ? other : MIRKEL_HOST_EXE;
  std::error_code ec;
  fs::remove(socket, ec);
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The line a start says is the test's to read, not the bench's.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) _exit(126);
    if (links_refused && !test_support::refuse_calls({SYS_link, SYS_linkat}, EPERM)) _exit(125);
    const std::string key = "MIRKEL_AGENT_HOST_TEST_KEY=" + std::string(kKeyHex);
    const std::string sock = socket.string(), dir = data.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--socket"), const_cast<char*>(sock.c_str()),
                    const_cast<char*>("--data-dir"), const_cast<char*>(dir.c_str()),
                    const_cast<char*>("--force-mock"), nullptr};
    char* envp[] = {const_cast<char*>(key.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    _exit(127);
  }
  Start out;
  for (;;) {
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(60)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("wchar:", 0) == 0) out.written = std::stoull(line.substr(6));
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Each start's time as the iteration's, and the bytes the starts wrote.
struct Tally {
  std::uint64_t written = 0;

  void add(benchmark::State& state, const Start& s) {
    state.SetIterationTime(s.ms / 1000);
    written += s.written;
  }
  void report(benchmark::State& state, const fs::path& journal) const {
    state.counters["journal_MB"] = static_cast<double>(fs::file_size(journal)) / (1 << 20);
    state.counters["written_KB"] = static_cast<double>(written) / 1024 / static_cast<double>(state.iterations());
  }
};

void BM_StartToBind(benchmark::State& state, int megabytes, bool cut) {
  const fs::path& source = journal_of(megabytes);
  TempDir dir("cut-journal-start");
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  fs::copy_file(source / "journal.sqlite", data / "journal.sqlite");
  if (cut) fs::resize_file(data / "journal.sqlite", fs::file_size(data / "journal.sqlite") - 4 * 4096);
  Tally tally;
  for (auto _ : state) tally.add(state, start_host(data, dir.path / "host.sock", cut));
  tally.report(state, data / "journal.sqlite");
}

// The start that rebuilds a journal cut four pages short that an earlier
// start could not rebuild and whose writes grew the file back over the cut,
// zeros where it was, the cut recorded beside it (in the form every release
// reads). Each iteration starts on a fresh copy: the rebuild replaces it.
void BM_RebuildAfterGrowth(benchmark::State& state, int megabytes) {
  const fs::path& source = journal_of(megabytes);
  TempDir dir("cut-journal-rebuild");
  const fs::path data = dir.path / "data";
  Tally tally;
  for (auto _ : state) {
    fs::remove_all(data);
    fs::create_directories(data);
    fs::copy_file(source / "journal.sqlite", data / "journal.sqlite");
    const std::uintmax_t size = fs::file_size(data / "journal.sqlite");
    const std::uintmax_t pages = size / 4096;
    fs::resize_file(data / "journal.sqlite", size - 4 * 4096);
    fs::resize_file(data / "journal.sqlite", size);
    std::ofstream(data / "journal.sqlite.cut") << "cut 4096 " << pages - 4 << " " << pages << "\n";
    tally.add(state, start_host(data, dir.path / "host.sock", false));
  }
  tally.report(state, source / "journal.sqlite");
}

}  // namespace

BENCHMARK_CAPTURE(BM_StartToBind, whole_4MB, 4, false)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartToBind, cut_links_refused_4MB, 4, true)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartToBind, whole_90MB, 90, false)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartToBind, cut_links_refused_90MB, 90, true)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_RebuildAfterGrowth, rebuilt_4MB, 4)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RebuildAfterGrowth, rebuilt_90MB, 90)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_support::run_ignoring_sigpipe(argc, argv); }
