#include "process_tree.hpp"

#include "child_reaper.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fake_runtime.hpp"
#include "host_process.hpp"
#include "left_behind.hpp"
#include "reaped_group.hpp"
#include "sanitized.hpp"
#include "stranger_group.hpp"
#include "unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

void put_pid(int fd, pid_t pid) { (void)!::write(fd, &pid, sizeof pid); }

// Reads one pid; 0 when the writers are gone without sending one.
pid_t take_pid(int fd) {
  pid_t pid = 0;
  ssize_t n;
  do n = ::read(fd, &pid, sizeof pid);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof pid) ? pid : 0;
}

[[noreturn]] void idle() {
  for (;;) ::pause();
}

// A forked child running `body`; it never returns into the test.
template <class F>
pid_t spawn(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// Starts `sleep 600`, which inherits this process's signal mask, and reports
// its pid on `fd`.
void start_grandchild(int fd) {
  // Spawned, not forked: forking a large process (a sanitizer build under
  // load) can outlast the kill's grace, and the grandchild must exist before
  // the rescan for the test to mean anything.
  pid_t grandchild = 0;
  char name[] = "sleep", seconds[] = "600";
  char* argv[] = {name, seconds, nullptr};
  if (::posix_spawn(&grandchild, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(20);
  put_pid(fd, grandchild);
}

sigset_t block_term() {
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  return term;
}

// Keeps SIGTERM blocked (so TERM never ends it), reports readiness, and on the
// first TERM starts a grandchild that keeps TERM blocked too and reports its pid.
[[noreturn]] void term_trapper(int ready_fd, int grandchild_fd) {
  const sigset_t term = block_term();
  put_pid(ready_fd, ::getpid());
  int sig = 0;
  ::sigwait(&term, &sig);
  start_grandchild(grandchild_fd);
  idle();
}

// A trapper whose grandchild, TERM blocked too, is there from the start: it
// reports its own pid and then the grandchild's.
[[noreturn]] void trapper_with_grandchild(int ready_fd) {
  block_term();
  put_pid(ready_fd, ::getpid());
  start_grandchild(ready_fd);
  idle();
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  const auto close = stat.rfind(')');
  if (!in || close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// A process that is not ours to wait for has ended once it is a zombie or gone.
bool ended(pid_t pid) {
  const auto deadline = Clock::now() + milliseconds(2000);
  while (Clock::now() < deadline) {
    const char s = state_of(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Last resort for a process that should already have ended.
void ensure_gone(pid_t pid) {
  if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
}

int wait_status(pid_t pid) {
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid, &status, 0);
  while (got < 0 && errno == EINTR);
  return got == pid ? status : -1;
}

// Whether `pid` was reaped (by the reaper): it is no child of ours any more.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Hands the tree of `pid` to the reaper of `io` and waits until it has
// reaped `pid`.
void stop_on(boost::asio::io_context& io, pid_t pid) {
  std::promise<void> done;
  process_tree::stop_tree(io, static_cast<std::uint32_t>(pid), [&done] { done.set_value(); });
  done.get_future().wait();
}

void stop(pid_t pid) {
  fake_runtime::IoPool pool;
  stop_on(pool.io, pid);
}

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(ProcessTree, KillDescendantsEndsTermTrapperAndLateGrandchildButNotTheCaller) {
  Pipe report;
  // The caller runs in a child of its own, so that it can kill every one of
  // its descendants without touching anything else of the test binary.
  const pid_t caller = spawn([&] {
    Pipe ready, grandchild;
    const pid_t trapper = spawn([&] { term_trapper(ready.w, grandchild.w); });
    ready.close_w();
    grandchild.close_w();
    if (take_pid(ready.r) != trapper) ::_exit(10);
    const auto start = Clock::now();
    process_tree::kill_descendants(static_cast<std::uint32_t>(::getpid()));
    if (elapsed_ms(start) < 80) ::_exit(11);
    // Reaped only now, after the whole kill sequence.
    const int status = wait_status(trapper);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) ::_exit(12);
    put_pid(report.w, take_pid(grandchild.r));
    ::_exit(0);
  });
  ASSERT_GT(caller, 0);
  report.close_w();
  const int status = wait_status(caller);
  const pid_t grandchild = take_pid(report.r);
  ASSERT_TRUE(WIFEXITED(status)) << "the caller itself was signalled";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not ready, 11: too quick, 12: trapper not killed";
  ASSERT_GT(grandchild, 0) << "the grandchild was never forked";
  EXPECT_TRUE(ended(grandchild));
  ensure_gone(grandchild);
}

// A trapper with TERM blocked needs the whole sequence: TERM, grace, TERM
// again for itself, grace, KILL; its grandchild, started on the first TERM,
// is found by the fresh scan. Only then is it reaped.
TEST(ProcessTree, StopTreeEndsTermTrapperAndLateGrandchild) {
  Pipe ready, grandchild_pipe;
  const pid_t trapper = spawn([&] { term_trapper(ready.w, grandchild_pipe.w); });
  ASSERT_GT(trapper, 0);
  ready.close_w();
  grandchild_pipe.close_w();
  ASSERT_EQ(take_pid(ready.r), trapper);

  const auto start = Clock::now();
  stop(trapper);
  EXPECT_GE(elapsed_ms(start), 160);
  EXPECT_TRUE(reaped(trapper));
  const pid_t grandchild = take_pid(grandchild_pipe.r);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended(grandchild));
  ensure_gone(grandchild);
  // The trapper shared this process's group, which was left alone: we are here.
}

TEST(ProcessTree, GroupLeaderHasItsGroupSignalled) {
  Pipe report;
  // The leader's grandchild is orphaned (re-parented away from the tree) but
  // stays in the leader's group: only the group signal can reach it.
  const pid_t leader = spawn([&] {
    ::setpgid(0, 0);
    Pipe inner;
    const pid_t middle = spawn([&] {
      const pid_t orphan = spawn([] { idle(); });
      put_pid(inner.w, orphan);
      ::_exit(0);
    });
    inner.close_w();
    const pid_t orphan = take_pid(inner.r);
    wait_status(middle);
    put_pid(report.w, orphan);
    idle();
  });
  ASSERT_GT(leader, 0);
  report.close_w();
  const pid_t orphan = take_pid(report.r);
  ASSERT_GT(orphan, 0);
  ASSERT_EQ(::getpgid(leader), leader);

  const auto found = process_tree::descendant_pids(static_cast<std::uint32_t>(leader));
  EXPECT_EQ(std::count(found.begin(), found.end(), static_cast<std::uint32_t>(orphan)), 0)
      << "a re-parented grandchild is no longer a descendant";

  stop(leader);
  EXPECT_TRUE(reaped(leader));
  EXPECT_TRUE(ended(orphan));
  ensure_gone(orphan);
}

TEST(ProcessTree, DescendantsAreBreadthFirstAndOddNamesParse) {
  Pipe report;
  const pid_t root = spawn([&] {
    Pipe ready;
    const pid_t first = spawn([&] {
      ::prctl(PR_SET_NAME, ") x (\xff", 0, 0, 0);
      const pid_t grandchild = spawn([] { idle(); });
      put_pid(ready.w, grandchild);
      idle();
    });
    const pid_t second = spawn([&] {
      ::prctl(PR_SET_NAME, "a) 1 2 )", 0, 0, 0);
      put_pid(ready.w, 0);
      idle();
    });
    ready.close_w();
    const pid_t grandchild = take_pid(ready.r) | take_pid(ready.r);
    put_pid(report.w, first);
    put_pid(report.w, second);
    put_pid(report.w, grandchild);
    idle();
  });
  ASSERT_GT(root, 0);
  report.close_w();
  const pid_t first = take_pid(report.r), second = take_pid(report.r), grandchild = take_pid(report.r);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(grandchild, 0);

  std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_NE(line.find("() x (\xff)"), std::string::npos) << line;

  using U = std::uint32_t;
  const auto all = process_tree::descendant_pids(static_cast<U>(root));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::vector<U>(all.begin(), all.begin() + 2) == std::vector<U>({U(first), U(second)}) ||
                std::vector<U>(all.begin(), all.begin() + 2) == std::vector<U>({U(second), U(first)}),
            true)
      << "children come before the grandchild";
  EXPECT_EQ(all[2], static_cast<U>(grandchild));
  EXPECT_EQ(process_tree::descendant_pids(static_cast<U>(first)), std::vector<U>{U(grandchild)});
  EXPECT_TRUE(process_tree::descendant_pids(static_cast<U>(grandchild)).empty());

  stop(root);
  EXPECT_TRUE(ended(first));
  EXPECT_TRUE(ended(second));
  EXPECT_TRUE(ended(grandchild));
}

TEST(ProcessTree, ChildlessRootLivesThroughKillDescendants) {
  const pid_t child = spawn([] { idle(); });
  ASSERT_GT(child, 0);
  auto start = Clock::now();
  process_tree::kill_descendants(static_cast<std::uint32_t>(child));
  EXPECT_GE(elapsed_ms(start), 80);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the root itself is never signalled";

  fake_runtime::IoPool pool;
  std::promise<void> done;
  start = Clock::now();
  process_tree::stop_descendants(pool.io, static_cast<std::uint32_t>(child), [&done] { done.set_value(); });
  done.get_future().wait();
  EXPECT_GE(elapsed_ms(start), 80);
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "nor by the reaper";
  stop_on(pool.io, child);
  EXPECT_TRUE(reaped(child));
}

TEST(ProcessTree, NoProcessMeansNothingAtAll) {
  const auto start = Clock::now();
  process_tree::kill_descendants(0);
  // Too large for a pid: converted it would name a process group.
  process_tree::kill_descendants(0x80000000u);
  EXPECT_LT(elapsed_ms(start), 80);

  fake_runtime::IoPool pool;
  int done = 0;
  for (std::uint32_t pid : {0u, 0x80000000u}) {
    process_tree::stop_tree(pool.io, pid, [&done] { ++done; });
    process_tree::stop_descendants(pool.io, pid, [&done] { ++done; });
  }
  EXPECT_EQ(done, 4) << "nothing to wait for: done at once";
}

// Trees handed over together, on a pool of two threads like the host's: no
// thread waits out their grace, so a short timer of another strand fires
// while every one of them is still unreaped, and all end afterwards.
TEST(ProcessTree, TreesStoppedTogetherLeaveThePoolFree) {
  constexpr int kTrees = 6;
  // Each grandchild is reported before the stops begin: one started on the
  // TERM could lose the race against its parent's kill on a loaded machine.
  std::vector<pid_t> trappers, grandchildren;
  for (int i = 0; i < kTrees; ++i) {
    Pipe ready;
    const pid_t trapper = spawn([&] { trapper_with_grandchild(ready.w); });
    ASSERT_GT(trapper, 0);
    ready.close_w();
    ASSERT_EQ(take_pid(ready.r), trapper);
    trappers.push_back(trapper);
    const pid_t grandchild = take_pid(ready.r);
    ASSERT_GT(grandchild, 0) << i;
    grandchildren.push_back(grandchild);
  }

  std::atomic<int> stopped{0};
  std::promise<void> all_stopped;
  std::promise<int> at_timer;
  fake_runtime::IoPool pool;
  for (pid_t t : trappers)
    process_tree::stop_tree(pool.io, static_cast<std::uint32_t>(t), [&] {
      if (++stopped == kTrees) all_stopped.set_value();
    });
  boost::asio::steady_timer timer(boost::asio::make_strand(pool.io), milliseconds(10));
  timer.async_wait([&](boost::system::error_code) { at_timer.set_value(stopped.load()); });
  auto seen = at_timer.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen.get(), 0) << "the timer waited for a tree's grace";

  ASSERT_EQ(all_stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < kTrees; ++i) {
    EXPECT_TRUE(reaped(trappers[i])) << i;
    EXPECT_TRUE(ended(grandchildren[i])) << i;
    ensure_gone(grandchildren[i]);
  }
}

// An io_context that goes away while a stop is in its grace ends the stop
// there: the tree is killed at once and the child reaped before it is gone.
TEST(ProcessTree, AStopLeftWhenItsIoContextGoesIsFinishedThen) {
  Pipe ready, grandchild_pipe;
  const pid_t trapper = spawn([&] { term_trapper(ready.w, grandchild_pipe.w); });
  ASSERT_GT(trapper, 0);
  ready.close_w();
  grandchild_pipe.close_w();
  ASSERT_EQ(take_pid(ready.r), trapper);

  std::atomic<bool> done{false};
  pid_t grandchild = 0;
  {
    fake_runtime::IoPool pool;
    process_tree::stop_tree(pool.io, static_cast<std::uint32_t>(trapper), [&done] { done = true; });
    // The first TERM has gone out once the grandchild exists.
    grandchild = take_pid(grandchild_pipe.r);
    pool.io.stop();
  }
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(reaped(trapper));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended(grandchild));
  ensure_gone(grandchild);
}

// A shell started as a runtime is, with `tag` in its environment: it runs
// `script` and writes what it echoes to `out`.
pid_t start_tagged(const std::string& tag, const char* script, int out, bool own_group = false) {
  return process_tree::start_child(
      [&]() -> pid_t {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | (own_group ? POSIX_SPAWN_SETPGROUP : 0));
        const std::string env_tag = std::string(process_tree::kTagVariable) + "=" + tag;
        char sh[] = "sh", dash_c[] = "-c";
        std::string body = script;
        char* argv[] = {sh, dash_c, body.data(), nullptr};
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, const_cast<char*>(env_tag.c_str()), nullptr};
        pid_t pid = -1;
        const int r = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return r == 0 ? pid : -1;
      },
      tag);
}

