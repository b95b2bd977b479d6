#include "child_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "process_tree.hpp"
#include "runtime_tags.hpp"
#include "unique_fd.hpp"
#include "zark/hex.hpp"

namespace process_tree {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kGrace = std::chrono::milliseconds(80);
// Only for a child whose pidfd could not be had (descriptors exhausted, an
// old kernel): how often its exit is looked for.
constexpr auto kExitPoll = std::chrono::milliseconds(10);
// A stop finished at once (no thread runs the io_context any more) kills
// without a grace; the trees dropped together in one teardown share a scan
// this young.
constexpr auto kTeardownScanAge = std::chrono::milliseconds(50);
// After the last SIGKILL, rounds that kill whatever a scan still finds
// alive: a process that forked between a scan and its kill leaves children
// the next scan finds. Bounded, so a stop always ends.
constexpr auto kSweepPause = std::chrono::milliseconds(5);
constexpr int kSweepRounds = 40;
// A tree that forks and exits as fast as it can may slip past one scan:
// the sweeps end only once this many in a row find nothing alive.
constexpr int kQuietSweeps = 2;

// The groups of this process's own children that a step holds stopped
// while it looks and kills: each is let go on when the step ends, however
// it ends, an exception included, so that a runtime is never left stopped.
class HeldGroups {
 public:
  HeldGroups() = default;
  HeldGroups(const HeldGroups&) = delete;
  HeldGroups& operator=(const HeldGroups&) = delete;
  ~HeldGroups() { resume(); }

  // Room for `n` groups, made before any is stopped.
  void reserve(std::size_t n) { groups_.reserve(n); }

  // Stops the group `leader` leads; it must have room for it.
  void stop(std::uint32_t leader) {
    if (groups_.size() < groups_.capacity() && ::kill(-static_cast<pid_t>(leader), SIGSTOP) == 0)
      groups_.push_back(leader);
  }

  void resume() noexcept {
    for (const std::uint32_t group : groups_) ::kill(-static_cast<pid_t>(group), SIGCONT);
    groups_.clear();
  }

 private:
  std::vector<std::uint32_t> groups_;
};

// The children this process started itself, with their tags: the orphan
// sweep never reaps one of them, and a stop finds the orphans of one by its
// tag. Starts and the sweep take the lock, so no child is ever seen before
// it is known.
struct Registry {
  std::mutex& mutex = reap_lock();
  std::unordered_map<std::uint32_t, std::string> tags;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Forgets a started child once it is reaped, under the registry's lock;
// its tag is forgotten in the data folder after, by the caller: everything
// that carried it has ended.
std::string unregister(std::uint32_t pid) {
  auto node = registry().tags.extract(pid);
  return node ? std::move(node.mapped()) : std::string();
}

void forget_tag(const std::string& tag) {
  if (!tag.empty()) runtime_tags::forget(tag);
}

// The group `pid` leads, named by it and its start time; none when it
// leads none.
std::optional<LeftGroup> group_led_by(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  const UniqueFd proc(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto stat = proc ? stat_at(proc.get()) : std::nullopt;
  if (!stat || stat->group != pid || stat->started == 0) return std::nullopt;
  return LeftGroup{pid, stat->started};
}

std::string registered_tag(std::uint32_t pid) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().tags.find(pid);
  return it == registry().tags.end() ? std::string() : it->second;
}

// Where a stop stands. Each step but the last is taken at its due time,
// after a fresh scan.
enum class Step { TermDescendants, KillDescendants, KillAll, Sweep, AwaitExit, Done };

struct Job {
  std::uint32_t pid = 0;
  bool whole_tree = true;  // false: the descendants only, never `pid` itself
  Step step = Step::TermDescendants;
  Clock::time_point due{};
  bool leads_group = false;
  // A stop of the descendants only, of a child that leads its process
  // group, at its last look: the group is the child's and what it started.
  bool own_group = false;
  bool at_once = false;
  int sweeps = 0;
  int quiet_sweeps = 0;  // in a row, that found nothing alive
  // What the child's environment carries; empty: only parent links tell.
  std::string tag;
  std::function<void()> looked;
  std::vector<std::function<void()>> killed;  // hurried: told when the kill went out
  // The exit's pidfd once the last signals went out; none while polling.
  std::unique_ptr<asio::posix::stream_descriptor> exit;
  std::function<void()> done;

