#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
std::optional<std::string> read_stat(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  fd_read::ReadText read = fd_read::read_text(fd.get(), 4096, 1024);
  if (read.end == fd_read::ReadEnd::Failed) return std::nullopt;
  return std::move(read.text);
}

// The parent id in a stat line "pid (comm) state ppid ...". The command name
// may hold parentheses, blanks and bytes that are not UTF-8, so the line is
// taken as bytes and split after the last ')'.
std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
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
  if (next_field().empty()) return std::nullopt;  // the state
  return parse_u32(next_field());
}

}  // namespace

bool signallable(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

void signal_each(const std::vector<std::uint32_t>& pids, int sig) {
  for (std::uint32_t pid : pids)
    if (signallable(pid)) ::kill(static_cast<pid_t>(pid), sig);
}

ChildLinks child_links() {
  ChildLinks children;
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
    if (!dir) return children;
    while (const dirent* entry = ::readdir(dir.get())) {
      auto pid = parse_u32(entry->d_name);
      if (!pid) continue;
      auto stat = read_stat(*pid);
      if (!stat) continue;
      auto parent = parent_from_stat(*stat);
      if (!parent) continue;
      children[*parent].push_back(*pid);
    }
  } catch (...) {
    // Only an allocation failure lands here; what was found so far stands.
  }
  return children;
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
  signal_each(descendant_pids(pid), SIGTERM);
  std::this_thread::sleep_for(kGrace);
  signal_each(descendant_pids(pid), SIGKILL);
}

}  // namespace process_tree