// In a child process of the test: adopts orphans (exits with 10 when the
// system refuses) and runs an io_context on a thread of its own, as the
// host does.
struct HostLike {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::thread worker;

  HostLike() {
    if (!process_tree::adopt_orphans(io)) ::_exit(10);
    worker = std::thread([this] { io.run(); });
  }
  [[noreturn]] void finish(int code) {
    guard.reset();
    io.stop();
    worker.join();
    ::_exit(code);
  }
};

// Reads the decimal id a script echoed; 0 when none came.
pid_t echoed_pid(int fd) {
  std::string text;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// A host-like process that adopts orphans. Two runtimes each leave a
// process in a session of its own and exit; the stop of one ends its own
// orphan, found by its tag, and not the other's. An orphan that ends by
// itself is reaped at once, while its runtime still runs and while runtimes
// that ended wait for their stops to reap them.
TEST(ProcessTree, AdoptedOrphansGoWithTheirRuntimeAndAreReaped) {
  Pipe report;
  const pid_t host = spawn([&] {
    HostLike like;
    auto& io = like.io;
    const auto finish = [&like](int code) { like.finish(code); };
    // Before any runtime has ended.
    Pipe d_out;
    const pid_t d = start_tagged("tag-d", "( sleep 0.05 & echo $! ); exec sleep 600", d_out.w);
    d_out.close_w();
    const pid_t d_orphan = echoed_pid(d_out.r);
    if (d <= 0 || d_orphan <= 0) finish(11);
    const auto reaped_by = Clock::now() + std::chrono::seconds(10);
    while (state_of(d_orphan) != 0 && Clock::now() < reaped_by) std::this_thread::sleep_for(milliseconds(5));
    if (state_of(d_orphan) != 0 || state_of(d) == 0 || state_of(d) == 'Z') finish(19);

    Pipe a_out, b_out, c_out;
    const pid_t a = start_tagged("tag-a", "setsid sleep 600 & echo $!", a_out.w);
    const pid_t b = start_tagged("tag-b", "setsid sleep 600 & echo $!", b_out.w);
    const pid_t c = start_tagged("tag-c", "(sleep 0.05) & echo $!", c_out.w);
    a_out.close_w();
    b_out.close_w();
    c_out.close_w();
    const pid_t a_orphan = echoed_pid(a_out.r), b_orphan = echoed_pid(b_out.r), c_orphan = echoed_pid(c_out.r);
    if (a <= 0 || b <= 0 || c <= 0 || a_orphan <= 0 || b_orphan <= 0 || c_orphan <= 0) finish(11);
    // c's orphan ends by itself: reaped by the sweep, not left a zombie.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (state_of(c_orphan) != 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    if (state_of(c_orphan) != 0) finish(12);
    // The runtimes have ended and wait for their stops: still ours to reap.
    for (pid_t r : {a, b, c}) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(r), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      if (info.si_pid != r) finish(13);
    }
    std::promise<void> a_done;
    process_tree::stop_tree(io, static_cast<std::uint32_t>(a), [&] { a_done.set_value(); });
    a_done.get_future().wait();
    if (!ended(a_orphan)) finish(14);
    if (state_of(b_orphan) == 0 || state_of(b_orphan) == 'Z') finish(15);
    std::promise<void> b_done;
    process_tree::stop_tree(io, static_cast<std::uint32_t>(b), [&] { b_done.set_value(); });
    b_done.get_future().wait();
    if (!ended(b_orphan)) finish(16);
    std::promise<void> c_done;
    process_tree::stop_tree(io, static_cast<std::uint32_t>(c), [&] { c_done.set_value(); });
    c_done.get_future().wait();
    std::promise<void> d_done;
    process_tree::stop_tree(io, static_cast<std::uint32_t>(d), [&] { d_done.set_value(); });
    d_done.get_future().wait();
    for (pid_t r : {a, b, c, d})
      if (!reaped(r)) finish(17);
    // The killed orphans are reaped too.
    const auto gone = Clock::now() + std::chrono::seconds(10);
    while ((state_of(a_orphan) != 0 || state_of(b_orphan) != 0) && Clock::now() < gone)
      std::this_thread::sleep_for(milliseconds(5));
    if (state_of(a_orphan) != 0 || state_of(b_orphan) != 0) finish(18);
    finish(0);
  });
  ASSERT_GT(host, 0);
  const int status = wait_status(host);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no subreaper, 11: not started, 12: orphan not reaped, 13: a runtime's "
                                       "status taken, 14/16: orphan not stopped with its runtime, 15: another "
                                       "runtime's orphan stopped, 17: runtime not reaped, 18: killed orphan not reaped, "
                                       "19: a live runtime's orphan not reaped";
}

