#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "sanitized.hpp"
#include "fake_runtime.hpp"
#include "env_allowlist.hpp"
#include "held_dir.hpp"
#include "unique_fd.hpp"
#include "plugin_broker.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = zark::json;
using adapter::AdapterError;
using adapter::AdapterResult;
using adapter::AppServerAdapter;
using adapter::Awaitable;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- harness

// A thread pool running one io_context, like the host's.
class IoPool {
 public:
  IoPool() : guard_(asio::make_work_guard(io)) {
    ::signal(SIGPIPE, SIG_IGN);  // as in the host
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoPool() {
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!io.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(io.stopped()) << "tasks still running after the adapter was released";
    io.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(Awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "spawn test timed out\n");
      std::abort();
    }
    return done.get();
  }

  // A start: its result is not default-constructible, which co_spawn needs.
  AdapterResult<AppServerAdapter> start(Awaitable<AdapterResult<AppServerAdapter>> task) {
    auto wrapped = [](Awaitable<AdapterResult<AppServerAdapter>> t)
        -> Awaitable<std::optional<AdapterResult<AppServerAdapter>>> { co_return co_await std::move(t); };
    return std::move(*run(wrapped(std::move(task))));
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("adapter-spawn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using SpawnResult = AdapterResult<AppServerAdapter>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A home for the test peer, made with the files that say what it does (a
// child that keeps its pipes, a script of answers).
fs::path peer_home(const fs::path& home, std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  fs::create_directories(home);
  for (const auto& [name, content] : files) write_file(home / name, content);
  return home;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::vector<std::string> lines_of(const fs::path& path) { return split(read_file(path), '\n'); }

bool wait_for_lines(const fs::path& path, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (lines_of(path).size() >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

pid_t pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Running, or stopped: anything but gone, a zombie or dead.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool dies_soon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string proc(std::uint32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Present in /proc at all: running, or a zombie not reaped yet. An entry can
// vanish while it is looked at, which the throwing overloads report as an
// error ("No such process"); gone is all it means here.
bool in_proc(pid_t pid) {
  std::error_code ec;
  return pid > 0 && fs::exists(proc(static_cast<std::uint32_t>(pid), "stat"), ec);
}

// Where a link under /proc leads; empty once the process is gone.
fs::path proc_link(std::uint32_t pid, const char* what) {
  std::error_code ec;
  return fs::read_symlink(proc(pid, what), ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Killed and reaped: a child of this process gone from /proc. A dropped
// adapter's tree is stopped by the reaper, after the grace periods.
bool reaped_soon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (in_proc(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<std::string> proc_strings(std::uint32_t pid, const char* what) {
  std::string text = read_file(proc(pid, what));
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return split(text, '\0');
}

std::vector<std::string> open_fds(std::uint32_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (fs::directory_iterator it(proc(pid, "fd"), ec), end; !ec && it != end; it.increment(ec))
    if (const int fd = std::stoi(it->path().filename()); !test_support::is_sanitizer_report(static_cast<pid_t>(pid), fd))
      fds.push_back(fd);
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> out;
  for (int fd : fds) out.push_back(std::to_string(fd));
  return out;
}

// Every runtime carries a tag of its own (32 hexadecimal digits), which
// tells its processes apart from another runtime's: shown as "<tag>".
std::vector<std::string> expected_environment(const fs::path& home, std::optional<std::string> token = {}) {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_allowlist::child_environment(home)) env.push_back(name + "=" + value);
  if (token) env.push_back("MIRKEL_TASK_APPS_TOKEN=" + *token);
  env.push_back("MIRKEL_RUNTIME_TAG=<tag>");
  return env;
}

std::vector<std::string> tag_masked(std::vector<std::string> env) {
  static const std::regex kTag("MIRKEL_RUNTIME_TAG=[0-9a-f]{32}");
  for (std::string& e : env)
    if (std::regex_match(e, kTag)) e = "MIRKEL_RUNTIME_TAG=<tag>";
  return env;
}

json::Value pin_manifest(const std::string& digest) {
  json::Value m = json::Value::object();
  m["platforms"]["linux-x64"]["binarySha256"] = digest;
  return m;
}

// A pinned start against the scripted peer: its own digest as the pin, the
// canned preview model, and no plugin-broker entry.
struct PeerPin {
  PeerPin() : digest(*adapter::sha256_file_hex(ADAPTER_TEST_PEER)), manifest(pin_manifest(digest)) {}

  adapter::SpawnOptions options(std::optional<std::string> cloud = std::nullopt) const {
    adapter::SpawnOptions o;
    o.manifest = &manifest;
    o.compiled_sha256 = digest;
    o.choice.env = [cloud](std::string_view name) -> std::optional<std::string> {
      if (name == "MIRKEL_FORCE_LOCAL_PREVIEW") return "1";
      if (name == "MIRKEL_DESKTOP_CLOUD") return cloud;
      return std::nullopt;
    };
    o.config.env = [](std::string_view) { return std::optional<std::string>(); };
    o.config.apps = std::nullopt;
    o.handshake_limit = 20s;
    return o;
  }

  std::string digest;
  json::Value manifest;
};

const std::string kInitialize =
    R"("method":"initialize","params":{"capabilities":{"experimentalApi":false},)"
    R"("clientInfo":{"name":"mirkel-agent-host","title":"Mirkel Desktop","version":"0.1.0"}}})";

// ------------------------------------------------------------- handshakes

TEST(AdapterSpawn, MockHandshakeIsTheFirstThingTheChildReads) {
  TempDir dir;
  const fs::path home = dir.path() / "runtime" / "codex-home" / "s1";
  // The child must inherit none of this: a descriptor left open across
  // exec, a blocked signal and an ignored SIGPIPE.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  sigset_t usr2, previous;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &previous), 0);
  {
    IoPool pool;  // its threads inherit the mask
    auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, 20s));
    ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
    std::optional<AppServerAdapter> a(std::move(*spawned));
    auto echoed = pool.run(a->call("probe", json::Value{{"n", 1}}));
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, R"({"n":1})");

    ASSERT_TRUE(wait_for_lines(home / "peer-stdin.log", 3));
    EXPECT_EQ(lines_of(home / "peer-stdin.log"),
              (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0",)" + kInitialize,
                                        R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
                                        R"({"id":2,"jsonrpc":"2.0","method":"probe","params":{"n":1}})"}));

    const auto pid = a->process_group();
    ASSERT_TRUE(pid);
    EXPECT_EQ(static_cast<pid_t>(*pid), pid_in(home / "peer-pid"));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
    EXPECT_EQ(proc_strings(*pid, "cmdline"), (std::vector<std::string>{ADAPTER_TEST_PEER, "--mock-app-server"}));
    EXPECT_TRUE(same_file(proc_link(*pid, "cwd"), home));
    EXPECT_EQ(a->executable(), fs::canonical(ADAPTER_TEST_PEER));
    EXPECT_EQ(lines_of(home / "peer-fds"), (std::vector<std::string>{"0", "1", "2"}));
    // Nothing blocked, and no standard signal ignored (SIGPIPE above all).
    // From 32 up the signals are the C library's; its spawn leaves two ignored.
    const auto signals = lines_of(home / "peer-signals");
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0], "SigBlk:\t0000000000000000");
    ASSERT_EQ(signals[1].rfind("SigIgn:\t", 0), 0u);
    const auto ignored = std::stoull(signals[1].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << signals[1];
    EXPECT_FALSE(a->local_model_info());
    a->cancel_model_requests();  // nothing to cancel
    a.reset();
    EXPECT_TRUE(reaped_soon(static_cast<pid_t>(*pid)));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(stray);
}

TEST(AdapterSpawn, PinnedHandshakeCarriesNoJsonrpc) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path workspace = dir.path() / "workspace";
  PeerPin pin;
  IoPool pool;
  auto spawned =
      pool.start(AppServerAdapter::spawn_pinned(pool.io, ADAPTER_TEST_PEER, home, workspace, pin.options()));
  ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
  std::optional<AppServerAdapter> a(std::move(*spawned));
  ASSERT_TRUE(pool.run(a->call("probe", json::Value::object())).has_value());
  ASSERT_TRUE(wait_for_lines(home / "peer-stdin.log", 3));
  EXPECT_EQ(lines_of(home / "peer-stdin.log"),
            (std::vector<std::string>{"{\"id\":1," + kInitialize, R"({"method":"initialized","params":{}})",
                                      R"({"id":2,"method":"probe","params":{}})"}));

  const auto pid = a->process_group();
  ASSERT_TRUE(pid);
  EXPECT_EQ(proc_strings(*pid, "cmdline"),
            (std::vector<std::string>{ADAPTER_TEST_PEER, "--listen", "stdio://"}));
  EXPECT_TRUE(same_file(proc_link(*pid, "cwd"), workspace));
  EXPECT_EQ(tag_masked(proc_strings(*pid, "environ")), expected_environment(home));
  EXPECT_EQ(lines_of(home / "peer-fds"), (std::vector<std::string>{"0", "1", "2"}));

  // The provider stands behind the runtime and lives as long as it.
  EXPECT_NE(read_file(home / "config.toml").find("127.0.0.1"), std::string::npos);
  const auto info = a->local_model_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, local_provider::LocalModelInfo::Kind::Preview);
  a->cancel_model_requests();
  a.reset();
  EXPECT_TRUE(reaped_soon(static_cast<pid_t>(*pid)));
}

// ------------------------------------------------------------ environment

TEST(AdapterSpawn, MockRuntimeGetsOnlyTheAllowlistAndNoDescriptors) {
  ASSERT_EQ(::setenv("MIRKEL_SPAWN_TEST_SECRET", "hidden", 1), 0);
  ASSERT_EQ(::setenv("LANG", "C.UTF-8", 1), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable
  ASSERT_GE(stray, 3);
  TempDir dir;
  const fs::path home = dir.path() / "home";
  IoPool pool;
  auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, MIRKEL_HOST_EXE, home));
  ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
  std::optional<AppServerAdapter> a(std::move(*spawned));
  const auto pid = a->process_group();
  ASSERT_TRUE(pid);
  const auto env = tag_masked(proc_strings(*pid, "environ"));
  EXPECT_EQ(env, expected_environment(home));
  EXPECT_NE(std::find(env.begin(), env.end(), "LANG=C.UTF-8"), env.end());
  EXPECT_EQ(open_fds(*pid), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(same_file(proc_link(*pid, "cwd"), home));
  // The mock answers like the runtime after the handshake.
  auto started = pool.run(a->call("thread/start", json::Value::object()));
  EXPECT_TRUE(started.has_value());
  a.reset();
  EXPECT_TRUE(reaped_soon(static_cast<pid_t>(*pid)));
  ::close(stray);
  ::unsetenv("MIRKEL_SPAWN_TEST_SECRET");
}

int descriptor_holding(const std::string& bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  ::close(fds[1]);
  const int fd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  return fd;
}

TEST(AdapterSpawn, PluginBrokerTokenReachesTheChild) {
  // The descriptor is kept process-wide, so this runs in a child process.
  constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = descriptor_holding(std::string(R"({"port":8123,"token":")") + kToken + "\"}");
    if (fd < 0 || !plugin_broker::initialize(fd)) ::_exit(10);
    int code = 0;
    {
      IoPool pool;
      auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, MIRKEL_HOST_EXE, home));
      if (!spawned) {
        code = 11;
      } else {
        std::optional<AppServerAdapter> a(std::move(*spawned));
        if (tag_masked(proc_strings(*a->process_group(), "environ")) != expected_environment(home, kToken)) code = 12;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ------------------------------------------------------- process tree

TEST(AdapterSpawn, KillDescendantsKeepsTheChildThenKillTreeOnce) {
  TempDir dir;
  const fs::path home = peer_home(dir.path() / "home", {{"peer-fork", ""}});
  IoPool pool;
  auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, 20s));
  ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
  std::optional<AppServerAdapter> a(std::move(*spawned));
  const pid_t runtime = pid_in(home / "peer-pid");
  const pid_t tool = pid_in(home / "peer-child-pid");
  ASSERT_TRUE(alive(runtime));
  ASSERT_TRUE(alive(tool));

  for (int round = 0; round < 2; ++round) {
    pool.run(a->kill_descendants());
    EXPECT_TRUE(dies_soon(tool));
    EXPECT_TRUE(alive(runtime));
    EXPECT_EQ(a->process_group(), static_cast<std::uint32_t>(runtime));
    auto echoed = pool.run(a->call("ping", json::Value{{"round", round}}));
    EXPECT_TRUE(echoed.has_value()) << round;
  }

  pool.run(a->kill_tree());
  EXPECT_FALSE(a->process_group());
  EXPECT_FALSE(in_proc(runtime));  // killed and reaped
  pool.run(a->kill_tree());  // nothing left to do
  pool.run(a->kill_descendants());
  a.reset();
}

TEST(AdapterSpawn, DiscardingTheAdapterStopsTheWholeTree) {
  TempDir dir;
  const fs::path home = peer_home(dir.path() / "home", {{"peer-fork", ""}});
  IoPool pool;
  auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, 20s));
  ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
  std::optional<AppServerAdapter> a(std::move(*spawned));
  const pid_t runtime = pid_in(home / "peer-pid");
  const pid_t tool = pid_in(home / "peer-child-pid");
  ASSERT_TRUE(alive(tool));
  // A moved-from adapter owns nothing and stops nothing.
  AppServerAdapter moved(std::move(*a));
  a.reset();
  EXPECT_TRUE(alive(runtime));
  { AppServerAdapter gone(std::move(moved)); }
  EXPECT_TRUE(reaped_soon(runtime));
  EXPECT_TRUE(dies_soon(tool));
}

// Runtimes dropped together on the host's two workers: the drops return at
// once and hand the trees to the reaper, so a timer of another strand runs
// while every tree is still in its grace, and the trees all end afterwards.
TEST(AdapterSpawn, DroppingManyAdaptersLeavesBothWorkersFree) {
  constexpr int kAdapters = 4;
  TempDir dir;
  fake_runtime::IoPool pool;  // two workers, like the host
  asio::io_context& io = pool.io;

  std::vector<std::unique_ptr<AppServerAdapter>> adapters;
  std::vector<pid_t> runtimes;
  for (int i = 0; i < kAdapters; ++i) {
    const fs::path home = peer_home(dir.path() / std::to_string(i), {{"peer-fork", ""}});
    auto wrapped = [](Awaitable<AdapterResult<AppServerAdapter>> t)
        -> Awaitable<std::optional<AdapterResult<AppServerAdapter>>> { co_return co_await std::move(t); };
    auto started = asio::co_spawn(asio::make_strand(io),
                                  wrapped(AppServerAdapter::spawn_mock(io, ADAPTER_TEST_PEER, home, 20s)),
                                  asio::use_future);
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    auto spawned = std::move(*started.get());
    ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
    adapters.push_back(std::make_unique<AppServerAdapter>(std::move(*spawned)));
    runtimes.push_back(pid_in(home / "peer-pid"));
    ASSERT_TRUE(alive(runtimes.back()));
  }
  auto unreaped = [&] {
    int n = 0;
    for (pid_t pid : runtimes) n += in_proc(pid) ? 1 : 0;
    return n;
  };

  for (auto& a : adapters) asio::post(asio::make_strand(io), [a = std::move(a)]() mutable { a.reset(); });
  std::promise<int> seen;
  asio::steady_timer timer(asio::make_strand(io), 10ms);
  timer.async_wait([&](boost::system::error_code) { seen.set_value(unreaped()); });
  auto at_timer = seen.get_future();
  ASSERT_EQ(at_timer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(at_timer.get(), kAdapters) << "the timer waited for the trees' stops";

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (unreaped() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(unreaped(), 0);
}

// ------------------------------------------- a runtime that ends or is put down

// The runtime says one thing and exits while a child of its own still holds
// its output: its exit ends the transport all the same, with what it said
// read to the end. A child in its process group goes with it; one that left
// the group cannot hold the transport open either.
TEST(AdapterSpawn, AnExitEndsTheTransportWhileAChildHoldsTheOutput) {
  struct Case {
    const char* name;
    const char* fork_marker;
    bool child_stopped;
  };
  const Case cases[] = {
      {"a child in the runtime's group", "peer-fork", true},
      {"a child that left the group", "peer-fork-away", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home =
        peer_home(dir.path() / "home",
                  {{c.fork_marker, ""},
                   {"peer-script", "2\t{\"method\":\"agent/message/delta\",\"params\":{\"delta\":\"bye\"}}\n2\t@exit\n"}});
    IoPool pool;
    auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, 20s));
    ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
    std::optional<AppServerAdapter> a(std::move(*spawned));
    const pid_t runtime = pid_in(home / "peer-pid");
    const pid_t child = pid_in(home / "peer-child-pid");
    ASSERT_TRUE(alive(child));

    const auto asked = std::chrono::steady_clock::now();
    auto called = pool.run(a->call("bye", json::Value::object()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    ASSERT_FALSE(called.has_value());
    EXPECT_EQ(called.error(), AdapterError::Closed);
    auto said = pool.run(a->next_notice());
    ASSERT_TRUE(said.has_value());
    ASSERT_TRUE(said->is<adapter::RuntimeNotice::MessageDelta>());
    EXPECT_EQ(said->get<adapter::RuntimeNotice::MessageDelta>()->text, "bye");
    EXPECT_FALSE(pool.run(a->next_notice()).has_value());
    EXPECT_TRUE(a->is_closed());
    EXPECT_TRUE(reaped_soon(runtime));
    if (c.child_stopped) {
      EXPECT_TRUE(dies_soon(child));
    } else {
      EXPECT_TRUE(alive(child));
      ::kill(child, SIGKILL);
      EXPECT_TRUE(dies_soon(child));
    }
    a.reset();
  }
}

// A call that timed out leaves a runtime that can never be spoken to again:
// it is stopped at once, its tree with it, while the adapter is still held.
TEST(AdapterSpawn, ATimedOutCallStopsTheRuntimeAtOnce) {
  TempDir dir;
  const fs::path home = peer_home(dir.path() / "home", {{"peer-fork", ""}, {"peer-script", "2\t@ignore\n"}});
  IoPool pool;
  auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, 20s));
  ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
  std::optional<AppServerAdapter> a(std::move(*spawned));
  const pid_t runtime = pid_in(home / "peer-pid");
  const pid_t child = pid_in(home / "peer-child-pid");

  auto called = pool.run(a->call_with_timeout("silent", json::Value::object(), 200ms));
  ASSERT_FALSE(called.has_value());
  EXPECT_EQ(called.error(), AdapterError::Timeout);
  EXPECT_TRUE(reaped_soon(runtime));
  EXPECT_TRUE(dies_soon(child));
  EXPECT_FALSE(a->process_group());
  EXPECT_FALSE(pool.run(a->next_notice()).has_value());
  auto later = pool.run(a->call("later", json::Value::object()));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), AdapterError::Closed);
  a.reset();
}

