// What the runtimes of a host that is gone left running, found by the tags
// it recorded (runtime_tags.hpp): every process of this user whose
// environment carries one of them, and its descendants, in whatever group
// or session they went on to run. Not this process's children, so they are
// never reaped here.
#pragma once

#include <string>
#include <unordered_set>

namespace process_tree {

// SIGTERM to every process of this user (this one aside) that carries one
// of `tags`, and to its descendants of this user; 80 ms; then SIGKILL to
// whatever a fresh scan still finds so, round after round until none is or
// half a second has passed. Each process is looked at and signalled through
// its own folder in /proc, so a signal never reaches another process that
// was given a found id meanwhile. Holds its thread throughout; does nothing,
// not even a scan, for no tags. Gives the tags still carried by a live
// process at the end.
std::unordered_set<std::string> end_left_behind(const std::unordered_set<std::string>& tags);

}  // namespace process_tree
