// The processes a process started, found through the parent links in /proc,
// and the stop of its descendants that holds its thread for the grace: only
// the main thread may wait so (the host's shutdown). Every other stop goes
// through `child_reaper.hpp`, whose grace is a timer.
// Id 0 stands for no process, and so does an id too large for a positive
// pid_t: the kill calls do nothing for them, not even sleep.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace process_tree {

// Which process started which, read from /proc in one pass: the children of
// each parent id. Several trees can be walked in one scan. Never fails; any
// problem gives fewer links.
using ChildLinks = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;
ChildLinks child_links();

// Every descendant of `root` in `links` (not `root` itself), breadth-first.
std::vector<std::uint32_t> descendants_in(const ChildLinks& links, std::uint32_t root);

// Every descendant of `root`, on a scan of its own.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root);

// Whether `pid` names one process: ids outside the positive range of pid_t
// would address process groups (or every process, for -1) once converted.
bool signallable(std::uint32_t pid);
// Sends `sig` to each id that names one process.
void signal_each(const std::vector<std::uint32_t>& pids, int sig);

// SIGTERM to the descendants of `pid`, 80 ms, a fresh scan and SIGKILL to
// them; never `pid` itself, and no reaping. Holds its thread for the 80 ms.
void kill_descendants(std::uint32_t pid);

}  // namespace process_tree
