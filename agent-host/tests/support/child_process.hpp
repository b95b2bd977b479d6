// A child process with pipes on its standard streams, for tests that drive
// the built executable from outside. Input is queued and written while the
// child's output is read, so neither side can block the other on a full pipe.
// The child is always reaped; one still running at destruction is killed by
// its pid first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;

struct ChildOutcome {
  bool started = false;
  std::string out;  // everything written to standard output
  std::string err;
  int exit_code = -1;      // when the child exited normally
  int term_signal = 0;     // when a signal ended it
  bool timed_out = false;  // it was killed after the deadline
  long max_rss_kib = 0;    // the most memory it held, once reaped
};

class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    static const bool sigpipe_ignored = [] {
      // A child that stops reading must show up as EPIPE, not end the test.
      ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)sigpipe_ignored;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      close_all({in[0], in[1]});
      return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      close_all({in[0], in[1], out[0], out[1]});
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_all({in[0], out[1], err[1]});
    fds_[0] = in[1], fds_[1] = out[0], fds_[2] = err[0];
    if (rc != 0) {
      pid_ = -1;
      for (int& fd : fds_) close_fd(fd);
      return;
    }
    for (int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    for (int& fd : fds_) close_fd(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  bool started() const { return pid_ > 0 || reaped_; }
  pid_t pid() const { return pid_; }

  // Queues bytes for the child's standard input.
  void send(std::string_view bytes) { input_.append(bytes); }

  // Stops reading standard output, so that the child's next write to it fails.
  void close_stdout() { close_fd(fds_[1]); }

  // The next whole line of standard output, without its line feed; none when
  // the output ended first or the deadline passed.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = 30s) {
    const auto has_line = [&] { return out_.find('\n', consumed_) != std::string::npos; };
    pump(deadline, [&] { return has_line() || fds_[1] < 0; });
    const std::size_t lf = out_.find('\n', consumed_);
    if (lf == std::string::npos) return std::nullopt;
    std::string line = out_.substr(consumed_, lf - consumed_);
    consumed_ = lf + 1;
    return line;
  }

  // Reaps the child once it has exited, leaving its outputs open to whatever
  // it started that still writes there: false when it had not exited by the
  // deadline.
  bool wait_exit(std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
      const pid_t got = ::wait4(pid_, &status_, WNOHANG, &usage_);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        pid_ = -1;
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      ::usleep(1000);
    }
    return reaped_;
  }

  // Writes what is queued, closes standard input, reads both outputs to
  // their end and reaps the child (killing it by its pid after the deadline).
  ChildOutcome finish(std::chrono::milliseconds deadline = 30s) {
    ChildOutcome outcome;
    outcome.started = started();
    close_input_ = true;
    if (!pump(deadline, [&] { return fds_[0] < 0 && fds_[1] < 0 && fds_[2] < 0; }) && pid_ > 0) {
      outcome.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
    for (int& fd : fds_) close_fd(fd);
    if (pid_ > 0) reap();
    if (reaped_ && WIFEXITED(status_)) outcome.exit_code = WEXITSTATUS(status_);
    if (reaped_ && WIFSIGNALED(status_)) outcome.term_signal = WTERMSIG(status_);
    if (reaped_) outcome.max_rss_kib = usage_.ru_maxrss;
    outcome.out = std::move(out_);
    outcome.err = std::move(err_);
    return outcome;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) ::close(fd);
  }

  void reap() {
    while (::wait4(pid_, &status_, 0, &usage_) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    reaped_ = true;
  }

  // Moves bytes both ways until `done` holds (true) or the deadline passes.
  template <class Done>
  bool pump(std::chrono::milliseconds deadline, Done done) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buf[65536];
    for (;;) {
      if (close_input_ && written_ == input_.size()) close_fd(fds_[0]);
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p[3];
      p[0] = {written_ < input_.size() ? fds_[0] : -1, POLLOUT, 0};
      p[1] = {fds_[1], POLLIN, 0};
      p[2] = {fds_[2], POLLIN, 0};
      if (::poll(p, 3, static_cast<int>(left.count())) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[0].fd >= 0 && p[0].revents != 0) {
        const ssize_t n = ::write(fds_[0], input_.data() + written_, input_.size() - written_);
        if (n > 0) {
          written_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          close_fd(fds_[0]);  // the child stopped reading: the rest is dropped
          written_ = input_.size();
        }
      }
      for (int i = 1; i < 3; ++i) {
        if (fds_[i] < 0 || p[i].revents == 0) continue;
        const ssize_t n = ::read(fds_[i], buf, sizeof buf);
        if (n > 0)
          (i == 1 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
          close_fd(fds_[i]);
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  rusage usage_{};
  int fds_[3] = {-1, -1, -1};
  std::string input_;
  std::size_t written_ = 0;
  bool close_input_ = false;
  std::string out_, err_;
  std::size_t consumed_ = 0;
};

// Runs a child on a whole input at once.
inline ChildOutcome run_child(const std::vector<std::string>& args, std::string_view input,
                              std::chrono::milliseconds deadline = 30s) {
  Child child(args);
  child.send(input);
  return child.finish(deadline);
}

// The lines of a child's output, without their line feeds; a trailing
// unterminated piece counts as a line.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace test_support
