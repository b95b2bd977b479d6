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
// is still alive in it, so the id is still the runtime's group's. That
// carrier stays stopped until the group's SIGKILL: the group cannot go
// empty meanwhile, whatever else in it ends, and a start killed at any
// step leaves the next one a carrier to prove the group by (each proven
// group keeps one process open, whatever its size and however many groups
// there are). The group is stopped whole, then each of its members but that
// carrier is sent SIGTERM and let go on through its own folder, as /proc
// lists them (a stopped group takes no new member; a group SIGTERM would
// end the held carrier too, stopped as it is). After the grace the
// group is killed whole through that carrier, or else through a member the
// proof saw (by id and start time) that is still in it, whether or not
// anything there still carries a tag; a group whose kill could not be sent
// while something is still in it keeps its tag for the next start. Nothing
// from a group's stop to its members' SIGCONT allocates. The later passes
// kill a group whole again through any carrier they find in it: a tree that
// forks and exits faster than a pass can look at it ends that way while it
// stays in its group. A group no pass finds a carrier in, or whose leader's
// id names another process now, is never signalled: neither stopped nor let
// go on.
//
// Holds its thread throughout; does nothing, not even a scan, for no tags.
// Gives the tags found carried since the SIGKILLs began when time ran out,
// none when the passes confirmed that nothing carries one.
std::unordered_set<std::string> end_left_behind(const std::unordered_set<std::string>& tags,
                                                const std::vector<LeftGroup>& groups = {});

// For tests only (a process that ends itself at a chosen step, or makes the
// allocations after one fail): when set, called after each signal the
// sweep sends to a named group or to a process it stopped, with what the
// signal was for. Set before a sweep starts, never during one.
extern void (*after_sweep_signal)(const char* step);

}  // namespace process_tree