// A runtime handed a folder by its path is stopped once that path no longer
// reaches the folder the host holds, before anything more is written to it:
// at once when the folder's own move is reported, else at the next line.
// Nothing of it reaches the folder that takes the old name.
TEST(AdapterSpawn, ARuntimeWhoseFolderMovedIsStoppedBeforeItIsAskedMore) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "the move reported" : "the move found at the next line");
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path held = base / "held";
    const fs::path home = held / "home";
    fs::create_directories(home);
    UniqueFd fd(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    IoPool pool;
    std::shared_ptr<held_dir::MoveWatch> watch;
    if (watched) {
      watch = held_dir::MoveWatch::open(fd.get());
      ASSERT_TRUE(watch);
    }
    auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, 20s,
                                                           adapter::FolderGuard{held, fd.get(), watch}));
    ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
    std::optional<AppServerAdapter> a(std::move(*spawned));
    const pid_t runtime = pid_in(home / "peer-pid");
    EXPECT_TRUE(a->folder_in_place());
    ASSERT_TRUE(pool.run(a->call("before", json::Value::object())).has_value());

    const fs::path moved = base / "moved";
    fs::rename(held, moved);
    fs::create_directories(held);  // another host's folder, under the old name
    if (watched) {
      EXPECT_TRUE(reaped_soon(runtime));
      EXPECT_TRUE(a->folder_lost());
    } else {
      auto after = pool.run(a->call("after", json::Value::object()));
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error(), AdapterError::Closed);
      EXPECT_TRUE(a->folder_lost());
      EXPECT_TRUE(reaped_soon(runtime));
    }
    EXPECT_FALSE(a->folder_in_place());
    EXPECT_FALSE(pool.run(a->next_notice()).has_value());
    // The runtime read its handshake and the call before the move, nothing after.
    const std::string read = read_file(moved / "home" / "peer-stdin.log");
    EXPECT_NE(read.find("\"before\""), std::string::npos) << read;
    EXPECT_EQ(read.find("\"after\""), std::string::npos) << read;
    EXPECT_TRUE(fs::is_empty(held));
    a.reset();
    watch.reset();
  }
}