  pid_t target() const { return static_cast<pid_t>(pid); }
  bool needs_scan() const { return step < Step::AwaitExit; }
  void tell_looked() {
    if (auto told = std::exchange(looked, nullptr)) told();
    for (auto& then : std::exchange(killed, {}))
      if (then) then();
  }
};

// One scan, with the tags of the orphans it found: the children of this
// process that it did not start itself.
struct Scan {
  Tree tree;
  std::unordered_map<std::uint32_t, std::string> orphan_tags;
};

Scan scan_with_orphans(bool want_tags, const std::unordered_set<std::uint32_t>& groups = {}) {
  Scan scan;
  scan.tree = scan_tree(groups);
  if (!want_tags) return scan;
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto it = scan.tree.links.find(self);
  if (it == scan.tree.links.end()) return scan;
  std::vector<std::uint32_t> orphans;
  {
    std::lock_guard lock(registry().mutex);
    for (std::uint32_t child : it->second)
      if (!registry().tags.count(child) && !scan.tree.ended.count(child)) orphans.push_back(child);
  }
  for (std::uint32_t orphan : orphans)
    if (auto tag = tag_of(orphan)) scan.orphan_tags.emplace(orphan, std::move(*tag));
  return scan;
}

// The tree of a stop in `scan`: the descendants of its child, each orphan
// that carries its tag with that orphan's own descendants and, for a stop
// of the descendants of a child that leads its group, the rest of that
// group. The child itself is never part of it. With `alive_only`, the
// processes that ended are left out.
std::vector<std::uint32_t> members(const Job& job, const Scan& scan, bool alive_only = false) {
  std::vector<std::uint32_t> out = descendants_in(scan.tree.links, job.pid);
  if (!job.tag.empty()) {
    for (const auto& [orphan, tag] : scan.orphan_tags) {
      if (orphan == job.pid || tag != job.tag) continue;
      out.push_back(orphan);
      const auto below = descendants_in(scan.tree.links, orphan);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  if (job.own_group) {
    if (auto it = scan.tree.members.find(job.pid); it != scan.tree.members.end())
      for (std::uint32_t member : it->second)
        if (member != job.pid) out.push_back(member);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  if (alive_only) std::erase_if(out, [&](std::uint32_t p) { return scan.tree.ended.count(p) != 0; });
  return out;
}

bool any_tagged(const std::vector<std::unique_ptr<Job>>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return !job->tag.empty(); });
}

// Whether `pid` has been reaped now (or was never this process's to reap).
// Reaped under the registry's lock and forgotten there, so that the sweep
// never sees its id free while it is still known as a started child.
bool try_reap(pid_t pid) {
  std::string tag;
  {
    std::lock_guard lock(registry().mutex);
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == 0) return false;
      if (got < 0 && errno == EINTR) continue;
      // Reaped, or ECHILD: nothing left to reap.
      tag = unregister(static_cast<std::uint32_t>(pid));
      break;
    }
  }
  forget_tag(tag);
  return true;
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string tag;
  {
    std::lock_guard lock(registry().mutex);
    tag = unregister(static_cast<std::uint32_t>(pid));
  }
  forget_tag(tag);
}

// Runs the starts of children on one thread that lasts as long as the
// process. A child bound to its parent's end (see child_limits) is signalled
// when the thread that started it ends, not the process, and the threads
// that ask for starts (an io_context's workers, a test's) may end first.
class Starter {
 public:
  static Starter& get() {
    // A process forked from this one has none of its threads: it starts one
    // of its own, and never touches the state its parent left it.
    static std::atomic<Starter*> current{nullptr};
    Starter* s = current.load();
    if (s == nullptr || s->owner_ != ::getpid()) {
      static std::mutex made;
      std::lock_guard lock(made);
      s = current.load();
      if (s == nullptr || s->owner_ != ::getpid()) {
        s = new Starter();  // never destroyed: the thread may outlive every static
        current.store(s);
      }
    }
    return *s;
  }

