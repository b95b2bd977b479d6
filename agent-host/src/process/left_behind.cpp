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
// How often the grace looks whether anything still carries a tag: it ends
// as soon as nothing does.
constexpr auto kGraceLook = std::chrono::milliseconds(5);
// After the grace, rounds of SIGKILL to whatever is still found, until
// passes a short pause apart find nothing several times in a row: a tree
// that forks and exits as fast as it can may slip past one pass, never
// past all of them. Bounded by time, as a start must go on; a tag still
// carried then stays for the next start.
constexpr auto kKillFor = std::chrono::milliseconds(500);
constexpr auto kPassPause = std::chrono::milliseconds(2);
constexpr int kConfirmingPasses = 3;
// Carriers a pass keeps open to signal; any more are stopped as they are
// found, and the next pass takes them.
constexpr std::size_t kMaxKept = 512;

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

// A process of this user that is alive and carries one of `tags`, looked
// at through its own folder: the tag it carries.
std::optional<std::string> carried(int proc, const Tags& tags) {
  auto tag = tag_at(proc);
  if (!tag || !tags.count(*tag) || !ours_alive(proc)) return std::nullopt;
  return tag;
}

// The signal goes through the process's folder: it reaches that process or,
// once it has ended, nothing.
void signal_through(int proc, std::uint32_t pid, int sig) {
  if (::syscall(SYS_pidfd_send_signal, proc, sig, nullptr, 0) == 0 || errno != ENOSYS) return;
  ::kill(static_cast<pid_t>(pid), sig);  // a kernel older than the call: just looked at
}

struct Kept {
  std::uint32_t pid;
  UniqueFd proc;
};

// One pass over /proc: every process's parent, and the live processes of
// this user that carry one of the tags. With `stop`, each carrier (up to
// kMaxKept) is stopped the moment it is found, kept by its own folder: it
// forks no more, and stays its children's parent until they are looked at.
struct Pass {
  ChildLinks links;
  std::vector<Kept> carriers;
  Tags found;
  // The groups the carriers were found in.
  std::unordered_set<std::uint32_t> groups;
  long end = -1;  // where the listing of /proc ended: the next id given goes after it
};

Pass scan(const Tags& tags, bool stop) {
  Pass pass;
  const auto self = static_cast<std::uint32_t>(::getpid());
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return pass;
    while (const dirent* entry = ::readdir(dir.get())) {
      const auto pid = pid_named(entry->d_name);
      if (!pid) continue;
      pass.end = ::telldir(dir.get());
      UniqueFd proc = open_process(*pid);
      if (!proc) continue;
      const auto stat = stat_at(proc.get());
      if (!stat) continue;
      pass.links[stat->parent].push_back(*pid);
      if (*pid == self || !alive(*stat) || !owned(proc.get())) continue;
      auto tag = carried(proc.get(), tags);
      if (!tag) continue;
      pass.found.insert(*tag);
      pass.groups.insert(stat->group);
      if (!stop || pass.carriers.size() >= kMaxKept) continue;
      signal_through(proc.get(), *pid, SIGSTOP);
      pass.carriers.push_back({*pid, std::move(proc)});
    }
  } catch (...) {
    // Only an allocation failure lands here; what was found so far stands.
  }
  return pass;
}

// Sends `sig` to the carriers the pass stopped and to their descendants of
// this user, and then SIGCONT with `resume`, so that a SIGTERM is acted on.
// A descendant is looked at through its own folder and kept by it, and only
// while it is still the child of a process kept before it. The signals go
// out once all are looked at, children before their parents, so that none
// is handed to another parent by its parent's end before it is looked at.
void signal_found(Pass& pass, int sig, bool resume) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<Kept> kept;
  try {
    std::unordered_set<std::uint32_t> looked;
    for (Kept& carrier : pass.carriers) {
      const std::uint32_t root = carrier.pid;
      if (!looked.insert(root).second) continue;  // kept already, below another carrier
      kept.push_back(std::move(carrier));
      // Breadth-first: a parent is always looked at before its children.
      for (std::uint32_t below : descendants_in(pass.links, root)) {
        if (below == self || looked.count(below)) continue;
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
    // the next pass goes on.
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) signal_through(it->proc.get(), it->pid, sig);
  if (resume)
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) signal_through(it->proc.get(), it->pid, SIGCONT);
}