// -------------------------------------------------------- failed starts

TEST(AdapterSpawn, SilentRuntimeTimesOutAndItsTreeDies) {
  // Long enough for the peer to start and read the request, which it must
  // have done for its tree to be known: a sanitized peer beside a loaded
  // suite took longer than a second to.
  constexpr auto kSilentFor = test_support::sanitized_or<std::chrono::milliseconds>(1s, 5s);
  TempDir dir;
  const fs::path home = peer_home(dir.path() / "home", {{"peer-fork", ""}, {"peer-script", "1\t@ignore\n"}});
  IoPool pool;
  const auto started = std::chrono::steady_clock::now();
  auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, ADAPTER_TEST_PEER, home, kSilentFor));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSilentFor + 9s);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), AdapterError::Timeout);
  // The peer read the request, so it had recorded its tree by then.
  ASSERT_TRUE(wait_for_lines(home / "peer-stdin.log", 1));
  EXPECT_TRUE(reaped_soon(pid_in(home / "peer-pid")));
  EXPECT_TRUE(dies_soon(pid_in(home / "peer-child-pid")));
}

TEST(AdapterSpawn, RuntimeThatExitsAtOnceIsClosed) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path executable;
    std::string script;
  };
  const Case cases[] = {
      {"exits before reading", ADAPTER_TEST_PEER, "0\t@exit\n"},
      {"exits on initialize", ADAPTER_TEST_PEER, "1\t@exit\n"},
      {"not a runtime at all", "/bin/true", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path home = dir.path() / std::to_string(n++);
    fs::create_directories(home);
    if (!c.script.empty()) write_file(home / "peer-script", c.script);
    IoPool pool;
    auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, c.executable, home, 20s));
    ASSERT_FALSE(spawned.has_value()) << c.name;
    EXPECT_EQ(spawned.error(), AdapterError::Closed) << c.name;
  }
}

