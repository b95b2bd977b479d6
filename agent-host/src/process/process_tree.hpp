// The processes a process started, found through the parent links in /proc,
// and the stop of its descendants that holds its thread for the grace: only
// the main thread may wait so (the host's shutdown). Every other stop goes
// through `child_reaper.hpp`, whose grace is a timer.
// Id 0 stands for no process, and so does an id too large for a positive
// pid_t: the kill calls do nothing for them, not even sleep.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace process_tree {

// Which process started which, read from /proc in one pass: the children of
// each parent id. Several trees can be walked in one scan. Never fails; any
// problem gives fewer links.
using ChildLinks = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;
ChildLinks child_links();

// The same pass, with the processes that have ended and wait to be reaped
// (zombies): signalling them does nothing, and they hold no pipe. With
// `groups`, the members of each of those process groups too.
struct Tree {
  ChildLinks links;
  std::unordered_set<std::uint32_t> ended;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> members;
};
Tree scan_tree(const std::unordered_set<std::uint32_t>& groups = {});

// A process's state letter, its parent's id and its group's, as its stat
// line shows them.
struct StatFields {
  char state = 0;
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
  // Clock ticks from the boot to the process's start: with its id, names
  // one process of this boot, once the id has gone to another. 0 when the
  // line is cut short.
  std::uint64_t started = 0;
};

// The children of this process, from its threads' own lists (a child is
// listed under the thread that started it, an adopted orphan under the one
// the system chose): a look that costs this process's threads and children,
// not every process on the machine. None when the system keeps no such
// lists. A thread that ends meanwhile takes its list with it; its children
// are another thread's by the next look.
std::optional<std::vector<std::uint32_t>> own_children();

// Every descendant of `root` in `links` (not `root` itself), breadth-first.
std::vector<std::uint32_t> descendants_in(const ChildLinks& links, std::uint32_t root);

// Every descendant of `root`, on a scan of its own.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root);

// Whether `pid` names one process: ids outside the positive range of pid_t
// would address process groups (or every process, for -1) once converted.
bool signallable(std::uint32_t pid);
// Sends `sig` to each id that names one process.
void signal_each(const std::vector<std::uint32_t>& pids, int sig);

// Held by whoever reaps a child of this process, and by whoever signals ids
// read from a scan of its children and their trees: an id found in a scan
// stays that process's until it is reaped, so it cannot be given to another
// process between the scan and the signal.
std::mutex& reap_lock();

// The variable of a runtime's environment that tells whose its processes
// are: every process the runtime starts inherits it, in whatever process
// group or session it goes on to run, and still carries it once the host
// has adopted it as an orphan.
inline constexpr std::string_view kTagVariable = "MIRKEL_RUNTIME_TAG";

// The value of kTagVariable in the environment `pid` started with; none
// when it carries none or cannot be read. A process can rewrite what this
// shows (or exec with another environment), so a tag is only ever asked of
// the host's own descendants: at worst one of them is stopped with another
// runtime of the host, or at the host's shutdown.
std::optional<std::string> tag_of(std::uint32_t pid);

// The same of the one process whose folder in /proc is open on `proc_dir`:
// what is read is that process's, even once its id has gone to another.
std::optional<std::string> tag_at(int proc_dir);

// The same, telling too whether there was an environment to look in: a
// process that has begun to exit shows none, and so does one started with
// an empty environment.
struct TagLook {
  bool read = false;
  std::optional<std::string> tag;
};
TagLook look_for_tag_at(int proc_dir);
std::optional<StatFields> stat_at(int proc_dir);

// SIGTERM to the descendants of `pid`, 80 ms, a fresh scan and SIGKILL to
// them, then SIGKILL again to whatever a scan still finds alive until none
// is (a process forking as fast as it is killed runs out of time too); never
// `pid` itself, and no reaping. Holds its thread for the 80 ms and the
// rounds after.
void kill_descendants(std::uint32_t pid);

}  // namespace process_tree
