#include "child_reaper.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "process_tree.hpp"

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

// Where a stop stands. Each step but the last is taken at its due time,
// after a fresh scan.
enum class Step { TermDescendants, KillDescendants, KillAll, AwaitExit, Done };

struct Job {
  std::uint32_t pid = 0;
  bool whole_tree = true;  // false: the descendants only, never `pid` itself
  Step step = Step::TermDescendants;
  Clock::time_point due{};
  bool leads_group = false;
  // The exit's pidfd once the last signals went out; none while polling.
  std::unique_ptr<asio::posix::stream_descriptor> exit;
  std::function<void()> done;

  pid_t target() const { return static_cast<pid_t>(pid); }
  bool needs_scan() const { return step < Step::AwaitExit; }
};

// Whether `pid` has been reaped now (or was never this process's to reap).
bool try_reap(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got == 0) return false;
    if (errno != EINTR) return true;  // ECHILD: nothing left to reap
  }
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class Reaper final : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit Reaper(asio::io_context& io)
      : service(io), io_(io), strand_(asio::make_strand(io)), timer_(strand_) {}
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
    finish_now(std::move(all));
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
  void run_due() {
    const auto now = Clock::now();
    bool scan = false;
    for (const auto& job : jobs_)
      if (job->needs_scan() && job->due <= now) scan = true;
    ChildLinks links;
    if (scan) links = child_links();
    for (auto& job : jobs_)
      if (job->due <= now && (job->needs_scan() || (job->step == Step::AwaitExit && !job->exit))) advance(*job, links);
    settle();
    arm();
  }

  void advance(Job& job, const ChildLinks& links) {
    switch (job.step) {
      case Step::TermDescendants:
        signal_each(descendants_in(links, job.pid), SIGTERM);
        job.step = Step::KillDescendants;
        job.due = Clock::now() + kGrace;
        return;
      case Step::KillDescendants: {
        signal_each(descendants_in(links, job.pid), SIGKILL);
        if (!job.whole_tree) {
          job.step = Step::Done;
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
        signal_each(descendants_in(links, job.pid), SIGKILL);
        ::kill(job.target(), SIGKILL);
        if (job.leads_group) ::kill(-job.target(), SIGKILL);
        job.step = Step::AwaitExit;
        await_exit(job);
        return;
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
    for (auto& job : finished)
      if (job->done) job->done();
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
    ChildLinks links;
    if (scan) links = teardown_links();
    for (auto& job : jobs) {
      if (!job->needs_scan()) continue;
      signal_each(descendants_in(links, job->pid), SIGKILL);
      if (!job->whole_tree) continue;
      const bool leads = job->step == Step::KillAll ? job->leads_group : ::getpgid(job->target()) == job->target();
      ::kill(job->target(), SIGKILL);
      if (leads) ::kill(-job->target(), SIGKILL);
    }
    for (auto& job : jobs) {
      job->exit.reset();
      if (job->whole_tree && job->step != Step::Done) reap_blocking(job->target());
    }
    for (auto& job : jobs)
      if (job->done) job->done();
  }

  ChildLinks teardown_links() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!teardown_links_ || now - teardown_scanned_ > kTeardownScanAge) {
      teardown_links_ = child_links();
      teardown_scanned_ = Clock::now();
    }
    return *teardown_links_;
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<Job>> jobs_;  // on the strand only

  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> incoming_;
  bool drain_posted_ = false;
  bool closed_ = false;
  std::optional<ChildLinks> teardown_links_;
  Clock::time_point teardown_scanned_{};
};

asio::io_context::id Reaper::id;

void submit(asio::io_context& io, std::uint32_t pid, bool whole_tree, std::function<void()> done) {
  if (!signallable(pid)) {
    if (done) done();
    return;
  }
  auto job = std::make_unique<Job>();
  job->pid = pid;
  job->whole_tree = whole_tree;
  job->done = std::move(done);
  asio::use_service<Reaper>(io).submit(std::move(job));
}

}  // namespace

void stop_tree(asio::io_context& io, std::uint32_t pid, std::function<void()> done) {
  submit(io, pid, true, std::move(done));
}

void stop_descendants(asio::io_context& io, std::uint32_t pid, std::function<void()> done) {
  submit(io, pid, false, std::move(done));
}

}  // namespace process_tree
