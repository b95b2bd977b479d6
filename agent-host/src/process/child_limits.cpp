#include "child_limits.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>

extern char** environ;

namespace child_limits {

namespace {

// RLIM_INFINITY stands for "nothing to give back".
std::atomic<rlim_t> found_soft{RLIM_INFINITY};
std::atomic<bool> raised{false};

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

Wrapped wrap(rlim_t soft, const std::string& target, const std::vector<std::string>& argv) {
  // The host's image as the child sees it: the file the host runs, even
  // when a newer build has replaced it on disk since.
  Wrapped w{"/proc/self/exe", {"mirkel-agent-host", std::string(kExecFlag), std::to_string(soft), target}};
  w.argv.insert(w.argv.end(), argv.begin(), argv.end());
  return w;
}

bool is_exec_mode(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kExecFlag; }

int exec_mode(int argc, char** argv) {
  // flag, limit, target, argv[0] of the target at least.
  if (argc < 5) return 127;
  const std::string_view text(argv[2]);
  rlim_t soft = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), soft);
  if (ec != std::errc() || end != text.data() + text.size()) return 127;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 127;
  files.rlim_cur = soft < files.rlim_max ? soft : files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 127;
  ::execve(argv[3], argv + 4, environ);
  return 127;
}

}  // namespace child_limits
