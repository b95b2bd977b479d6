#include "child_limits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>

extern char** environ;

namespace child_limits {

namespace {

// RLIM_INFINITY stands for "nothing to give back".
std::atomic<rlim_t> found_soft{RLIM_INFINITY};
std::atomic<bool> raised{false};
std::atomic<bool> served{false};

// "-" stands for no limit to give back.
constexpr std::string_view kKeepLimit = "-";

template <class T>
bool parse_whole(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void raise_open_files() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  const rlim_t found = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return;
  found_soft.store(found, std::memory_order_relaxed);
  raised.store(true, std::memory_order_release);
}

std::optional<rlim_t> open_files_to_restore() {
  if (!raised.load(std::memory_order_acquire)) return std::nullopt;
  return found_soft.load(std::memory_order_relaxed);
}

void serve_exec_mode() { served.store(true, std::memory_order_release); }

bool exec_mode_served() { return served.load(std::memory_order_acquire); }

Wrapped wrap(std::optional<rlim_t> soft, pid_t parent, int program_fd, const std::vector<std::string>& argv) {
  // The host's image as the child sees it: the file the host runs, even
  // when a newer build has replaced it on disk since.
  Wrapped w{"/proc/self/exe",
            {"mirkel-agent-host", std::string(kExecFlag), soft ? std::to_string(*soft) : std::string(kKeepLimit),
             std::to_string(parent), std::to_string(program_fd)}};
  w.argv.insert(w.argv.end(), argv.begin(), argv.end());
  return w;
}

bool is_script(int fd) {
  char head[2] = {};
  ssize_t n = 0;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

bool is_exec_mode(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kExecFlag; }

int exec_mode(int argc, char** argv) {
  // flag, limit, parent, descriptor, argv[0] of the target at least.
  if (argc < 6) return 127;
  pid_t parent = 0;
  int program = -1;
  if (!parse_whole(argv[3], parent) || parent <= 0) return 127;
  if (!parse_whole(argv[4], program) || program < 0) return 127;
  // A runtime never outlives its host, even one that was killed: what it
  // started is ended by the next start on the host's folder.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return 127;
  if (::getppid() != parent) return 127;
  if (const std::string_view limit(argv[2]); limit != kKeepLimit) {
    rlim_t soft = 0;
    if (!parse_whole(limit, soft)) return 127;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 127;
    files.rlim_cur = soft < files.rlim_max ? soft : files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 127;
  }
  if (!is_script(program) && ::fcntl(program, F_SETFD, FD_CLOEXEC) != 0) return 127;
  ::fexecve(program, argv + 5, environ);
  return 127;
}

}  // namespace child_limits