TEST(AdapterSpawn, PinnedStartRefusals) {
  TempDir dir;
  PeerPin pin;
  const fs::path copy = dir.path() / "copy";
  fs::copy_file(ADAPTER_TEST_PEER, copy);
  write_file(dir.path() / "tampered", read_file(ADAPTER_TEST_PEER) + "x");
  fs::permissions(dir.path() / "tampered", fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path executable;
    bool embedded_pin;  // the build's own pin instead of the peer's digest
    std::optional<std::string> cloud;
    AdapterError want;
    bool creates_folders;
  };
  const Case cases[] = {
      {"the build's pin refuses the peer", ADAPTER_TEST_PEER, true, std::nullopt, AdapterError::Integrity, false},
      {"changed file", dir.path() / "tampered", false, std::nullopt, AdapterError::Integrity, false},
      {"missing executable", dir.path() / "missing", false, std::nullopt, AdapterError::Spawn, false},
      {"directory", dir.path(), false, std::nullopt, AdapterError::Spawn, false},
      {"cloud desktop without a model broker", copy, false, std::string("1"), AdapterError::Spawn, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = dir.path() / ("case-" + std::to_string(n++));
    const fs::path home = base / "home";
    const fs::path workspace = base / "workspace";
    auto options = pin.options(c.cloud);
    if (c.embedded_pin) options = adapter::SpawnOptions{};
    IoPool pool;
    auto spawned = pool.start(AppServerAdapter::spawn_pinned(pool.io, c.executable, home, workspace, options));
    ASSERT_FALSE(spawned.has_value()) << c.name;
    EXPECT_EQ(spawned.error(), c.want) << c.name;
    EXPECT_EQ(fs::exists(home), c.creates_folders) << c.name;
    EXPECT_EQ(fs::exists(workspace), c.creates_folders) << c.name;
    EXPECT_FALSE(fs::exists(home / "peer-pid")) << c.name << ": a child was started";
  }
}

TEST(AdapterSpawn, GuardAndPathRefusalsStartNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  struct Case {
    const char* name;
    fs::path executable;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"secret-looking argument", ADAPTER_TEST_PEER, {"--mock-app-server", "API_KEY=1"}},
      {"token argument", ADAPTER_TEST_PEER, {"TOKEN=x"}},
      {"exec argument", ADAPTER_TEST_PEER, {"exec"}},
      {"missing executable", dir.path() / "missing", {"--mock-app-server"}},
  };
  for (const auto& c : cases) {
    IoPool pool;
    auto spawned = pool.start(
        adapter::spawn_with_args(pool.io, c.executable, c.args, std::nullopt, home, home, false, std::nullopt, 5s));
    ASSERT_FALSE(spawned.has_value()) << c.name;
    EXPECT_EQ(spawned.error(), AdapterError::Spawn) << c.name;
    EXPECT_FALSE(fs::exists(home / "peer-pid")) << c.name;
  }
}

