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
// the group's, and its start time. Once the runtime has ended, the id
// cannot go to another process while any member of its group lives, so a
// group by that id with a member carrying the runtime's tag is the
// runtime's group; one whose id went to another process since is not.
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
// Each of `groups` is stopped whole before each pass (in one step, so no
// member forks past it), and, when the pass finds a member that carries a
// tag, signalled whole with the carriers; otherwise it is let go on at
// once and never signalled again. A tree that forks and exits faster than
// a pass can look at it is caught that way while it stays in its group.
// A group whose leader's id now names another process is never signalled.
//
// Holds its thread throughout; does nothing, not even a scan, for no tags.
// Gives the tags found carried since the SIGKILLs began when time ran out,
// none when the passes confirmed that nothing carries one.
std::unordered_set<std::string> end_left_behind(const std::unordered_set<std::string>& tags,
                                                const std::vector<LeftGroup>& groups = {});

}  // namespace process_tree
