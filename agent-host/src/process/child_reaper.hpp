// Stopping process trees without holding a thread. The grace periods are
// timers and a child's exit is awaited through its pidfd, on one reaper per
// io_context, on a strand of its own: trees handed over together share their
// scans of /proc and their grace periods. Asio stays out of this header.
//
// An io_context destroyed before a stop has ended ends it there, on the
// thread that destroys it: whatever is left is killed at once, without
// another grace, and reaped.
#pragma once

#include <cstdint>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace process_tree {

// Stops `pid`, a child of this process, with everything it started:
// SIGTERM to its descendants, 80 ms, a fresh scan and SIGKILL to them;
// SIGTERM to `pid` and, when it leads one, its process group, 80 ms, a fresh
// scan and SIGKILL to all of them. Only then is `pid` reaped, so that its id
// is never reused while a signal may still be aimed at it. Returns at once;
// `done` runs once `pid` is reaped, on the reaper's strand.
void stop_tree(boost::asio::io_context& io, std::uint32_t pid, std::function<void()> done = {});

// SIGTERM to the descendants of `pid`, 80 ms, a fresh scan and SIGKILL to
// them; `pid` itself is never signalled. Returns at once; `done` runs after
// the SIGKILL, on the reaper's strand, or as soon as a `stop_tree` of `pid`
// handed over before this reaps it: no scan is made after that.
void stop_descendants(boost::asio::io_context& io, std::uint32_t pid, std::function<void()> done = {});

}  // namespace process_tree
