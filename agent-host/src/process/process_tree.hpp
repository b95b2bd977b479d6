// Stops a process together with everything it started, found through the
// parent links in /proc: SIGTERM, a fixed 80 ms grace, a fresh scan, SIGKILL.
// The calls block their thread for the grace periods. None of them reaps:
// a caller that started the process waits for it only after the call returns,
// so its id cannot be reused while a signal may still be sent to it.
// Id 0 stands for no process, and so does an id too large for a positive
// pid_t: the kill calls do nothing for them, not even sleep.
#pragma once

#include <cstdint>
#include <vector>

namespace process_tree {

// Every descendant of `root` (not `root` itself), breadth-first. Never fails;
// any problem gives a shorter list.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root);

// Signals the descendants of `pid`, never `pid` itself. Takes 80 ms.
void kill_descendants(std::uint32_t pid);

// Signals the descendants, `pid` itself and, when `pid` leads a process
// group, that group. Takes 160 ms.
void kill_process_tree(std::uint32_t pid);

}  // namespace process_tree