// For `span`, the processes started since the pass that ended at `end`
// (/proc lists them in the order of their ids, so they come after it until
// the ids wrap): each carrier among them is stopped and killed the moment it
// is found. A tree that forks and exits at once lives in such processes
// only, each for far less time than a whole pass takes. Gives the tags
// found.
Tags kill_newcomers(const Tags& tags, long end, std::chrono::milliseconds span) {
  Tags found;
  if (end < 0) return found;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto until = Clock::now() + span;
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return found;
    do {
      ::seekdir(dir.get(), end);
      while (const dirent* entry = ::readdir(dir.get())) {
        const auto pid = pid_named(entry->d_name);
        if (!pid) continue;
        end = ::telldir(dir.get());
        if (*pid == self) continue;
        const UniqueFd proc = open_process(*pid);
        if (!proc || !owned(proc.get())) continue;
        const auto tag = carried(proc.get(), tags);
        if (!tag) continue;
        signal_through(proc.get(), *pid, SIGSTOP);
        signal_through(proc.get(), *pid, SIGKILL);
        found.insert(*tag);
      }
    } while (Clock::now() < until);
  } catch (...) {
    // Only an allocation failure lands here; the next pass goes on.
  }
  return found;
}

// Stops the group `group` names, when it may still be the runtime's: its
// leader has ended, or is still the runtime by its start time. False, with
// nothing signalled, when the leader's id names another process now (the
// runtime's group then ended before the id went to it) or when the group is
// this process's own.
bool hold(const LeftGroup& group) {
  const auto id = static_cast<pid_t>(group.leader);
  if (id <= 1 || id == ::getpgrp()) return false;
  if (const UniqueFd leader = open_process(group.leader)) {
    const auto stat = stat_at(leader.get());
    if (!stat || stat->started != group.started) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  return ::kill(-id, SIGSTOP) == 0;
}

void signal_groups(const std::vector<std::uint32_t>& groups, int sig) {
  for (std::uint32_t id : groups) ::kill(-static_cast<pid_t>(id), sig);
}

// Of the groups stopped before `pass`, those it found a carrier in; the
// others are let go on, and left alone from then on.
void keep_proven(std::vector<std::uint32_t>& held, const Pass& pass) {
  std::erase_if(held, [&pass](std::uint32_t id) {
    if (pass.groups.count(id)) return false;
    ::kill(-static_cast<pid_t>(id), SIGCONT);
    return true;
  });
}

}  // namespace

Tags end_left_behind(const Tags& tags, const std::vector<LeftGroup>& groups) {
  if (tags.empty()) return {};
  std::vector<std::uint32_t> ours;
  for (const LeftGroup& group : groups)
    if (hold(group)) ours.push_back(group.leader);
  Pass first = scan(tags, true);
  keep_proven(ours, first);
  // A pass that finds nothing, the first or the grace's last look, is the
  // first of those that confirm.
  int empty = 1;
  if (!first.found.empty()) {
    // The whole group has SIGTERM before any of it goes on.
    signal_groups(ours, SIGTERM);
    signal_found(first, SIGTERM, true);
    signal_groups(ours, SIGCONT);
    const auto grace_ends = Clock::now() + kGrace;
    bool quiet = false;
    do {
      std::this_thread::sleep_for(kGraceLook);
      quiet = scan(tags, false).found.empty();
    } while (!quiet && Clock::now() < grace_ends);
    empty = quiet ? 1 : 0;
  }
  Tags seen;
  const auto until = Clock::now() + kKillFor;
  for (;;) {
    // A group stopped whole before the pass has no member that forks past
    // it: a pass that finds no carrier in it shows that none is left.
    signal_groups(ours, SIGSTOP);
    Pass pass = scan(tags, true);
    keep_proven(ours, pass);
    signal_groups(ours, SIGKILL);
    signal_found(pass, SIGKILL, false);
    // The pause between passes goes to what starts meanwhile.
    const Tags newcomers = kill_newcomers(tags, pass.end, kPassPause);
    pass.found.insert(newcomers.begin(), newcomers.end());
    if (!pass.found.empty()) {
      empty = 0;
      seen.insert(pass.found.begin(), pass.found.end());
    } else if (++empty == kConfirmingPasses) {
      return {};
    }
    if (Clock::now() >= until) return seen;
  }
}

}  // namespace process_tree
