// What the runtimes of a host that is gone left running, found by the tags
// it recorded (runtime_tags.hpp): every process of this user whose
// environment carries one of them, and its descendants, in whatever group
// or session they went on to run. Not this process's children, so they are
// never reaped here.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace process_tree {

// The process group a runtime led, named by the runtime: its id, which is
// the group's, and its start time. Once the runtime has ended, the id may
// go to another group as soon as the last member of the runtime's has
// ended: a record's group is only ever a place to look.
struct LeftGroup {
  std::uint32_t leader = 0;
  std::uint64_t started = 0;

  bool operator==(const LeftGroup&) const = default;
};

// Ends every process of this user (this one aside) that carries one of
// `tags`, with its descendants of this user: each is stopped as it is found
// (a tree forking as fast as it can then forks no more), sent SIGTERM and
// let go on; then, once nothing carries a tag or 80 ms have passed, SIGKILL
// to whatever passes still find, pass after pass, until several passes in a
// row find none or half a second has passed. Each process is looked at and
// signalled through its own folder in /proc, so a signal never reaches
// another process that was given a found id meanwhile.
//
// One of `groups` is signalled whole only once a pass has found, and
// stopped, a live process of this user in it that carries a tag, and has
// seen no member of another user in it; it is signalled while that carrier
// is still alive in it, so the id is still the runtime's group's. It is
// then stopped and sent SIGTERM. The members of this user the first pass
// saw in it, and those that joined it before it was stopped, are kept each
// by its own folder: the group is let go on through one still in it (a
// carrier may have acted on its SIGTERM and been reaped at once), and each
// of them through its own folder. After the grace the group is killed whole
// through one still in it, whether or not anything there still carries a
// tag, and so are they; the later passes kill it whole again through any
// carrier they find in it: a tree that forks and exits faster than a pass
// can look at it ends that way while it stays in its group. A group no pass
// finds a carrier in, or whose leader's id names another process now, is
// never signalled: neither stopped nor let go on.
//
// Holds its thread throughout; does nothing, not even a scan, for no tags.
// Gives the tags found carried since the SIGKILLs began when time ran out,
// none when the passes confirmed that nothing carries one.
std::unordered_set<std::string> end_left_behind(const std::unordered_set<std::string>& tags,
                                                const std::vector<LeftGroup>& groups = {});

}  // namespace process_tree
