// Stopping process trees without holding a thread. The grace periods are
// timers and a child's exit is awaited through its pidfd, on one reaper per
// io_context, on a strand of its own: trees handed over together share their
// scans of /proc and their grace periods. Asio stays out of this header.
//
// An io_context destroyed before a stop has ended ends it there, on the
// thread that destroys it: whatever is left is killed at once, without
// another grace, and reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace process_tree {

// A fresh tag for a runtime's environment (kTagVariable in process_tree.hpp).
std::string new_tag();

// Runs `start`, which starts one child of this process and gives its pid (or
// a value below 1 when it started none), so that the orphan sweep never
// takes the new child for an orphan of its own to reap: the child is this
// process's to wait for, and its stop's to reap. `tag` is the tag its
// environment carries; the processes that carry it are stopped with it.
// The tag is recorded in the data folder first (runtime_tags.hpp), and
// forgotten once the child's stop has reaped it: when it cannot be
// recorded nothing is started (-1). `start` runs on a thread that lasts as
// long as the process, so that a child bound to the end of the thread that
// started it is bound to the process's.
pid_t start_child(const std::function<pid_t()>& start, std::string tag);

// Makes this process the reaper of its descendants' orphans: a process whose
// parent ended while it ran comes to this process instead of init, so it
// stays findable (by the tag its runtime gave it) and is stopped with its
// runtime, whatever group or session it moved to. Those orphans are reaped
// on `io` as they end, never a child that `start_child` started. SIGCHLD is
// blocked in the calling thread and read from a descriptor: call this before
// any other thread starts, so that every thread inherits the block. False
// when the system refuses (the stops still find what parent links show).
bool adopt_orphans(boost::asio::io_context& io);

struct StopOptions {
  // SIGKILL to the whole tree at once, without a grace: a runtime that must
  // not do anything more, not even on its way out.
  bool at_once = false;
  // Runs once the first signals have gone out (on the reaper's strand, or
  // at once when there was nothing to stop): only then may the child be let
  // exit by other means (its input closed), since a child that exits first
  // leaves its tree to be found by its tag alone.
  std::function<void()> looked;
};

// Stops `pid`, a child of this process, with everything it started (its
// descendants and the orphans that carry its tag): SIGTERM to those, 80 ms,
// a fresh scan and SIGKILL to them; SIGTERM to `pid` and, when it leads one,
// its process group, 80 ms, a fresh scan and SIGKILL to all of them, then
// SIGKILL again to whatever a scan still finds alive until none is. Only then
// is `pid` reaped, so that its id is never reused while a signal may still
// be aimed at it. Returns at once; `done` runs once `pid` is reaped, on the
// reaper's strand.
void stop_tree(boost::asio::io_context& io, std::uint32_t pid, std::function<void()> done = {},
               StopOptions options = {});

// A stop of `pid`'s tree under way goes on at once as an `at_once` stop;
// nothing when none is under way or its last signals went out. `killed`
// runs once its SIGKILLs went out, or at once when there is nothing to
// hurry.
void hurry_stop(boost::asio::io_context& io, std::uint32_t pid, std::function<void()> killed = {});

// SIGTERM to the descendants of `pid` (and the orphans that carry its tag),
// 80 ms, a fresh scan and SIGKILL to them, and rounds of SIGKILL to
// whatever is still found; when `pid` leads its process group, the rest of
// that group goes with them, and each look that kills holds the group
// stopped, `pid` with it, and lets it go on at once after. `pid` itself is
// never ended nor left stopped. Returns at once; `done` runs after
// the SIGKILL, on the reaper's strand, or as soon as a `stop_tree` of `pid`
// handed over before this reaps it: no scan is made after that.
void stop_descendants(boost::asio::io_context& io, std::uint32_t pid, std::function<void()> done = {});

}  // namespace process_tree
