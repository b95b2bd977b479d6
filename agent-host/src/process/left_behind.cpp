#include "left_behind.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fd_read/fd_read.hpp"
#include "process_tree.hpp"
#include "unique_fd.hpp"

namespace process_tree {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGrace = std::chrono::milliseconds(80);
// After the grace, rounds of SIGKILL to whatever is still found: a process
// that forked between a scan and its kill leaves children the next scan
// finds. Bounded by time, as a start must go on.
constexpr auto kKillFor = std::chrono::milliseconds(500);
constexpr auto kKillRoundPause = std::chrono::milliseconds(2);

using Tags = std::unordered_set<std::string>;

// The folder of process `pid` in /proc, which stands for that one process
// from here on.
UniqueFd open_process(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool alive(const StatFields& stat) { return stat.state != 'Z' && stat.state != 'X'; }

// Whether the process open on `proc` may be this user's: its folder in /proc
// belongs to the user the process runs as (or to root, when it may not be
// looked into). Enough to pass over other users' processes in a scan.
bool owned(int proc) {
  struct stat st {};
  return ::fstat(proc, &st) == 0 && st.st_uid == ::geteuid();
}

// Whether the process open on `proc` runs as this user, by its real and its
// effective id: a host run by root must not take another user's process
// whose folder shows as root's for this user's.
bool runs_as_us(int proc) {
  const auto status = fd_read::read_small_file_at(proc, "status", 64 * 1024);
  if (!status) return false;
  const std::string_view text = *status;
  const auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return false;
  const char* p = text.data() + at + 5;
  const char* end = text.data() + text.size();
  uid_t ids[2] = {};
  for (uid_t& id : ids) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const auto [stop, ec] = std::from_chars(p, end, id);
    if (ec != std::errc() || stop == p) return false;
    p = stop;
  }
  return ids[0] == ::geteuid() && ids[1] == ::geteuid();
}

std::optional<std::uint32_t> pid_named(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [stop, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || stop != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

// A process of this user that is alive, looked at through its own folder.
std::optional<StatFields> ours_alive(int proc) {
  auto stat = stat_at(proc);
  if (!stat || !alive(*stat) || !owned(proc) || !runs_as_us(proc)) return std::nullopt;
  return stat;
}

// One pass over /proc: every process's parent, and the live processes of
// this user that carry one of the tags.
struct Pass {
  ChildLinks links;
  std::unordered_map<std::uint32_t, std::string> carriers;
};

Pass scan(const Tags& tags) {
  Pass pass;
  const auto self = static_cast<std::uint32_t>(::getpid());
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return pass;
    while (const dirent* entry = ::readdir(dir.get())) {
      const auto pid = pid_named(entry->d_name);
      if (!pid) continue;
      const UniqueFd proc = open_process(*pid);
      if (!proc) continue;
      const auto stat = stat_at(proc.get());
      if (!stat) continue;
      pass.links[stat->parent].push_back(*pid);
      if (*pid == self || !alive(*stat) || !owned(proc.get())) continue;
      auto tag = tag_at(proc.get());
      if (tag && tags.count(*tag)) pass.carriers.emplace(*pid, std::move(*tag));
    }
  } catch (...) {
    // Only an allocation failure lands here; what was found so far stands.
  }
  return pass;
}

// The signal goes through the process's folder: it reaches that process or,
// once it has ended, nothing.
void signal_through(int proc, std::uint32_t pid, int sig) {
  if (::syscall(SYS_pidfd_send_signal, proc, sig, nullptr, 0) == 0 || errno != ENOSYS) return;
  ::kill(static_cast<pid_t>(pid), sig);  // a kernel older than the call: just looked at
}

// Signals what the pass found. Each process is looked at again through its
// own folder first, and kept by it: a carrier must still carry its tag,
// anything else must still be the child of a process kept before it. The
// signals go out once all are looked at, children before their parents, so
// that none is handed to another parent by its parent's end before it is
// looked at. Gives the tags whose processes were signalled.
Tags signal_found(const Pass& pass, const Tags& tags, int sig) {
  Tags signalled;
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Kept {
    std::uint32_t pid;
    UniqueFd proc;
  };
  std::vector<Kept> kept;
  try {
    for (const auto& [carrier, tag] : pass.carriers) {
      UniqueFd proc = open_process(carrier);
      if (!proc) continue;
      const auto still = tag_at(proc.get());
      if (!still || !tags.count(*still) || !ours_alive(proc.get())) continue;
      signalled.insert(tag);
      std::unordered_set<std::uint32_t> looked{carrier};
      kept.push_back({carrier, std::move(proc)});
      // Breadth-first: a parent is always looked at before its children.
      for (std::uint32_t below : descendants_in(pass.links, carrier)) {
        if (below == self) continue;
        UniqueFd child = open_process(below);
        if (!child) continue;
        const auto stat = ours_alive(child.get());
        if (!stat || !looked.count(stat->parent)) continue;
        looked.insert(below);
        kept.push_back({below, std::move(child)});
      }
    }
  } catch (...) {
    // Only an allocation failure lands here; what was kept is signalled, and
    // the next round goes on.
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) signal_through(it->proc.get(), it->pid, sig);
  return signalled;
}

}  // namespace

Tags end_left_behind(const Tags& tags) {
  if (tags.empty()) return {};
  if (signal_found(scan(tags), tags, SIGTERM).empty()) return {};
  std::this_thread::sleep_for(kGrace);
  const auto until = Clock::now() + kKillFor;
  for (;;) {
    Tags left = signal_found(scan(tags), tags, SIGKILL);
    if (left.empty() || Clock::now() >= until) return left;
    std::this_thread::sleep_for(kKillRoundPause);
  }
}

}  // namespace process_tree