// The start runs the descriptor that was hashed, whatever the path names
// by then: a folder swapped for one holding another program leaves the
// verified file to start, and the verified file touched since (rewritten,
// or unlinked by a file renamed over it) does not start at all. A verified
// script runs too, with the descriptor its interpreter reads it through;
// any other program keeps none.
TEST(AdapterSpawn, TheFileStartedIsTheFileVerified) {
  TempDir dir;
  const fs::path other_ran = dir.path() / "other-ran";
  const std::string other = "#!/bin/sh\necho ran > '" + other_ran.string() + "'\n";
  const std::string script = std::string("#!/bin/sh\nexec '") + ADAPTER_TEST_PEER + "' \"$@\"\n";
  const std::vector<std::string> args{"--mock-app-server"};
  const auto put = [](const fs::path& at, const std::string& bytes) {
    const fs::path spare = at.string() + ".spare";
    write_file(spare, bytes);
    fs::permissions(spare, fs::perms::owner_all);
    fs::rename(spare, at);
  };

  enum class Change { None, SwapFolder, RenameOver, Touch };
  struct Case {
    const char* name;
    bool is_script;  // the verified file is `script` rather than the peer
    Change change;
    std::optional<AdapterError> want;
    std::vector<std::string> fds;  // what the started program holds
  };
  const Case cases[] = {
      {"unchanged", false, Change::None, std::nullopt, {"0", "1", "2"}},
      {"folder swapped", false, Change::SwapFolder, std::nullopt, {"0", "1", "2"}},
      {"a script, folder swapped", true, Change::SwapFolder, std::nullopt, {"0", "1", "2", "3"}},
      {"another program renamed over it", false, Change::RenameOver, AdapterError::Integrity, {}},
      {"modification time moved", false, Change::Touch, AdapterError::Integrity, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = dir.path() / ("case-" + std::to_string(n++));
    const fs::path home = base / "home", here = base / "here", away = base / "away", exe = here / "runtime";
    for (const fs::path& d : {home, here, away}) fs::create_directories(d);
    put(exe, c.is_script ? script : read_file(ADAPTER_TEST_PEER));
    put(away / "runtime", other);
    const std::string digest = *adapter::sha256_file_hex(exe);
    auto verified = adapter::verify_pinned_file(exe, pin_manifest(digest), digest);
    ASSERT_TRUE(verified.has_value()) << c.name;
    const auto inode = verified->stamp.inode;
    switch (c.change) {
      case Change::None:
        break;
      case Change::SwapFolder:
        ASSERT_EQ(::renameat2(AT_FDCWD, here.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE), 0) << c.name;
        break;
      case Change::RenameOver:
        put(exe, other);
        break;
      case Change::Touch: {
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0) << c.name;
        break;
      }
    }
    IoPool pool;
    auto spawned = pool.start(
        adapter::spawn_with_args(pool.io, exe, args, std::nullopt, home, home, false, std::move(*verified), 20s));
    EXPECT_FALSE(fs::exists(other_ran)) << c.name << ": the other program ran";
    if (c.want) {
      ASSERT_FALSE(spawned.has_value()) << c.name;
      EXPECT_EQ(spawned.error(), *c.want) << c.name;
      EXPECT_FALSE(fs::exists(home / "peer-pid")) << c.name;
      continue;
    }
    ASSERT_TRUE(spawned.has_value()) << c.name << ": " << adapter::error_word(spawned.error());
    EXPECT_EQ(lines_of(home / "peer-fds"), c.fds) << c.name;
    const auto pid = spawned->process_group();
    ASSERT_TRUE(pid) << c.name;
    if (!c.is_script) {
      EXPECT_EQ(proc_strings(*pid, "cmdline"), (std::vector<std::string>{exe.string(), "--mock-app-server"}))
          << c.name;
      struct stat st;
      ASSERT_EQ(::stat(("/proc/" + std::to_string(*pid) + "/exe").c_str(), &st), 0) << c.name;
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), inode) << c.name;
    }
  }
}

TEST(AdapterSpawn, RelativeExecutableIsTheHostsNotTheWorkspaces) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path previous = fs::current_path();
  fs::current_path(fs::path(ADAPTER_TEST_PEER).parent_path());
  const fs::path relative = fs::path(".") / fs::path(ADAPTER_TEST_PEER).filename();
  {
    IoPool pool;
    auto spawned = pool.start(AppServerAdapter::spawn_mock(pool.io, relative, home, 20s));
    ASSERT_TRUE(spawned.has_value()) << adapter::error_word(spawned.error());
    EXPECT_EQ(spawned->executable(), fs::canonical(ADAPTER_TEST_PEER));
  }
  fs::current_path(previous);
}

}  // namespace