// Reads `fd` to its end; false when `limit` passed first.
bool reads_to_end(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A host-like process stops the descendants of a runtime that leads its
// group, as a cancelled turn stops its tools, while one of them forks and
// exits as fast as it can: each process of that tree is adopted by the
// host as its parent exits, where the stop's scans look first. None of it
// outlives the stop: every process of it held the pipe, and the pipe ends.
// The runtime runs on, not left stopped.
TEST(ProcessTree, AStopOfTheDescendantsEndsATreeThatForksAndExitsAtOnce) {
  const pid_t host = spawn([&] {
    HostLike like;
    auto& io = like.io;
    const auto finish = [&like](int code) { like.finish(code); };
    Pipe tree;
    const pid_t runtime = start_tagged(
        "tag-h", "sh -c 'echo ready; h() { h & exit; }; h' & exec >/dev/null; while :; do sleep 0.01; done", tree.w,
        true);
    tree.close_w();
    if (runtime <= 0) finish(11);
    char ready[6] = {};
    if (::read(tree.r, ready, sizeof ready) != sizeof ready) finish(11);
    std::promise<void> done;
    process_tree::stop_descendants(io, static_cast<std::uint32_t>(runtime), [&] { done.set_value(); });
    done.get_future().wait();
    const bool ended_tree = reads_to_end(tree.r, std::chrono::seconds(2));
    const char state = state_of(runtime);
    std::promise<void> stopped;
    process_tree::stop_tree(io, static_cast<std::uint32_t>(runtime), [&] { stopped.set_value(); });
    stopped.get_future().wait();
    if (!ended_tree) finish(13);
    if (state == 0 || state == 'Z' || state == 'T') finish(12);
    finish(0);
  });
  ASSERT_GT(host, 0);
  const int status = wait_status(host);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no subreaper, 11: not started, 12: the runtime ended or was left "
                                       "stopped, 13: the tree outlived the stop";
}

// A child bound to the end of its parent (as a runtime is, through the
// host's image) is signalled when the thread that started it ends, not the
// process. The threads that ask for starts may end long before the host:
// the child must outlive the one that asked for it. Its parent-death signal
// (SIGUSR1) and a later probe (SIGUSR2) each leave a letter in a pipe;
// pending together, SIGUSR1 would come first.
TEST(ProcessTree, AChildBoundToItsParentsEndOutlivesTheThreadThatAskedForIt) {
  Pipe letters, ready;
  pid_t child = -1;
  pid_t asker_tid = 0;
  std::thread asker([&] {
    asker_tid = static_cast<pid_t>(::gettid());
    child = process_tree::start_child(
        [&]() -> pid_t {
          const pid_t pid = ::fork();
          // Bound before the start returns, as a runtime binds itself
          // before it runs anything.
          if (pid != 0) return pid > 0 && take_pid(ready.r) == pid ? pid : -1;
          // The two signals are taken in turn as they come, the parent-death
          // one first when both wait, by a wait rather than a handler, which
          // a thread sanitizer would hold back in a child forked from threads.
          sigset_t both;
          ::sigemptyset(&both);
          ::sigaddset(&both, SIGUSR1);
          ::sigaddset(&both, SIGUSR2);
          ::sigprocmask(SIG_SETMASK, &both, nullptr);
          ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
          put_pid(ready.w, ::getpid());
          for (;;) {
            const int sig = ::sigwaitinfo(&both, nullptr);
            if (sig > 0) (void)!::write(letters.w, sig == SIGUSR1 ? "d" : "p", 1);
          }
        },
        "");
  });
  asker.join();
  ASSERT_GT(child, 0);
  // The asking thread is gone for good, and with it any signal its end sends.
  const std::string task = "/proc/self/task/" + std::to_string(asker_tid);
  const auto until = Clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (std::filesystem::exists(task, ec) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(::kill(child, SIGUSR2), 0);
  pollfd letter{letters.r, POLLIN, 0};
  ASSERT_EQ(::poll(&letter, 1, 10'000), 1) << "the child answered neither signal";
  char first = 0;
  ASSERT_EQ(::read(letters.r, &first, 1), 1);
  EXPECT_EQ(first, 'p') << "the child was told its parent ended";
  stop(child);
}

// Every live process of this user carrying one of `tags`.
std::vector<pid_t> carrying_any(const std::unordered_set<std::string>& tags) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    const auto tag = process_tree::tag_of(static_cast<std::uint32_t>(pid));
    const char state = state_of(pid);
    if (tag && tags.count(*tag) && state != 0 && state != 'Z' && state != 'X') found.push_back(pid);
  }
  return found;
}

// Whether the tags a sweep kept, `kept`, were kept rightly. A sweep forgets
// a tag once several passes in a row find nothing carrying it, within its
// half second; on a loaded machine it may run out of that first, and then
// keeps tags whose carriers it has ended, as it should. Each must then be
// carried by nothing, and a second sweep over them with the same `groups`,
// which finds nothing left to end, forgets them all.
::testing::AssertionResult forgotten_by_a_second_sweep(const std::unordered_set<std::string>& kept,
                                                      const std::vector<process_tree::LeftGroup>& groups = {}) {
  if (kept.empty()) return ::testing::AssertionSuccess();
  if (!test_support::wait_until([&] { return carrying_any(kept).empty(); },
                                test_support::sanitized_or(milliseconds(2000), milliseconds(4000))))
    return ::testing::AssertionFailure() << "the sweep kept " << kept.size() << " tags, and something still carries "
                                         << carrying_any(kept).size() << " of them";
  const auto again = process_tree::end_left_behind(kept, groups);
  if (!again.empty())
    return ::testing::AssertionFailure() << again.size() << " of the " << kept.size()
                                         << " tags a sweep kept were kept by a second sweep too";
  return ::testing::AssertionSuccess();
}

// The tags of `tags` that are in `among`.
std::unordered_set<std::string> only(const std::unordered_set<std::string>& tags,
                                     const std::unordered_set<std::string>& among) {
  std::unordered_set<std::string> both;
  for (const std::string& t : tags)
    if (among.count(t)) both.insert(t);
  return both;
}

// `cmd` with kTagVariable set to `tag`, or taken away when it is empty.
std::vector<std::string> with_tag(const std::string& tag, std::vector<std::string> cmd) {
  const std::string name(process_tree::kTagVariable);
  std::vector<std::string> whole{"/usr/bin/env", "-u", name};
  if (!tag.empty()) whole.push_back(name + "=" + tag);
  whole.insert(whole.end(), cmd.begin(), cmd.end());
  return whole;
}

// What the runtimes of a killed host left, found by its recorded tags: a
// shell in a session of its own that ignores SIGTERM, with a child that
// dropped the whole environment, and a shell that keeps starting commands
// end, with everything that carries their tags. A process with no tag, one
// with a tag that was not recorded, and (run as root) one of another user
// that carries a recorded tag are untouched.
TEST(LeftBehind, WhatCarriesARecordedTagEndsWithItsDescendantsAndNothingElse) {
  const std::string ignoring = process_tree::new_tag(), looping = process_tree::new_tag();
  test_support::Child ignorer(with_tag(
      ignoring, {"setsid", "sh", "-c", "trap '' TERM; env -i /bin/sleep 600 & echo $!; wait"}));
  test_support::Child loop(with_tag(looping, {"setsid", "sh", "-c", "echo ready; while :; do sleep 0.01; done"}));
  std::vector<std::unique_ptr<test_support::Child>> untouched;
  untouched.push_back(std::make_unique<test_support::Child>(with_tag("", {"sleep", "600"})));
  untouched.push_back(std::make_unique<test_support::Child>(with_tag(process_tree::new_tag(), {"sleep", "600"})));
  if (::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"))
    untouched.push_back(std::make_unique<test_support::Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/env", std::string(process_tree::kTagVariable) + "=" + ignoring, "sleep",
                                 "600"}));
  const auto grandchild_line = ignorer.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(grandchild_line.has_value());
  const auto grandchild = static_cast<pid_t>(std::stol(*grandchild_line));
  ASSERT_EQ(loop.read_line(std::chrono::seconds(10)), "ready");
  for (const auto& u : untouched) ASSERT_NE(state_of(u->pid()), 0);

  EXPECT_TRUE(process_tree::end_left_behind({}).empty());
  EXPECT_TRUE(forgotten_by_a_second_sweep(process_tree::end_left_behind({ignoring, looping})));
  for (pid_t pid : {ignorer.pid(), loop.pid(), grandchild}) EXPECT_TRUE(ended(pid)) << pid;
  EXPECT_TRUE(carrying_any({ignoring, looping}).empty());
  for (const auto& u : untouched) {
    const char state = state_of(u->pid());
    EXPECT_TRUE(state != 0 && state != 'Z') << u->pid();
  }
  ensure_gone(grandchild);
}

struct Hopper {
  const char* name;
  const char* script;
};

void PrintTo(const Hopper& row, std::ostream* os) { *os << row.name; }

// The group `leader` leads, as a host records it.
process_tree::LeftGroup group_of(pid_t leader) {
  const UniqueFd proc(::open(("/proc/" + std::to_string(leader)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto stat = proc ? process_tree::stat_at(proc.get()) : std::nullopt;
  return {static_cast<std::uint32_t>(leader), stat ? stat->started : 0};
}

// A tree that forks and exits over and over, each process carrying the
// recorded tag, in the group of the shell that began it, as a runtime's
// tree is: a pass over /proc may well find none of it alive at the moment
// it looks, at any pace and however slow each pass. It is ended all the
// same, and its tag is forgotten only once nothing carries it: every
// process of it held the child's output open, and the output ends.
class HoppingLeftBehind : public ::testing::TestWithParam<Hopper> {};

TEST_P(HoppingLeftBehind, IsEndedAndItsTagForgottenOnlyOnceItIs) {
  const std::string tag = process_tree::new_tag();
  test_support::Child hopper(with_tag(tag, {"setsid", "sh", "-c", GetParam().script}));
  ASSERT_EQ(hopper.read_line(std::chrono::seconds(10)), "ready");
  const process_tree::LeftGroup group = group_of(hopper.pid());
  ASSERT_NE(group.started, 0u);

  const auto still = process_tree::end_left_behind({tag}, {group});
  const test_support::ChildOutcome out = hopper.finish(std::chrono::seconds(2));
  EXPECT_FALSE(out.timed_out) << "something of the hopping tree outlived the sweep; tags left: " << still.size();
  if (out.timed_out) {
    ::kill(-hopper.pid(), SIGKILL);  // a failed run leaves nothing behind
  } else {
    EXPECT_TRUE(forgotten_by_a_second_sweep(still, {group}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, HoppingLeftBehind,
    ::testing::Values(Hopper{"EveryMillisecond", "echo ready; h() { sleep 0.001; h & exit; }; h"},
                      Hopper{"AtOnce", "echo ready; h() { h & exit; }; h"}),
    [](const auto& info) { return std::string(info.param.name); });

// A group a record names is only a place to look. One whose id went to
// strangers (its leader gone, two members running and one stopped
// beforehand, none carrying a tag; of this user, or of another when the test
// runs as root) is neither stopped nor let go on, and neither is one whose
// leader's id now names another process; the carrier elsewhere is ended.
class NamedGroup : public ::testing::TestWithParam<const char*> {};

TEST_P(NamedGroup, WithNoCarrierIsNeitherStoppedNorLetGoOn) {
  const std::string user = GetParam();
  if (!user.empty() && (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")))
    GTEST_SKIP() << "another user's group needs root";
  const std::string tag = process_tree::new_tag();
  test_support::StrangerGroup stranger(user);
  ASSERT_TRUE(stranger.ready());
  const char* script = "trap 'echo continued' CONT; echo ready; while :; do sleep 0.01; done";
  test_support::Child reused(with_tag(process_tree::new_tag(), {"setsid", "sh", "-c", script}));
  test_support::Child carrier(with_tag(tag, {"sleep", "600"}));
  ASSERT_EQ(reused.read_line(std::chrono::seconds(10)), "ready");
  // Until it has run the command it was given, the carrier does not carry
  // the tag: a sweep on a loaded machine could find nothing to end.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return process_tree::tag_of(static_cast<std::uint32_t>(carrier.pid())) == tag; }, std::chrono::seconds(10)));
  process_tree::LeftGroup other = group_of(reused.pid());
  ASSERT_NE(other.started, 0u);
  other.started += 1;  // the runtime that led it started at another time

  const process_tree::LeftGroup named{static_cast<std::uint32_t>(stranger.id()), stranger.leader_started()};
  EXPECT_TRUE(forgotten_by_a_second_sweep(process_tree::end_left_behind({tag}, {named, other}), {named, other}));
  EXPECT_TRUE(ended(carrier.pid()));
  EXPECT_EQ(stranger.touched(), "");
  const char state = state_of(reused.pid());
  EXPECT_TRUE(state != 0 && state != 'Z' && state != 'T') << state;
  EXPECT_EQ(reused.read_line(std::chrono::milliseconds(300)), std::nullopt) << "a group not named was stopped";
  ::kill(-reused.pid(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(LeftBehind, NamedGroup, ::testing::Values("", "nobody"),
                         [](const auto& info) { return std::string(*info.param ? "OfAnotherUser" : "OfThisUser"); });

// Run as root: a named group with a carrier of this user in it and a member
// of another user is never signalled whole. The carrier ends; the other
// user's member, which carries the tag too, is neither stopped, let go on,
// sent SIGTERM nor ended.
TEST(LeftBehind, AGroupWithAMemberOfAnotherUserIsNeverSignalledWhole) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root";
  const std::string tag = process_tree::new_tag();
  const std::string member =
      "trap 'echo cont $$' CONT; trap 'echo term $$' TERM; trap 'echo probe $$' WINCH; echo up $$; "
      "while :; do sleep 0.01; done";
  test_support::Child carrier(with_tag(
      tag, {"setsid", "sh", "-c",
            "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \"$1\" & while :; do sleep 0.01; done",
            "sh", member}));
  const auto up = carrier.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(up && up->rfind("up ", 0) == 0) << up.value_or("");
  const auto other = static_cast<pid_t>(std::stol(up->substr(3)));

  const process_tree::LeftGroup group = group_of(carrier.pid());
  EXPECT_TRUE(forgotten_by_a_second_sweep(process_tree::end_left_behind({tag}, {group}), {group}));
  EXPECT_TRUE(ended(carrier.pid()));
  const char state = state_of(other);
  EXPECT_TRUE(state != 0 && state != 'Z' && state != 'T') << state;
  if (state == 'T') ::kill(other, SIGCONT);
  ASSERT_EQ(::kill(other, SIGWINCH), 0);
  EXPECT_EQ(carrier.read_line(std::chrono::seconds(10)), "probe " + std::to_string(other));
  ::kill(other, SIGKILL);
}

// A group left as a container leaves it (see reaped_group.hpp), with the
// tag's other carriers in a session beside it or none, or with hundreds of
// carriers in it listed before the rest; beside another recorded group, or
// a record naming a strangers' group of a thousand. The carrier acts on its
// SIGTERM and is reaped before the group would be let go on through it.
// Nothing of the groups is left stopped once the sweep returns, and the
// member that ignores SIGTERM ends with the rest, though by then nothing in
// the group carries the tag; the strangers are neither stopped nor ended.
class ReapedGroupLeft : public ::testing::TestWithParam<test_support::ReapedCase> {};

TEST_P(ReapedGroupLeft, IsLetGoOnAndThenEndedWhole) {
  const test_support::ReapedCase row = GetParam();
  if (const std::string why = test_support::not_here(row); !why.empty()) GTEST_SKIP() << why;
  const std::string tag = process_tree::new_tag();
  const test_support::ReapedScene scene(tag, row);
  ASSERT_TRUE(scene.ready());
  const bool beside = scene.beside != nullptr;
  std::unordered_set<std::string> tags;
  std::vector<process_tree::LeftGroup> groups;
  for (const auto& [recorded, group] : scene.records(tag)) {
    tags.insert(recorded);
    groups.push_back(group);
  }

  const auto still = process_tree::end_left_behind(tags, groups);
  const std::vector<pid_t> stopped = scene.stopped();
  EXPECT_TRUE(stopped.empty()) << stopped.size() << " of the groups left stopped, the first " << stopped.front();
  EXPECT_TRUE(test_support::wait_until([&] { return scene.alive().empty(); },
                                       test_support::sanitized_or(milliseconds(3000), milliseconds(6000))))
      << scene.alive().size() << " members outlived the sweep";
  if (scene.stranger) {
    EXPECT_EQ(scene.stranger->touched(), "");
  }
  // Hundreds of carriers ending on a loaded machine may outlast the
  // sweep's half second; their tag then stays, as it should.
  if (!beside && row.carriers_first == 0) {
    EXPECT_EQ(still.count(tag), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(LeftBehind, ReapedGroupLeft, ::testing::ValuesIn(test_support::kReapedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The sweep's process, with its arguments: the tags, then each group's
// leader and start time.
std::vector<std::string> sweep_once(std::vector<std::string> first, const std::vector<std::string>& tags,
                                    const std::vector<process_tree::LeftGroup>& groups) {
  std::vector<std::string> cmd{SWEEP_ONCE_EXE};
  cmd.insert(cmd.end(), first.begin(), first.end());
  cmd.insert(cmd.end(), tags.begin(), tags.end());
  cmd.push_back("--");
  for (const process_tree::LeftGroup& group : groups) {
    cmd.push_back(std::to_string(group.leader));
    cmd.push_back(std::to_string(group.started));
  }
  return cmd;
}

process_tree::LeftGroup recorded(const test_support::ReapedGroup& group) {
  return {static_cast<std::uint32_t>(group.id()), group.leader_started()};
}

process_tree::LeftGroup recorded(const test_support::StrangerGroup& group) {
  return {static_cast<std::uint32_t>(group.id()), group.leader_started()};
}

// A start SIGKILLed right after any one of the signals its sweep sends (a
// carrier's stop, the group's stop, the SIGTERMs, the SIGCONTs, the hold
// before the kill, the kill), with a record naming a strangers' group
// beside: the next start still proves the group and ends it whole, members
// the killed start left stopped included, and neither start touches the
// strangers.
TEST(LeftBehind, AStartKilledAfterAnyOfItsSignalsLeavesTheGroupToTheNext) {
  const bool own_namespace = ::geteuid() == 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("killed after signal " + std::to_string(n));
    const std::string tag = process_tree::new_tag(), strangers_tag = process_tree::new_tag();
    test_support::StrangerGroup stranger;
    ASSERT_TRUE(stranger.ready());
    const test_support::ReapedGroup group(tag, own_namespace, 2);
    ASSERT_TRUE(group.ready());
    const std::vector<process_tree::LeftGroup> groups{recorded(group), recorded(stranger)};

    const test_support::ChildOutcome killed =
        test_support::run_child(sweep_once({"--end-after", std::to_string(n)}, {tag, strangers_tag}, groups), "");
    const bool ended_there = killed.term_signal == SIGKILL;
    if (!ended_there) {
      ASSERT_EQ(killed.exit_code, 0) << killed.err;
    }
    EXPECT_EQ(stranger.touched(), "");

    const auto still = process_tree::end_left_behind({tag, strangers_tag}, groups);
    const std::vector<pid_t> stopped = group.stopped();
    EXPECT_TRUE(stopped.empty()) << stopped.size() << " of the group left stopped, the first " << stopped.front();
    EXPECT_TRUE(test_support::wait_until([&] { return group.alive().empty(); },
                                         test_support::sanitized_or(milliseconds(3000), milliseconds(6000))))
        << group.alive().size() << " members outlived the next start";
    EXPECT_TRUE(forgotten_by_a_second_sweep(only(still, {tag}), groups));
    EXPECT_EQ(stranger.touched(), "");
    if (!ended_there || HasFailure()) break;
    ASSERT_LT(n, 200) << "the sweep never ended by itself";
  }
}

// Every allocation after the first group stop fails, in a sweep of two
// recorded groups: nothing of either is left stopped, and both end, with
// no other start to finish what this one began.
TEST(LeftBehind, AStartOutOfMemoryAfterItsFirstGroupStopLeavesNothingStopped) {
  const bool own_namespace = ::geteuid() == 0;
  const std::string first_tag = process_tree::new_tag(), second_tag = process_tree::new_tag();
  const test_support::ReapedGroup first(first_tag, own_namespace, 2);
  const test_support::ReapedGroup second(second_tag, own_namespace, 2);
  ASSERT_TRUE(first.ready() && second.ready());

  const test_support::ChildOutcome out = test_support::run_child(
      sweep_once({"--fail-after-group-stop"}, {first_tag, second_tag}, {recorded(first), recorded(second)}), "");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (const test_support::ReapedGroup* group : {&first, &second}) {
    const std::vector<pid_t> stopped = group->stopped();
    EXPECT_TRUE(stopped.empty()) << stopped.size() << " of a group left stopped; the sweep said: " << out.out;
    EXPECT_TRUE(test_support::wait_until([&] { return group->alive().empty(); },
                                         test_support::sanitized_or(milliseconds(3000), milliseconds(6000))))
        << group->alive().size() << " members outlived the sweep; it said: " << out.out;
  }
}

}  // namespace