  // `start`'s result, on the starter thread; on the caller's own when no
  // thread could be had.
  pid_t run(const std::function<pid_t()>& start) {
    if (!running_) return start();
    Task task{&start};
    std::unique_lock lock(mutex_);
    queue_.push_back(&task);
    wake_.notify_all();
    wake_.wait(lock, [&] { return task.done; });
    return task.pid;
  }

 private:
  struct Task {
    const std::function<pid_t()>* start;
    pid_t pid = -1;
    bool done = false;
  };

  Starter() : owner_(::getpid()) {
    // No signal is ever handled there: it is blocked from the thread's
    // first instruction on, SIGCHLD above all, which only the reaper reads.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      std::thread([this] { serve(); }).detach();
      running_ = true;
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Task* task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      pid_t pid = -1;
      try {
        pid = (*task->start)();
      } catch (...) {
      }
      lock.lock();
      task->pid = pid;
      task->done = true;
      wake_.notify_all();
    }
  }

  const pid_t owner_;
  bool running_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task*> queue_;
};

class Reaper final : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit Reaper(asio::io_context& io)
      : service(io), io_(io), strand_(asio::make_strand(io)), timer_(strand_), orphans_ended_(strand_) {}
  ~Reaper() override {
    std::vector<std::unique_ptr<Job>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(incoming_);
    }
    finish_now(std::move(left));
  }

  // A stop handed over once no thread runs the io_context (the host's
  // shutdown drops its sessions so) is finished at once on the caller's
  // thread, which is then no worker.
  void submit(std::unique_ptr<Job> job) {
    bool post = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && !io_.stopped()) {
        incoming_.push_back(std::move(job));
        post = !std::exchange(drain_posted_, true);
      }
    }
    if (job) {
      std::vector<std::unique_ptr<Job>> now;
      now.push_back(std::move(job));
      finish_now(std::move(now));
    } else if (post) {
      asio::post(strand_, [this] { drain(); });
    }
  }

  void hurry(std::uint32_t pid, std::function<void()> killed) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        if (killed) killed();
        return;
      }
      for (auto& job : incoming_) {
        if (job->pid != pid || !job->whole_tree) continue;
        job->at_once = true;
        job->killed.push_back(std::exchange(killed, nullptr));
      }
    }
    if (!killed) return;
    asio::post(strand_, [this, pid, killed = std::move(killed)]() mutable {
      for (auto& job : jobs_) {
        if (job->pid != pid || !job->whole_tree || job->step >= Step::Sweep) continue;
        job->at_once = true;
        job->due = Clock::now();
        job->killed.push_back(std::exchange(killed, nullptr));
        run_due();
        return;
      }
      // Past its last signals already, or over.
      if (killed) killed();
    });
  }

  // Reads SIGCHLD from `fd` (blocked in every thread) and reaps the orphans
  // that ended, on the strand.
  void adopt(int fd) {
    boost::system::error_code ec;
    orphans_ended_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::post(strand_, [this] {
      reap_orphans();
      await_orphans();
    });
  }

 private:
  // The io_context is going away and no thread runs it: every stop still
  // under way is finished here, and whatever comes later at once.
  void shutdown() override {
    std::vector<std::unique_ptr<Job>> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all.swap(incoming_);
    }
    for (auto& job : jobs_) all.push_back(std::move(job));
    jobs_.clear();
    timer_.cancel();
    boost::system::error_code ignored;
    orphans_ended_.close(ignored);
    finish_now(std::move(all));
  }

  void await_orphans() {
    orphans_ended_.async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      // SIGCHLD does not queue: one record is all a read can find.
      signalfd_siginfo info;
      (void)!::read(orphans_ended_.native_handle(), &info, sizeof info);
      reap_orphans();
      if (!ec) await_orphans();
    });
  }

  // Every child of this process that it did not start itself is an orphan
  // it adopted: reaped once it has ended. A child it started is left to its
  // stop, which reaps it after its last signal. A stop's scan and signals run
  // on this strand, between two sweeps, so an orphan it found keeps its id
  // until it has been signalled.
  //
  // The system names an ended child without reaping it (WNOWAIT), so an
  // exit costs a question and a reap, whatever else runs on the machine.
  // Only a started child that has ended and still waits for its stop hides
  // the others from that question: they are then looked for in this
  // process's own lists of children.
  void reap_orphans() {
    std::lock_guard lock(registry().mutex);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return;  // no child at all
      }
      if (info.si_pid <= 0) return;  // none has ended
      const auto pid = static_cast<std::uint32_t>(info.si_pid);
      if (registry().tags.count(pid)) return reap_behind_started();
      reap_unstarted(pid);
    }
  }

  // Under the registry's lock.
  static void reap_unstarted(std::uint32_t child) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(child), &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }

  // Under the registry's lock: each child not started here that has ended.
  // Without the lists (a system that keeps none), the parent links of the
  // whole machine tell.
  static void reap_behind_started() {
    std::optional<std::vector<std::uint32_t>> children = own_children();
    if (!children) {
      const ChildLinks links = child_links();
      auto it = links.find(static_cast<std::uint32_t>(::getpid()));
      if (it == links.end()) return;
      children = it->second;
    }
    for (std::uint32_t child : *children)
      if (!registry().tags.count(child) && signallable(child)) reap_unstarted(child);
  }

  void drain() {
    std::vector<std::unique_ptr<Job>> fresh;
    {
      std::lock_guard lock(mutex_);
      fresh.swap(incoming_);
      drain_posted_ = false;
    }
    const auto now = Clock::now();
    for (auto& job : fresh) {
      job->due = now;
      jobs_.push_back(std::move(job));
    }
    run_due();
  }

  // Every stop whose step is due takes it, on one scan shared by all.
  //
  // A stop of the descendants of a child that leads its group (a runtime
  // whose turn's tools are stopped) holds that group whole, with a SIGSTOP
  // to all of it in one step, while it looks and kills: a tree that forks
  // and exits faster than a scan can look at it forks no more, wherever
  // its parents went. The child is still this process's to reap, so the
  // group's id is its own; everything else in the group is what it
  // started, and is killed. The group is let go on at once after, so the
  // child runs on and nothing is left stopped.
  void run_due() {
    const auto now = Clock::now();
    bool scan = false;
    std::unordered_set<std::uint32_t> groups;
    HeldGroups held;
    held.reserve(jobs_.size());
    for (const auto& job : jobs_) {
      if (!job->needs_scan() || job->due > now) continue;
      scan = true;
      if (job->whole_tree) continue;
      job->own_group = ::getpgid(job->target()) == job->target();
      if (!job->own_group) continue;
      groups.insert(job->pid);
      if (job->step != Step::TermDescendants) held.stop(job->pid);
    }
    Scan found;
    if (scan) found = scan_with_orphans(any_tagged(jobs_), groups);
    for (auto& job : jobs_)
      if (job->due <= now && (job->needs_scan() || (job->step == Step::AwaitExit && !job->exit))) advance(*job, found);
    held.resume();
    settle();
    arm();
  }

  // SIGKILL to the child first (the one that must do nothing more), its
  // group, and its tree, with no grace; then the sweeps.
  static void kill_at_once(Job& job, const Scan& found) {
    if (job.step != Step::KillAll) job.leads_group = ::getpgid(job.target()) == job.target();
    ::kill(job.target(), SIGKILL);
    if (job.leads_group) ::kill(-job.target(), SIGKILL);
    signal_each(members(job, found), SIGKILL);
    job.step = Step::Sweep;
    job.due = Clock::now() + kSweepPause;
    job.tell_looked();
  }

  void advance(Job& job, const Scan& found) {
    if (job.at_once && job.whole_tree && job.step < Step::Sweep) return kill_at_once(job, found);
    switch (job.step) {
      case Step::TermDescendants:
        signal_each(members(job, found), SIGTERM);
        job.step = Step::KillDescendants;
        job.due = Clock::now() + kGrace;
        job.tell_looked();
        return;
      case Step::KillDescendants: {
        signal_each(members(job, found), SIGKILL);
        if (!job.whole_tree) {
          job.step = Step::Sweep;
          job.due = Clock::now() + kSweepPause;
          return;
        }
        // Asked before `pid` gets any signal: afterwards it may be gone.
        job.leads_group = ::getpgid(job.target()) == job.target();
        ::kill(job.target(), SIGTERM);
        if (job.leads_group) ::kill(-job.target(), SIGTERM);
        job.step = Step::KillAll;
        job.due = Clock::now() + kGrace;
        return;
      }
      case Step::KillAll:
        signal_each(members(job, found), SIGKILL);
        ::kill(job.target(), SIGKILL);
        if (job.leads_group) ::kill(-job.target(), SIGKILL);
        job.step = Step::Sweep;
        job.due = Clock::now() + kSweepPause;
        return;
      case Step::Sweep: {
        const auto alive = members(job, found, true);
        job.quiet_sweeps = alive.empty() ? job.quiet_sweeps + 1 : 0;
        if (job.quiet_sweeps < kQuietSweeps && ++job.sweeps < kSweepRounds) {
          signal_each(alive, SIGKILL);
          if (job.whole_tree && job.leads_group) ::kill(-job.target(), SIGKILL);
          job.due = Clock::now() + kSweepPause;
          return;
        }
        if (!job.whole_tree) {
          job.step = Step::Done;
          return;
        }
        job.step = Step::AwaitExit;
        await_exit(job);
        return;
      }
      case Step::AwaitExit:  // polling
        if (try_reap(job.target()))
          job.step = Step::Done;
        else
          job.due = Clock::now() + kExitPoll;
        return;
      case Step::Done:
        return;
    }
  }

  void await_exit(Job& job) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, job.target(), 0));
    if (fd >= 0) {
      auto exit = std::make_unique<asio::posix::stream_descriptor>(strand_);
      boost::system::error_code ec;
      exit->assign(fd, ec);
      if (!ec) {
        job.exit = std::move(exit);
        watch(job);
        return;
      }
      ::close(fd);
    }
    job.due = Clock::now();  // polled from the next pass on
    if (try_reap(job.target())) job.step = Step::Done;
  }

  // The pidfd turns readable once the child has ended; the job stays in
  // `jobs_` until then, and only this handler or the shutdown takes it out.
  void watch(Job& job) {
    job.exit->async_wait(asio::posix::stream_descriptor::wait_read, [this, j = &job](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec || try_reap(j->target())) {
        // A failed wait falls back on polling.
        if (ec) {
          j->exit.reset();
          j->due = Clock::now() + kExitPoll;
          arm();
          return;
        }
        j->step = Step::Done;
        settle();
        return;
      }
      watch(*j);
    });
  }

  // Takes the finished stops out, then tells their owners. A process once
  // reaped is gone with its descendants' stops: its id is free to be given
  // to another process, whose children no later scan may take for its own.
  void settle() {
    std::vector<std::uint32_t> reaped;
    for (const auto& job : jobs_)
      if (job->step == Step::Done && job->whole_tree) reaped.push_back(job->pid);
    for (auto& job : jobs_)
      if (!job->whole_tree && std::find(reaped.begin(), reaped.end(), job->pid) != reaped.end()) job->step = Step::Done;
    std::vector<std::unique_ptr<Job>> finished;
    for (auto& job : jobs_)
      if (job->step == Step::Done) finished.push_back(std::move(job));
    std::erase(jobs_, nullptr);
    for (auto& job : finished) {
      job->tell_looked();
      if (job->done) job->done();
    }
  }

  void arm() {
    std::optional<Clock::time_point> next;
    for (const auto& job : jobs_)
      if (job->needs_scan() || (job->step == Step::AwaitExit && !job->exit))
        next = next ? std::min(*next, job->due) : job->due;
    if (!next) return;
    timer_.expires_at(*next);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) run_due();
    });
  }

  // The last resort, with no thread running the io_context: every signal
  // that is left at once, then the reaps, then the owners are told.
  void finish_now(std::vector<std::unique_ptr<Job>> jobs) {
    if (jobs.empty()) return;
    const bool scan = std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->needs_scan(); });
    Scan found;
    if (scan) found = teardown_scan(any_tagged(jobs));
    for (auto& job : jobs) {
      if (!job->needs_scan()) continue;
      if (!job->whole_tree) {
        signal_each(members(*job, found), SIGKILL);
        continue;
      }
      const bool leads = job->step >= Step::KillAll ? job->leads_group : ::getpgid(job->target()) == job->target();
      ::kill(job->target(), SIGKILL);
      if (leads) ::kill(-job->target(), SIGKILL);
      signal_each(members(*job, found), SIGKILL);
    }
    for (auto& job : jobs) job->tell_looked();
    for (auto& job : jobs) {
      job->exit.reset();
      if (job->whole_tree && job->step != Step::Done) reap_blocking(job->target());
    }
    for (auto& job : jobs)
      if (job->done) job->done();
  }

  Scan teardown_scan(bool want_tags) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!teardown_scan_ || now - teardown_scanned_ > kTeardownScanAge || (want_tags && !teardown_tagged_)) {
      teardown_scan_ = scan_with_orphans(want_tags);
      teardown_tagged_ = want_tags;
      teardown_scanned_ = Clock::now();
    }
    return *teardown_scan_;
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  asio::posix::stream_descriptor orphans_ended_;
  std::vector<std::unique_ptr<Job>> jobs_;  // on the strand only

  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> incoming_;
  bool drain_posted_ = false;
  bool closed_ = false;
  std::optional<Scan> teardown_scan_;
  bool teardown_tagged_ = false;
  Clock::time_point teardown_scanned_{};
};

