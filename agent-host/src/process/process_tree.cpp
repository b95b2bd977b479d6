#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fd_read/fd_read.hpp"
#include "unique_fd.hpp"

namespace process_tree {

namespace {

constexpr auto kGrace = std::chrono::milliseconds(80);
// After the last grace, rounds of SIGKILL to whatever is still alive: a
// killed process takes a moment to end, and the one that forked meanwhile
// leaves children the next scan finds. Bounded, for a tree that never ends
// (one that is not ours to end, say).
constexpr int kKillRounds = 100;
constexpr auto kKillRoundPause = std::chrono::milliseconds(2);
// What an environment may hold; the tag is looked for no further.
constexpr std::uint64_t kEnvironLimit = 4u << 20;
// A thread's list of children: an id and a blank each, for more ids than
// the system hands out.
constexpr std::uint64_t kChildrenListLimit = 64u << 20;

// Decimal digits with an optional leading '+', fitting in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A stat line is well under a kilobyte: its one free-form field, the
// command name, is at most 16 bytes.
std::optional<std::string> read_stat_in(const UniqueFd& fd) {
  if (!fd) return std::nullopt;
  fd_read::ReadText read = fd_read::read_text(fd.get(), 4096, 1024);
  if (read.end == fd_read::ReadEnd::Failed) return std::nullopt;
  return std::move(read.text);
}

std::optional<std::string> read_stat(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return read_stat_in(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// The state and parent id in a stat line "pid (comm) state ppid ...". The
// command name may hold parentheses, blanks and bytes that are not UTF-8, so
// the line is taken as bytes and split after the last ')'.
std::optional<StatFields> fields_from_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || stat.size() - close - 1 < 2) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  auto next_field = [&rest]() -> std::string_view {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto begin = rest.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
      rest = {};
      return {};
    }
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(blanks), rest.size());
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
  };
  const std::string_view state = next_field();
  if (state.empty()) return std::nullopt;
  const auto parent = parse_u32(next_field());
  if (!parent) return std::nullopt;
  StatFields fields{state.front(), *parent};
  // The group is the 5th field, the start time the 22nd.
  fields.group = parse_u32(next_field()).value_or(0);
  for (int field = 6; field < 22; ++field) next_field();
  const std::string_view started = next_field();
  std::from_chars(started.data(), started.data() + started.size(), fields.started);
  return fields;
}

}  // namespace

std::mutex& reap_lock() {
  static std::mutex m;
  return m;
}

bool signallable(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

void signal_each(const std::vector<std::uint32_t>& pids, int sig) {
  for (std::uint32_t pid : pids)
    if (signallable(pid)) ::kill(static_cast<pid_t>(pid), sig);
}

Tree scan_tree(const std::unordered_set<std::uint32_t>& groups) {
  Tree tree;
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return tree;
    while (const dirent* entry = ::readdir(dir.get())) {
      auto pid = parse_u32(entry->d_name);
      if (!pid) continue;
      auto stat = read_stat(*pid);
      if (!stat) continue;
      auto fields = fields_from_stat(*stat);
      if (!fields) continue;
      tree.links[fields->parent].push_back(*pid);
      if (fields->state == 'Z' || fields->state == 'X') tree.ended.insert(*pid);
      if (groups.count(fields->group)) tree.members[fields->group].push_back(*pid);
    }
  } catch (...) {
    // Only an allocation failure lands here; what was found so far stands.
  }
  return tree;
}

ChildLinks child_links() { return scan_tree().links; }

std::optional<std::vector<std::uint32_t>> own_children() try {
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
  if (!tasks) return std::nullopt;
  std::vector<std::uint32_t> children;
  bool listed = false;
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (!parse_u32(entry->d_name)) continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    fd_read::ReadText read = fd_read::read_text(fd.get(), kChildrenListLimit, 4096);
    if (read.end == fd_read::ReadEnd::Failed) continue;
    listed = true;
    std::string_view rest = read.text;
    while (!rest.empty()) {
      const auto end = std::min(rest.find_first_of(" \n"), rest.size());
      if (auto child = parse_u32(rest.substr(0, end))) children.push_back(*child);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  if (!listed) return std::nullopt;
  return children;
} catch (...) {
  return std::nullopt;  // only an allocation failure lands here
}

namespace {

TagLook look_in(const UniqueFd& fd) try {
  TagLook look;
  if (!fd) return look;
  fd_read::ReadText read = fd_read::read_text(fd.get(), kEnvironLimit, 4096);
  if (read.end == fd_read::ReadEnd::Failed) return look;
  look.read = !read.text.empty();
  std::string_view rest = read.text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(kTagVariable) && entry.substr(kTagVariable.size()).starts_with('=')) {
      entry.remove_prefix(kTagVariable.size() + 1);
      look.tag = std::string(entry);
      return look;
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return look;
} catch (...) {
  return {};  // only an allocation failure lands here
}

}  // namespace

std::optional<std::string> tag_of(std::uint32_t pid) {
  if (!signallable(pid)) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  return look_in(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))).tag;
}

std::optional<std::string> tag_at(int proc_dir) { return look_for_tag_at(proc_dir).tag; }

TagLook look_for_tag_at(int proc_dir) {
  return look_in(UniqueFd(::openat(proc_dir, "environ", O_RDONLY | O_CLOEXEC)));
}

// Read into a buffer of its own: a sweep reads stat lines while process
// groups are stopped, where nothing may allocate.
std::optional<StatFields> stat_at(int proc_dir) {
  const UniqueFd fd(::openat(proc_dir, "stat", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char line[4096];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), line + size, sizeof line - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof line) return std::nullopt;  // no stat line is that long
  }
  return fields_from_stat(std::string_view(line, size));
}

std::vector<std::uint32_t> descendants_in(const ChildLinks& links, std::uint32_t root) {
  std::vector<std::uint32_t> result;
  try {
    std::deque<std::uint32_t> queue{root};
    std::unordered_set<std::uint32_t> visited{root};
    while (!queue.empty()) {
      const std::uint32_t id = queue.front();
      queue.pop_front();
      auto it = links.find(id);
      if (it == links.end()) continue;
      for (std::uint32_t child : it->second) {
        if (!visited.insert(child).second) continue;
        result.push_back(child);
        queue.push_back(child);
      }
    }
  } catch (...) {
    // Only an allocation failure lands here; what was found so far stands.
  }
  return result;
}

std::vector<std::uint32_t> descendant_pids(std::uint32_t root) { return descendants_in(child_links(), root); }

void kill_descendants(std::uint32_t pid) {
  if (!signallable(pid)) return;
  {
    std::lock_guard lock(reap_lock());
    signal_each(descendant_pids(pid), SIGTERM);
  }
  std::this_thread::sleep_for(kGrace);
  // A tree that forks and exits as fast as it can may slip past one scan:
  // the rounds end once two in a row find nothing alive.
  for (int round = 0, quiet = 0; round < kKillRounds; ++round) {
    std::unique_lock lock(reap_lock());
    const Tree tree = scan_tree();
    std::vector<std::uint32_t> alive = descendants_in(tree.links, pid);
    std::erase_if(alive, [&](std::uint32_t p) { return tree.ended.count(p) != 0; });
    quiet = alive.empty() ? quiet + 1 : 0;
    if (quiet == 2) return;
    signal_each(alive, SIGKILL);
    lock.unlock();
    std::this_thread::sleep_for(kKillRoundPause);
  }
}

}  // namespace process_tree