asio::io_context::id Reaper::id;

void submit(asio::io_context& io, std::uint32_t pid, bool whole_tree, std::function<void()> done,
            StopOptions options) {
  if (!signallable(pid)) {
    if (options.looked) options.looked();
    if (done) done();
    return;
  }
  auto job = std::make_unique<Job>();
  job->pid = pid;
  job->whole_tree = whole_tree;
  job->at_once = options.at_once && whole_tree;
  job->tag = registered_tag(pid);
  job->looked = std::move(options.looked);
  job->done = std::move(done);
  asio::use_service<Reaper>(io).submit(std::move(job));
}

}  // namespace

std::string new_tag() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Without the random source a tag still only has to differ from this
  // host's other runtimes' tags.
  static std::atomic<std::uint64_t> counter{0};
  std::string tag;
  if (got < sizeof bytes) tag = std::to_string(::getpid()) + "-";
  tag += zark::to_hex(std::span<const unsigned char>(bytes, got));
  if (got < sizeof bytes) tag += std::to_string(counter.fetch_add(1));
  return tag;
}

pid_t start_child(const std::function<pid_t()>& start, std::string tag) {
  // On record before the child exists: a host killed from here on leaves
  // the tag to the next start on its folder, which ends what carries it.
  if (!tag.empty() && !runtime_tags::record(tag)) return -1;
  pid_t pid = -1;
  std::optional<LeftGroup> group;
  {
    std::lock_guard lock(registry().mutex);
    pid = Starter::get().run(start);
    if (pid > 0) {
      registry().tags.insert_or_assign(static_cast<std::uint32_t>(pid), tag);
      // Looked at while the child cannot have been reaped: its id is its.
      if (!tag.empty()) group = group_led_by(static_cast<std::uint32_t>(pid));
    }
  }
  if (pid <= 0) forget_tag(tag);
  if (group) runtime_tags::record_group(tag, *group);
  return pid;
}

bool adopt_orphans(asio::io_context& io) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  if (::pthread_sigmask(SIG_BLOCK, &chld, nullptr) != 0) return false;
  const int fd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  asio::use_service<Reaper>(io).adopt(fd);
  return true;
}

void stop_tree(asio::io_context& io, std::uint32_t pid, std::function<void()> done, StopOptions options) {
  submit(io, pid, true, std::move(done), std::move(options));
}

void hurry_stop(asio::io_context& io, std::uint32_t pid, std::function<void()> killed) {
  if (!killed) killed = [] {};
  if (!signallable(pid)) return killed();
  asio::use_service<Reaper>(io).hurry(pid, std::move(killed));
}

void stop_descendants(asio::io_context& io, std::uint32_t pid, std::function<void()> done) {
  submit(io, pid, false, std::move(done), {});
}

}  // namespace process_tree
